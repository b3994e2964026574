// magno E, the real program on the rig's printer port, with its standard
// input on a terminal: a key ends the session (the watcher thread turns it
// into the break), the lines go back to rest and the terminal gets its
// settings back. Nothing on the far end answers: E waits for an X1 that
// never speaks.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit.h"

namespace
{

TEST(RigEmulate, AKeyOnTheTerminalEndsTheSession)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    std::string slave_name = ptsname(master);
    testkit::TempDir dir;
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || chdir(dir.path().c_str()) != 0)
            _exit(127);
        dup2(slave, 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        close(out_pipe[0]);
        close(master);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(MAGNO_RIG_RUN, MAGNO_RIG_RUN, "--build", MAGNO_BUILD_DIR, "--", MAGNO_PATH, "E", "new.tap",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    std::string out;
    bool keyed = false;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    for (int waited = 0; waited < 300; waited++) {
        if (poll(fds, 2, 100) > 0) {
            char buf[4096];
            if (fds[1].revents & POLLIN)
                (void)!read(master, buf, sizeof buf);
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(out_pipe[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        /* the session has begun: a key, as the user presses one */
        if (!keyed && out.find("キーかCtrl-Cで終わります") != std::string::npos) {
            usleep(300000);
            ASSERT_EQ(write(master, "q", 1), 1);
            keyed = true;
        }
    }
    close(out_pipe[0]);
    int st = 0;
    /* a session the key did not end is killed: no break, no clean end */
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    EXPECT_TRUE(keyed) << out;
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_NE(out.find("エミュレーションを終わります\n再生: 0:00.0  録音: 0:00.0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("録音はありません（ファイルは書き込みません）\n"), std::string::npos) << out;
}

} // namespace
