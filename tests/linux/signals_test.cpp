#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linux_internal.h"

namespace
{

/* Runs body in a child process and returns its wait status. */
template <typename F> int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(StopSignal, EndsTheToolWithTheConventionalStatus)
{
    struct Case {
        int sig;
        int code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const Case &c : cases) {
        int status = in_child([&] {
            plat_startup();
            raise(c.sig);
        });
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << c.sig << " killed instead of ending the tool";
        EXPECT_EQ(WEXITSTATUS(status), c.code) << "signal " << c.sig;
    }
}

TEST(StopSignal, AnIgnoredInterruptStaysIgnored)
{
    int status = in_child([] {
        signal(SIGINT, SIG_IGN); /* as nohup or a background job start it */
        plat_startup();
        raise(SIGINT);
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(StopSignal, DuringAKeyReadGivesTheTerminalBack)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminals here";
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    int status = in_child([&] {
        plat_startup();
        linux_term_single_key(slave); /* as a key read does */
        raise(SIGINT);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "echo and line mode back";
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    close(slave);
    close(master);
}

} // namespace
