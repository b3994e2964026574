// The progress line of magno-sim: on a terminal its standard error shows
// one rewritten line a virtual second while a capture or playback runs;
// on a pipe nothing, and the dialogue on standard output is the same
// either way.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit.h"

namespace
{

/* magno-sim with stdout on a pipe and stderr on a pseudo-terminal. The
 * result's err is what the terminal received; status -2 when no
 * pseudo-terminal could be had. */
testkit::SimRun run_on_terminal(const std::vector<std::string> &args, const std::string &cwd)
{
    testkit::SimRun r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        r.status = -2;
        return r;
    }
    std::string slave_name = ptsname(master);
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        int in = open("/dev/null", O_RDONLY);
        if (slave < 0 || in < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(slave, 2);
        close(out_pipe[0]);
        close(master);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(MAGNO_SIM_PATH));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        setenv("LC_ALL", "C.UTF-8", 1);
        execv(MAGNO_SIM_PATH, argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    bool out_open = true;
    for (;;) {
        /* the terminal side stays open after the child ends; once stdout
         * is closed, drain what is left and stop */
        int n = poll(fds, 2, out_open ? -1 : 100);
        if (n <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                dest[i]->append(buf, static_cast<size_t>(got));
            } else {
                fds[i].fd = -1;
                if (i == 0)
                    out_open = false;
            }
        }
        if (fds[0].fd < 0 && fds[1].fd < 0)
            break;
    }
    close(out_pipe[0]);
    close(master);
    int st;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct Line {
    unsigned done, whole;
    long edges; /* -1: no edge count on the line */
};

/* The lines shown, in order, from what the terminal received: each
 * starts with a carriage return. */
std::vector<Line> shown_lines(const std::string &err)
{
    std::vector<Line> v;
    size_t at = 0;
    while ((at = err.find('\r', at)) != std::string::npos) {
        size_t next = err.find('\r', at + 1);
        std::string seg = err.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at++;
        unsigned m1, s1, m2, s2;
        long edges = -1;
        int used = 0;
        if (std::sscanf(seg.c_str(), "  %2u:%2u / %u:%2u%n", &m1, &s1, &m2, &s2, &used) != 4)
            continue;
        std::string rest = seg.substr(static_cast<size_t>(used));
        if (rest.compare(0, 8, "  edges ") == 0)
            edges = std::atol(rest.c_str() + 8);
        v.push_back({m1 * 60 + s1, m2 * 60 + s2, edges});
    }
    return v;
}

/* Whether what the terminal got ends by wiping the line: a carriage
 * return, spaces only, a carriage return. */
bool ends_wiped(const std::string &err)
{
    if (err.size() < 3 || err.back() != '\r')
        return false;
    size_t start = err.rfind('\r', err.size() - 2);
    if (start == std::string::npos || start + 2 > err.size() - 1)
        return false;
    return err.find_first_not_of(' ', start + 1) == err.size() - 1;
}

TEST(ProgressOnTerminal, CaptureAndPlaybackShowTheirLineOnlyThere)
{
    testkit::TempDir dir;
    /* an image of the demo cassette to play back */
    testkit::SimRun made = testkit::run_sim({"R", "-c1000", "demo.tap"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    struct Case {
        std::vector<std::string> args;
        unsigned whole; /* seconds shown after the slash */
        bool edges;
        const char *why;
    } cases[] = {
        {{"R", "-c1000"}, 3600, true, "a capture: the longest time and the level changes"},
        {{"R", "-c1000", "-t2"}, 120, true, "the longest time follows -t"},
        {{"--blank", "120", "W", "-c1000", "-i1", "demo.tap"}, 0, false, "a playback: its whole recording"},
    };
    for (const Case &c : cases) {
        testkit::SimRun piped = testkit::run_sim(c.args, dir.path());
        testkit::SimRun term = run_on_terminal(c.args, dir.path());
        if (term.status == -2)
            GTEST_SKIP() << "no pseudo-terminals here";
        EXPECT_EQ(piped.status, 0) << c.why;
        EXPECT_EQ(term.status, 0) << c.why;
        EXPECT_EQ(piped.err, "") << c.why << ": nothing on a pipe";
        EXPECT_EQ(term.out, piped.out) << c.why << ": the dialogue does not change";

        std::vector<Line> lines = shown_lines(term.err);
        ASSERT_GE(lines.size(), 2u) << c.why << ": " << term.err;
        for (size_t i = 0; i < lines.size(); i++) {
            if (c.whole) {
                EXPECT_EQ(lines[i].whole, c.whole) << c.why;
            }
            EXPECT_EQ(lines[i].edges >= 0, c.edges) << c.why;
            EXPECT_EQ(lines[i].whole, lines[0].whole) << c.why;
            if (i > 0) {
                EXPECT_GE(lines[i].done, lines[i - 1].done) << c.why;
                EXPECT_GE(lines[i].edges, lines[i - 1].edges) << c.why;
            }
        }
        /* the line follows the loop: its edges up to the capture's total,
         * a playback's whole time that of the dialogue */
        int n = 0, m = 0;
        size_t at = term.out.find("総エッジ数 ");
        if (c.edges && at != std::string::npos &&
            std::sscanf(term.out.c_str() + at, "総エッジ数 %d", &n) == 1) {
            EXPECT_GT(lines.back().edges, 0) << c.why;
            EXPECT_LE(lines.back().edges, n) << c.why;
        }
        at = term.out.find("記録時間      : ");
        if (!c.edges) {
            ASSERT_NE(at, std::string::npos) << term.out;
            ASSERT_EQ(std::sscanf(term.out.c_str() + at, "記録時間      : %dm%ds", &m, &n), 2);
            EXPECT_EQ(lines.back().whole, static_cast<unsigned>(m * 60 + n)) << c.why;
            EXPECT_GE(lines.back().done + 1, lines.back().whole) << c.why;
        }
        /* the line is wiped at the end, before the dialogue goes on */
        EXPECT_TRUE(ends_wiped(term.err)) << c.why << ": " << term.err;
    }
}

} // namespace
