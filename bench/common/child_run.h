/*
 * One command run as a child process: its wall time, its exit status, its
 * standard output and its peak resident memory (getrusage of the child,
 * from wait4), so each figure is the command's own and not the bench's.
 */
#ifndef MAGNO_BENCH_CHILD_RUN_H
#define MAGNO_BENCH_CHILD_RUN_H

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct ChildRun {
    int status = -1;    /* exit status, -1 when it did not exit normally */
    double seconds = 0; /* wall time */
    double peak_mb = 0; /* largest resident set, MiB */
    std::string out;    /* standard output */
};

inline ChildRun child_run(const std::vector<std::string> &args)
{
    ChildRun r;
    int fd[2];
    if (pipe(fd) != 0)
        return r;
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    /* A child's peak counts the pages it shared with its parent when it
     * was forked: the bench hands back what it freed first, and callers
     * hold no large data while they run commands. */
    malloc_trim(0);
    std::fflush(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(fd[0]);
    int st = 0;
    struct rusage ru = {};
    if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.peak_mb = double(ru.ru_maxrss) / 1024.0; /* kilobytes on Linux */
    }
    return r;
}

/* The memory goal of a one-pass command: three times the larger of its
 * input and output, and 16 MiB. */
inline double memory_goal_mb(double in_mb, double out_mb)
{
    return 3 * (in_mb > out_mb ? in_mb : out_mb) + 16;
}

#endif
