#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "pseudo_terminal.h"
#include "platform.h"
#include "linux_keys.h"
#include "linux_files.h"
#include "linux_ports.h"
#include "linux_signals.h"

namespace
{

/* Runs body in a child process (no core files) and returns its wait
 * status; with `stops`, a stop of the child is reported too. */
template <typename F> int in_child(F body, bool stops = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, stops ? WUNTRACED : 0);
    if (stops && WIFSTOPPED(status)) {
        kill(pid, SIGKILL); /* never leave a stopped child behind */
        waitpid(pid, nullptr, 0);
    }
    return status;
}

const struct StopCase {
    int sig;
    const char *name;
    bool second_ends; /* a second one means the user insists */
} stop_cases[] = {
    {SIGINT, "Ctrl-C", true},
    {SIGTERM, "kill", true},
    {SIGHUP, "terminal closed", true},
    {SIGQUIT, "Ctrl-\\", true},
    {SIGPIPE, "reader of the output gone", false},
};

TEST(StopSignal, OutsideALoopEndsTheToolAsKilledByTheSignal)
{
    for (const StopCase &c : stop_cases) {
        int status = in_child([&] {
            plat_startup();
            raise(c.sig);
            _exit(7);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": a shell loop would go on";
        EXPECT_EQ(WTERMSIG(status), c.sig) << c.name;
    }
}

TEST(StopSignal, InsideALoopTheFirstIsABreakAndASecondEndsTheTool)
{
    for (const StopCase &c : stop_cases) {
        int status = in_child([&] {
            plat_startup();
            plat_break_request = 0;
            plat_loop_running = 1;
            raise(c.sig);
            if (!plat_break_request)
                _exit(10);
            raise(c.sig);
            _exit(11);
        });
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << c.name << ": no break asked for";
        if (c.second_ends) {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": a second signal did not end the tool";
            EXPECT_EQ(WTERMSIG(status), c.sig) << c.name;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.name << ": a second one ended the tool";
            EXPECT_EQ(WEXITSTATUS(status), 11) << c.name;
        }
    }
}

TEST(StopSignal, AFileSizeLimitMakesAWriteFailInsteadOfEndingTheTool)
{
    const testkit::TempDir tmp;
    int fd = open(tmp.file("big").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    int status = in_child([&] {
        plat_startup();
        struct rlimit small = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        static char block[8192];
        ssize_t n = write(fd, block, sizeof block); /* up to the limit */
        ssize_t beyond = write(fd, block, sizeof block);
        _exit(n == 4096 && beyond < 0 && errno == EFBIG ? 0 : 9);
    });
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignal, AfterABreakTheCommandEndingStillEndsTheToolOnASignal)
{
    int status = in_child([] {
        plat_startup();
        plat_loop_running = 1;
        raise(SIGINT);
        plat_loop_running = 0; /* the loop ended; the request stays set */
        raise(SIGTERM);
        _exit(7);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(StopSignal, ALostConsoleReaderAfterABreakDoesNotCostTheCapture)
{
    /* Ctrl-C in `magno R a.tap | tee log` ends tee as well: the tool's
     * ending writes into a pipe without a reader, and must get on with
     * stopping the recorder and writing the image */
    int status = in_child([] {
        int p[2];
        if (pipe(p) != 0)
            _exit(20);
        close(p[0]);
        plat_startup();
        plat_loop_running = 1;
        raise(SIGINT);
        plat_loop_running = 0;
        errno = 0;
        if (write(p[1], "中断されました\n", 22) != -1 || errno != EPIPE)
            _exit(21);
        _exit(plat_break_request ? 0 : 22);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* Whether process pid waits in the read system call, from /proc; false
 * when it cannot be told. */
bool waiting_in_read(pid_t pid)
{
    char path[64], text[256];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    if (!linux_read_small_file(path, text, sizeof text))
        return false;
    char *end;
    long nr = std::strtol(text, &end, 10);
    return end != text && nr == SYS_read;
}

/* Whether signal sig is still pending for process pid, from /proc. */
bool signal_pending(pid_t pid, int sig)
{
    char path[64], text[4096];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (!linux_read_small_file(path, text, sizeof text))
        return false;
    for (const char *field : {"\nSigPnd:", "\nShdPnd:"}) {
        const char *p = std::strstr(text, field);
        if (p && (std::strtoull(p + std::strlen(field), nullptr, 16) >> (sig - 1) & 1))
            return true;
    }
    return false;
}

TEST(StopSignal, ABreakDoesNotFailASystemCallUnderWay)
{
    /* a console write held up by the terminal (Ctrl-S), here a read of a
     * pipe: it goes on once the break is noted */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[1]);
        plat_startup();
        plat_loop_running = 1;
        char c;
        ssize_t n = read(p[0], &c, 1);
        _exit(n == 1 && c == 'x' && plat_break_request ? 0 : n < 0 && errno == EINTR ? 50 : 51);
    }
    close(p[0]);
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; i++) {
        waiting = waiting_in_read(pid);
        if (!waiting)
            usleep(1000);
    }
    kill(pid, SIGINT);
    /* the data must not come before the signal was taken: a read that
     * finds data does not look at the signal */
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 5000; i++) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (ended || (!signal_pending(pid, SIGINT) && waiting_in_read(pid)))
            break;
        usleep(1000);
    }
    if (!ended) {
        ASSERT_EQ(write(p[1], "x", 1), 1);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    close(p[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "50: the call failed with EINTR";
    if (!waiting)
        GTEST_SKIP() << "could not tell when the child was waiting";
}

TEST(StopSignal, AnImageStillBeingWrittenIsRemoved)
{
    const testkit::TempDir tmp;
    const std::string image = tmp.file("a.tap");
    int status = in_child([&] {
        plat_startup();
        char tmp[4096];
        if (!plat_temp_beside(image.c_str(), tmp, sizeof tmp))
            _exit(40);
        raise(SIGTERM);
    });
    EXPECT_TRUE(WIFSIGNALED(status));
    DIR *d = opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            left.push_back(e->d_name);
    closedir(d);
    for (const auto &name : left)
        ADD_FAILURE() << "left behind: " << name;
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

/* A pseudo-terminal made by the test stands in for the user's. */
using testkit::Pty;

TEST(StopSignal, DuringAKeyReadGivesTheTerminalBack)
{
    Pty pty;
    if (!pty.open_pair())
        GTEST_SKIP() << "no pseudo-terminals here";
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);

    int status = in_child([&] {
        plat_startup();
        linux_term_single_key(pty.slave); /* as a key read does */
        raise(SIGINT);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "echo and line mode back";
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST(StopKey, IsRefusedInsideATimedStretch)
{
    const struct {
        volatile sig_atomic_t *flag;
        const char *what;
    } cases[] = {
        {&plat_loop_running, "capture or playback loop"},
        {&linux_gate_masked, "command exchange (gate masked)"},
    };
    for (const auto &c : cases) {
        int status = in_child(
            [&] {
                plat_startup();
                *c.flag = 1;
                raise(SIGTSTP);
                _exit(plat_break_request ? 9 : 8);
            },
            true);
        ASSERT_FALSE(WIFSTOPPED(status)) << c.what << ": stopped in the middle";
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 8) << c.what << ": a stop key is no break";
    }
}

TEST(StopKey, ElsewhereStopsWithTheTerminalRestoredAndSingleKeyModeComesBack)
{
    Pty pty;
    if (!pty.open_pair())
        GTEST_SKIP() << "no pseudo-terminals here";
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);

    pid_t pid = fork();
    if (pid == 0) {
        /* a job of its own, as a shell starts it: a stop is not discarded
         * as it would be in an orphaned process group */
        setpgid(0, 0);
        plat_startup();
        linux_term_single_key(pty.slave);
        raise(SIGTSTP);
        struct termios t;
        if (tcgetattr(pty.slave, &t) != 0)
            _exit(30);
        _exit((t.c_lflag & (ICANON | ECHO)) ? 31 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status)) {
        ADD_FAILURE() << "Ctrl-Z did not stop the tool";
    } else {
        EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
        struct termios during;
        EXPECT_EQ(tcgetattr(pty.slave, &during), 0);
        EXPECT_EQ(during.c_lflag, before.c_lflag) << "the shell gets echo and line mode while stopped";
        kill(pid, SIGCONT);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "single-key mode not back after the continue";
}

} // namespace
