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
#include <string>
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

/* Threaded interrupt handlers and the kernel's other real-time workers
 * run at 50: a busy loop above them would starve them for the whole run. */
const int GATE_RT_PRIORITY = 49;

bool gate_prepared = false;
bool gate_pinned = false;
bool gate_pin_failed = false;
int gate_cpus = 0; /* CPUs the process was allowed before it pinned itself */

bool has_cap(uint64_t caps, int bit)
{
    return (caps >> bit) & 1;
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

/* The session group's nice as it was, put back when the run ends: the
 * group outlives the tool (the shell and everything else of the session
 * belong to it). */
char autogroup_saved[16];
volatile sig_atomic_t autogroup_changed = 0;

bool write_autogroup(const char *text, size_t len)
{
    int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

void restore_at_exit()
{
    linux_gate_restore();
}

/* With autogroups the process's nice counts only against the other
 * processes of its session; the group's own nice is what the scheduler
 * weighs against everything else. The lowest value it may have. */
void best_autogroup_nice()
{
    std::string text;
    if (!linux_read_text("/proc/self/autogroup", text))
        return;
    int now = linux_autogroup_nice(text.c_str());
    if (now <= -20)
        return;
    std::snprintf(autogroup_saved, sizeof autogroup_saved, "%d", now);
    for (int n = -20; n < now; n++) {
        char value[8];
        int len = std::snprintf(value, sizeof value, "%d", n);
        if (write_autogroup(value, static_cast<size_t>(len))) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            autogroup_changed = 1;
            std::atexit(restore_at_exit);
            return;
        }
    }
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
    gate_cpus = static_cast<int>(linux_cpu_allowed().size());
    int cpu = linux_cpu_pick();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu >= 0 ? cpu : 0, &set);
    gate_pin_failed = cpu < 0 || sched_setaffinity(0, sizeof set, &set) != 0;
    /* the counter's rate is measured next, in one quarter-second window
     * whose ends another process on this CPU could delay: the best nice
     * value already (real-time, where it is used, comes with the ports) */
    best_nice();
}

int linux_autogroup_nice(const char *text)
{
    /* "/autogroup-4 nice 0" */
    const char *p = std::strstr(text, " nice ");
    if (!p)
        return 0;
    return std::atoi(p + 6);
}

void linux_gate_restore(void)
{
    if (!autogroup_changed)
        return;
    autogroup_changed = 0;
    write_autogroup(autogroup_saved, std::strlen(autogroup_saved));
}

long long linux_soft_limit(const std::string &limits, const char *name)
{
    size_t at = limits.find(name);
    if (at == std::string::npos)
        return -2;
    const char *p = limits.c_str() + at + std::strlen(name);
    while (*p == ' ')
        p++;
    if (std::strncmp(p, "unlimited", 9) == 0)
        return -1;
    char *end;
    long long v = std::strtoll(p, &end, 10);
    return end == p ? -2 : v;
}

