#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pseudo_terminal.h"
#include "platform.h"
#include "linux_keys.h"

namespace
{

TEST(KeyFromPipe, BytesAsTheyComeThenEndOfInputCountsAsAKey)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "a\xff", 2), 2);
    close(p[1]);
    EXPECT_EQ(linux_read_key(p[0]), 'a');
    EXPECT_EQ(linux_read_key(p[0]), 0xFF) << "a high byte is a key, not the end";
    EXPECT_EQ(linux_read_key(p[0]), -1);
    EXPECT_EQ(linux_read_key(p[0]), -1) << "and stays the end";
    close(p[0]);
}

TEST(KeyFromPipe, ClosedDescriptorIsTheEnd)
{
    EXPECT_EQ(linux_read_key(-1), -1);
}

/* A pseudo-terminal made by the test stands in for the user's. */
using testkit::Pty;

TEST(KeyFromTerminal, SingleKeyWithoutEchoThenSettingsBack)
{
    Pty pty;
    if (!pty.open_pair())
        GTEST_SKIP() << "no pseudo-terminals here";
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);

    int key = -2;
    std::thread reader([&] { key = linux_read_key(pty.slave); });
    /* wait until the reader has switched the terminal, then type one key
     * without a line end: a line-mode read would never return */
    struct termios during;
    bool switched = false;
    for (int i = 0; i < 5000 && !switched; i++) {
        ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
        switched = !(during.c_lflag & ICANON);
        if (!switched)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!switched) {
        ASSERT_EQ(write(pty.master, "\n", 1), 1); /* free the reader before failing */
        reader.join();
        FAIL() << "the terminal never left line mode";
    }
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl-C must still stop the tool";
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    ASSERT_EQ(write(pty.master, "k", 1), 1);
    reader.join();
    EXPECT_EQ(key, 'k');

    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST(KeyFromTerminal, TypeAheadDoesNotAnswerThePromptNorReachTheShell)
{
    Pty pty;
    if (!pty.open_pair())
        GTEST_SKIP() << "no pseudo-terminals here";
    /* a line typed while the clock was measured, already in the
     * terminal's input queue */
    ASSERT_EQ(write(pty.master, "y\n", 2), 2);
    struct pollfd pf = {pty.slave, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "the typed line never reached the terminal";

    int key = -2;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        key = linux_read_key(pty.slave);
        done = true;
    });
    struct termios during;
    bool switched = false;
    for (int i = 0; i < 5000 && !switched && !done; i++) {
        ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
        switched = !(during.c_lflag & ICANON);
        if (!switched)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!switched && !done) {
        ASSERT_EQ(write(pty.master, "\n", 1), 1); /* free the reader before failing */
        reader.join();
        FAIL() << "the terminal never left line mode";
    }
    if (!done) {
        ASSERT_EQ(write(pty.master, "k", 1), 1); /* the key pressed after the prompt */
    }
    reader.join();
    EXPECT_EQ(key, 'k') << "an earlier key answered the prompt";

    /* a key pressed while the tool runs, one it never reads */
    ASSERT_TRUE(linux_term_single_key(pty.slave));
    ASSERT_EQ(write(pty.master, "z", 1), 1);
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "the key never reached the terminal";
    linux_term_restore();
    int pending = -1;
    ASSERT_EQ(ioctl(pty.slave, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "a key left over for the shell after the tool";
}

} // namespace
