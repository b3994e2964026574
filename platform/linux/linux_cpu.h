/*
 * The CPU for timed stretches (linux_cpu.cpp), decided from plain facts
 * so that the choice can be checked against made-up machines.
 */
#ifndef MAGNO_LINUX_CPU_H
#define MAGNO_LINUX_CPU_H

#include <cstdint>
#include <string>
#include <vector>

/* Why a CPU was chosen. */
enum {
    LINUX_CPU_UNKNOWN = 0, /* the affinity mask could not be read */
    LINUX_CPU_ONLY,        /* the only CPU the affinity mask allows */
    LINUX_CPU_ISOLATED,    /* an isolated CPU (isolcpus=) */
    LINUX_CPU_QUIET,       /* not CPU 0, nothing else running or pinned there or on its siblings */
    LINUX_CPU_LEAST_BAD,   /* no CPU is quiet: the least disturbed one */
};

/* What the choice looks at. Per-CPU vectors are indexed by CPU number;
 * a CPU beyond a vector's end counts as 0 (or no siblings). */
struct linux_cpu_facts {
    std::vector<int> allowed;               /* the affinity mask */
    std::vector<int> isolated;              /* /sys/devices/system/cpu/isolated */
    std::vector<uint64_t> interrupts;       /* /proc/interrupts, totals since boot */
    std::vector<int> runnable;              /* runnable threads of other processes */
    std::vector<std::vector<int>> siblings; /* hardware threads of the CPU's core */
    std::vector<int> pinned = {};           /* user threads of other processes allowed only this CPU */
    std::vector<int> first_pinner = {};     /* the lowest of their process ids, 0 for none */
    std::vector<int> recent = {};           /* percent of a short recent window spent busy */
};

struct linux_cpu_choice {
    int cpu; /* -1: none known */
    int reason;
};

linux_cpu_choice linux_cpu_choose(const linux_cpu_facts &f);

/* The kernel's CPU list format ("0-3,8,10-11\n"). */
std::vector<int> linux_cpu_parse_list(const char *text);
/* The text of /proc/interrupts: every row's counts summed per CPU. */
std::vector<uint64_t> linux_cpu_parse_interrupts(const std::string &text);
/* Per-CPU time from the text of /proc/stat: for each CPU, the ticks
 * spent busy and in all (idle and waiting for input or output count as
 * not busy). */
struct linux_cpu_time {
    uint64_t busy, total;
};
std::vector<linux_cpu_time> linux_cpu_parse_stat(const std::string &text);
/* Percent busy per CPU between two such readings (0 where unknown). */
std::vector<int> linux_cpu_recent(const std::vector<linux_cpu_time> &before,
                                  const std::vector<linux_cpu_time> &after);
/* A whole file of any size; false when it cannot be read. */
bool linux_read_text(const std::string &path, std::string &text);

/* The facts under root ("" for this machine), for these allowed CPUs,
 * not counting the threads of process self_pid. */
linux_cpu_facts linux_cpu_read_facts(const std::string &root, const std::vector<int> &allowed, int self_pid);
/* Whether a process that pinned itself to cpu finds an older one (a
 * lower process id) pinned there too in these facts, read after its own
 * pinning, and should move on. */
bool linux_cpu_yield(const linux_cpu_facts &f, int cpu, int self_pid);
/* This process's affinity mask; empty when it cannot be read. */
std::vector<int> linux_cpu_allowed(void);
/* The CPU the gate pins to: linux_cpu_choose on this machine, or the CPU
 * the process runs on when nothing is known. The choice and its reason
 * are kept in linux_cpu_picked. */
int linux_cpu_pick(void);
extern linux_cpu_choice linux_cpu_picked;

#endif