uint64_t linux_cap_eff(const std::string &status)
{
    size_t at = status.find("\nCapEff:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 8, nullptr, 16);
}

linux_sched_facts linux_sched_read_facts(const std::string &root)
{
    linux_sched_facts f;
    f.has_rt_runtime = linux_read_text(root + RT_RUNTIME_FILE, f.rt_runtime);
    std::string text;
    if (linux_read_text(root + "/proc/self/status", text))
        f.caps = linux_cap_eff(text);
    if (linux_read_text(root + "/proc/self/limits", text)) {
        f.rtprio_limit = linux_soft_limit(text, "Max realtime priority");
        f.memlock_limit = linux_soft_limit(text, "Max locked memory");
    }
    f.autogroup = linux_read_text(root + "/proc/self/autogroup", text);
    return f;
}

linux_sched_plan linux_sched_decide(const linux_sched_facts &f)
{
    linux_sched_plan plan;
    /* the priority it may take: with CAP_SYS_NICE any, else up to the
     * rtprio limit; never above the kernel's own workers */
    long long allowed = has_cap(f.caps, CAP_SYS_NICE_BIT) || f.rtprio_limit == -1 ? GATE_RT_PRIORITY
                        : f.rtprio_limit > 0                                      ? f.rtprio_limit
                                                                                  : 0;
    plan.priority = static_cast<int>(allowed < GATE_RT_PRIORITY ? allowed : GATE_RT_PRIORITY);
    linux_gate_plan g =
        linux_gate_decide(f.has_rt_runtime ? f.rt_runtime.c_str() : nullptr, plan.priority > 0);
    plan.sched = g.sched;
    plan.warn = g.warn;
    if (f.cpus <= 1) {
        /* a loop that never yields owns the only CPU: the kernel's work,
         * the terminal and Ctrl-C itself would wait for the end of it */
        plan.sched = LINUX_SCHED_NORMAL;
        plan.warn |= LINUX_WARN_ONE_CPU;
        plan.warn &= ~(LINUX_WARN_THROTTLED | LINUX_WARN_NO_REALTIME);
    }
    if (plan.sched != LINUX_SCHED_REALTIME)
        plan.priority = 0;
    /* future allocations too (the capture buffer comes later), but only
     * where the lock limit cannot make those allocations fail */
    plan.lock_future = has_cap(f.caps, CAP_IPC_LOCK_BIT) || f.memlock_limit == -1;
    plan.autogroup_nice = plan.sched == LINUX_SCHED_NORMAL && f.autogroup;
    return plan;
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
    std::string s;
    if (warn & (LINUX_WARN_THROTTLED | LINUX_WARN_NO_REALTIME | LINUX_WARN_ONE_CPU))
        s = "警告: 時間を計る処理は通常のスケジューリングで動くため、乱れることがあります。";
    if (warn & LINUX_WARN_THROTTLED) {
        std::string value = "読めません";
        if (rt_runtime) {
            value = rt_runtime;
            while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
                value.pop_back();
        }
        s += " カーネルのリアルタイム制限(";
        s += RT_RUNTIME_FILE;
        s += " = " + value +
             ")は止まらないリアルタイムループを毎秒しばらく止めます。キャプチャの間は -1 にしてください"
             "(root で sysctl kernel.sched_rt_runtime_us=-1、終わったら元に戻してください)。";
    }
    if (warn & LINUX_WARN_NO_REALTIME)
        s += " リアルタイムスケジューリングが許されていません: root か CAP_SYS_NICE で実行してください"
             "(または rtprio の上限を上げてください)。";
    if (warn & LINUX_WARN_ONE_CPU)
        s += " CPU "
             "が1つしかないため、リアルタイムスケジューリングは使いません(止まらないループがカーネルの処理も"
             "端末も Ctrl-C も止めてしまいます)。";
    if (warn & (LINUX_WARN_THROTTLED | LINUX_WARN_NO_REALTIME))
        s += " ツールのために CPU を1つ空けておく(isolcpus= のあと taskset)のも効果があります。";
    if (warn & LINUX_WARN_NO_LOCK)
        s += std::string(s.empty() ? "警告:" : "") +
             " メモリをロックできませんでした(mlockall)。ページフォールトが時間を乱すことがあります。root "
             "で実行するか、ロックの上限を上げてください(ulimit -l unlimited、または limits.d の memlock)。";
    if (warn & LINUX_WARN_NO_PIN)
        s += std::string(s.empty() ? "警告:" : "") +
             " CPU を固定できませんでした。別の CPU に移ると時間が乱れることがあります(taskset -c N "
             "で固定して実行してください)。";
    return s;
}

std::string linux_tsc_warning(bool invariant)
{
    if (invariant)
        return "";
    return "注意: このCPUのタイムスタンプカウンタはクロック周波数とともに速さが変わります(invariant TSC "
           "なし)。周波数が変わるとすべての時間がずれるので、performance ガバナーにしてから実行してください"
           "(cpupower frequency-set -g performance)。";
}

void linux_gate_prepare(void)
{
    if (gate_prepared)
        return;
    gate_prepared = true;

    linux_gate_pin();
    linux_sched_facts facts = linux_sched_read_facts("");
    facts.cpus = gate_cpus;
    linux_sched_plan plan = linux_sched_decide(facts);
    if (mlockall(plan.lock_future ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT) != 0)
        plan.warn |= LINUX_WARN_NO_LOCK;
    if (gate_pin_failed)
        plan.warn |= LINUX_WARN_NO_PIN;

    const char *rt_runtime = facts.has_rt_runtime ? facts.rt_runtime.c_str() : nullptr;
    if (plan.sched == LINUX_SCHED_REALTIME) {
        struct sched_param sp;
        std::memset(&sp, 0, sizeof sp);
        sp.sched_priority = plan.priority;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
            /* refused after all (a container, say) */
            plan.sched = LINUX_SCHED_NORMAL;
            plan.warn |= linux_gate_decide(rt_runtime, false).warn;
            plan.autogroup_nice = facts.autogroup;
        }
    }
    if (plan.sched == LINUX_SCHED_NORMAL) {
        best_nice();
        if (plan.autogroup_nice)
            best_autogroup_nice();
    }
    if (plan.warn) {
        con_printf("%s\n", linux_gate_warning(plan.warn, rt_runtime).c_str());
        con_flush();
    }
    std::string tsc = linux_tsc_warning(linux_tsc_invariant());
    if (!tsc.empty()) {
        con_printf("%s\n", tsc.c_str());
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
