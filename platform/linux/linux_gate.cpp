/*
 * The interrupt gate on Linux. A user-space process cannot mask
 * interrupts (CLI traps or does nothing), so the gate never executes
 * CLI/STI. What it can do is make a timed stretch as undisturbed as the
 * kernel allows, once for the whole run:
 *   - memory locked, so that no page fault lands inside a stretch;
 *   - pinned to one quiet CPU (linux_cpu.cpp), so the time-stamp counter
 *     is always the same one and the scheduler never migrates the busy
 *     loop (done at start-up already, so that the counter's rate is
 *     measured on that CPU too);
 *   - real-time scheduling at top priority, but only where the kernel's
 *     real-time throttling is off. With the usual 950000 of 1000000 µs a
 *     busy real-time thread is stopped for about 50 ms every second,
 *     which would tear a hole into every capture longer than a second;
 *     normal scheduling at the best nice value loses less.
 * System settings are never changed; the user is told once what would
 * help.
 *
 * This is done while the ports are set up, which precedes every timed
 * stretch; the warning is printed there too, never while a stretch runs.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "linux_internal.h"

namespace
{

const char *const RT_RUNTIME_FILE = "/proc/sys/kernel/sched_rt_runtime_us";

/* Capability bits of /proc/self/status CapEff. */
const int CAP_IPC_LOCK_BIT = 14;
const int CAP_SYS_NICE_BIT = 23;

bool gate_prepared = false;
bool gate_pinned = false;

uint64_t effective_caps()
{
    char text[4096];
    if (!linux_read_small_file("/proc/self/status", text, sizeof text))
        return 0;
    const char *p = std::strstr(text, "\nCapEff:");
    if (!p)
        return 0;
    return std::strtoull(p + 8, nullptr, 16);
}

bool has_cap(uint64_t caps, int bit)
{
    return (caps >> bit) & 1;
}

/* Real-time priority this process may take: the top one with
 * CAP_SYS_NICE, else what its rtprio limit allows (0: none). */
int realtime_priority(uint64_t caps)
{
    int top = sched_get_priority_max(SCHED_FIFO);
    if (has_cap(caps, CAP_SYS_NICE_BIT))
        return top;
    struct rlimit rl;
    if (getrlimit(RLIMIT_RTPRIO, &rl) != 0)
        return 0;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= static_cast<rlim_t>(top))
        return top;
    return static_cast<int>(rl.rlim_cur);
}

/* The lowest nice value it may have, tried from the top down. */
void best_nice()
{
    errno = 0;
    int now = getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        return;
    for (int n = -20; n < now; n++)
        if (setpriority(PRIO_PROCESS, 0, n) == 0)
            return;
}

void lock_memory(uint64_t caps)
{
    /* Future allocations too (the capture buffer comes later), but only
     * where the lock limit cannot make those allocations fail. */
    struct rlimit rl;
    bool unlimited = has_cap(caps, CAP_IPC_LOCK_BIT) ||
                     (getrlimit(RLIMIT_MEMLOCK, &rl) == 0 && rl.rlim_cur == RLIM_INFINITY);
    mlockall(unlimited ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT);
}

bool is_minus_one(const char *text)
{
    char *end;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        end++;
    return *end == '\0' && v == -1;
}

} // namespace

void linux_gate_pin(void)
{
    if (gate_pinned)
        return;
    gate_pinned = true;
    int cpu = linux_cpu_pick();
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

linux_gate_plan linux_gate_decide(const char *rt_runtime, bool rt_permitted)
{
    /* An unreadable setting is taken as throttling: a throttled real-time
     * loop ruins a capture for sure, normal scheduling only perhaps. */
    bool throttled = !rt_runtime || !is_minus_one(rt_runtime);
    int warn = (throttled ? LINUX_WARN_THROTTLED : 0) | (rt_permitted ? 0 : LINUX_WARN_NO_REALTIME);
    if (!throttled && rt_permitted)
        return {LINUX_SCHED_REALTIME, 0};
    return {LINUX_SCHED_NORMAL, warn};
}

std::string linux_gate_warning(int warn, const char *rt_runtime)
{
    if (!warn)
        return "";
    std::string s = "Warning: timed stretches run under normal scheduling and may be disturbed.";
    if (warn & LINUX_WARN_THROTTLED) {
        std::string value = "unreadable";
        if (rt_runtime) {
            value = rt_runtime;
            while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
                value.pop_back();
        }
        s += " The kernel's real-time throttling (";
        s += RT_RUNTIME_FILE;
        s += " = " + value +
             ") stops a busy real-time loop for part of every second; set it to -1 "
             "for the capture (sysctl kernel.sched_rt_runtime_us=-1, as root; restore it "
             "afterwards).";
    }
    if (warn & LINUX_WARN_NO_REALTIME)
        s += " Real-time scheduling is not permitted: run as root or with CAP_SYS_NICE (or a raised rtprio "
             "limit).";
    s += " Isolating a CPU for the tool (isolcpus=, then taskset) helps as well.";
    return s;
}

void linux_gate_prepare(void)
{
    if (gate_prepared)
        return;
    gate_prepared = true;

    uint64_t caps = effective_caps();
    lock_memory(caps);
    linux_gate_pin();

    char text[64];
    const char *rt_runtime = linux_read_small_file(RT_RUNTIME_FILE, text, sizeof text) ? text : nullptr;
    int prio = realtime_priority(caps);
    linux_gate_plan plan = linux_gate_decide(rt_runtime, prio > 0);
    if (plan.sched == LINUX_SCHED_REALTIME) {
        struct sched_param sp;
        std::memset(&sp, 0, sizeof sp);
        sp.sched_priority = prio;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
            plan = linux_gate_decide(rt_runtime, false); /* refused after all (a container, say) */
    }
    if (plan.sched == LINUX_SCHED_NORMAL)
        best_nice();
    if (plan.warn) {
        con_printf("%s\n", linux_gate_warning(plan.warn, rt_runtime).c_str());
        con_flush();
    }
}

void plat_cli(void)
{
    if (!gate_prepared)
        linux_gate_prepare();
    linux_gate_masked = 1;
    /* nothing of the timed stretch may be moved ahead of the gate */
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void plat_sti(void)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    linux_gate_masked = 0;
}
