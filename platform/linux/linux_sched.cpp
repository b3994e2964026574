/*
 * Scheduling of timed stretches on Linux, and the interrupt gate around
 * them. A user-space process cannot mask
 * interrupts (CLI traps or does nothing), so the gate never executes
 * CLI/STI. What it can do is make a timed stretch as undisturbed as the
 * kernel allows, once for the whole run:
 *   - memory locked, so that no page fault lands inside a stretch;
 *   - pinned to one quiet CPU (linux_cpu.cpp), so the time-stamp counter
 *     is always the same one and the scheduler never migrates the busy
 *     loop (done at start-up already, so that the counter's rate is
 *     measured on that CPU too);
 *   - real-time scheduling (SCHED_FIFO at 49, just below the kernel's
 *     threaded interrupt handlers at 50), but only where nothing stops a
 *     busy real-time thread: before 6.12 the kernel's real-time
 *     throttling with a runtime below its period (the usual 950000 of
 *     1000000 us stops it for about 50 ms every second, a hole in every
 *     capture longer than a second); on every kernel a cgroup's own
 *     limit. From 6.12 the global limit only bounds admission, and the
 *     fair server (a per-CPU deadline server) gives a normal task that
 *     is runnable on the loop's CPU 50 ms after 950 ms instead: the CPU
 *     must be kept free of them. Elsewhere normal scheduling at the best
 *     nice value loses less. MAGNO_SCHED=fifo|normal overrides the rule.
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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform.h"
#include "linux_cpuid.h"
#include "linux_cpu.h"
#include "linux_sched.h"
#include "linux_signals.h"

namespace
{

const char *const RT_RUNTIME_FILE = "/proc/sys/kernel/sched_rt_runtime_us";
const char *const RT_PERIOD_FILE = "/proc/sys/kernel/sched_rt_period_us";
const char *const FAIR_SERVER_DIR = "/sys/kernel/debug/sched/fair_server";

bool gate_prepared = false;
bool gate_applied = false;
bool gate_pinned = false;
bool gate_pin_failed = false;
int gate_cpus = 0; /* the machine's CPUs (online) */
int gate_priority = 0;
bool gate_lock_future = false; /* mlockall covers what is allocated from now on */
std::string gate_warning_text;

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
    linux_sched_restore();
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

/* A whole number with nothing but blanks after it. */
bool whole_number(const char *text, long long &v)
{
    char *end;
    errno = 0;
    v = std::strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        end++;
    return *end == '\0';
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

/* The folder of the cpu controller (cgroup v1) in the text of
 * /proc/self/cgroup ("4:cpu,cpuacct:/user.slice"): "cpu,cpuacct/user.slice";
 * "" for the root group or none. Only v1 has real-time groups. */
std::string cpu_cgroup(const std::string &text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        std::string ctrl = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        size_t c = 0;
        bool cpu = false;
        while (c <= ctrl.size()) {
            size_t comma = ctrl.find(',', c);
            cpu |= ctrl.substr(c, comma == std::string::npos ? std::string::npos : comma - c) == "cpu";
            if (comma == std::string::npos)
                break;
            c = comma + 1;
        }
        if (cpu)
            return path == "/" || path.empty() ? "" : ctrl + path;
    }
    return "";
}

} // namespace

void linux_sched_pin(void)
{
    if (gate_pinned)
        return;
    gate_pinned = true;
    gate_cpus = linux_machine_cpus();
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

void linux_sched_restore(void)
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

bool linux_has_cap(uint64_t caps, int bit)
{
    return (caps >> bit) & 1;
}

bool linux_rt_throttled(const char *runtime, const char *period)
{
    long long r, p = 1000000;
    if (!runtime || !whole_number(runtime, r) || r < -1)
        return true; /* unknown: a throttled real-time loop ruins a capture for sure */
    if (period && !whole_number(period, p))
        p = 1000000;
    return r >= 0 && r < p;
}

bool linux_kernel_fair_server(const char *osrelease)
{
    if (!osrelease)
        return false;
    char *end;
    long major = std::strtol(osrelease, &end, 10);
    if (end == osrelease)
        return false;
    long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return major > 6 || (major == 6 && minor >= 12);
}

int linux_sched_wanted(const char *env)
{
    if (!env)
        return LINUX_WANT_RULE;
    if (std::strcmp(env, "fifo") == 0)
        return LINUX_WANT_FIFO;
    if (std::strcmp(env, "normal") == 0)
        return LINUX_WANT_NORMAL;
    return LINUX_WANT_RULE;
}

linux_sched_facts linux_sched_read_facts(const std::string &root, int cpu)
{
    linux_sched_facts f;
    std::string text;
    f.has_rt_runtime = linux_read_text(root + RT_RUNTIME_FILE, f.rt_runtime);
    f.has_rt_period = linux_read_text(root + RT_PERIOD_FILE, f.rt_period);
    if (linux_read_text(root + "/proc/self/cgroup", text))
        f.cgroup = cpu_cgroup(text);
    if (!f.cgroup.empty()) {
        std::string dir = root + "/sys/fs/cgroup/" + f.cgroup + "/";
        f.has_cg_rt = linux_read_text(dir + "cpu.rt_runtime_us", f.cg_rt_runtime);
        if (f.has_cg_rt && !linux_read_text(dir + "cpu.rt_period_us", f.cg_rt_period))
            f.cg_rt_period.clear();
    }
    if (linux_read_text(root + "/proc/sys/kernel/osrelease", f.osrelease))
        f.osrelease = trimmed(f.osrelease);
    f.fair_server = linux_kernel_fair_server(f.osrelease.c_str());
    f.preempt_rt = linux_read_text(root + "/sys/kernel/realtime", text) && trimmed(text) == "1";
    f.fair_cpu = cpu;
    if (f.fair_server && cpu >= 0) {
        std::string dir = root + FAIR_SERVER_DIR + "/cpu" + std::to_string(cpu) + "/";
        std::string rt, per;
        long long r, p;
        if (linux_read_text(dir + "runtime", rt) && linux_read_text(dir + "period", per) &&
            whole_number(rt.c_str(), r) && whole_number(per.c_str(), p)) {
            f.fair_state = LINUX_FAIR_READ;
            f.fair_runtime_ns = r;
            f.fair_period_ns = p;
        } else {
            /* a kernel locked down refuses debugfs altogether; else it is
             * not mounted, not built, or not open to this user */
            std::string lock;
            f.fair_state = linux_read_text(root + "/sys/kernel/security/lockdown", lock) &&
                                   lock.find("[none]") == std::string::npos
                               ? LINUX_FAIR_LOCKDOWN
                               : LINUX_FAIR_NO_DEBUGFS;
        }
    }
    if (linux_read_text(root + "/proc/self/status", text))
        f.caps = linux_cap_eff(text);
    if (linux_read_text(root + "/proc/self/limits", text)) {
        f.rtprio_limit = linux_soft_limit(text, "Max realtime priority");
        f.memlock_limit = linux_soft_limit(text, "Max locked memory");
    }
    f.autogroup = linux_read_text(root + "/proc/self/autogroup", text);
    return f;
}

int linux_rt_priority(const linux_sched_facts &f)
{
    /* with CAP_SYS_NICE any, else up to the rtprio limit; never above the
     * kernel's own workers */
    long long allowed = linux_has_cap(f.caps, LINUX_CAP_SYS_NICE) || f.rtprio_limit == -1 ? LINUX_RT_PRIORITY
                        : f.rtprio_limit > 0                                              ? f.rtprio_limit
                                                                                          : 0;
    return static_cast<int>(allowed < LINUX_RT_PRIORITY ? allowed : LINUX_RT_PRIORITY);
}

bool linux_fair_server_active(const linux_sched_facts &f)
{
    return f.fair_server && !(f.fair_state == LINUX_FAIR_READ && f.fair_runtime_ns == 0);
}

linux_sched_plan linux_sched_decide(const linux_sched_facts &f)
{
    linux_sched_plan plan;
    plan.priority = linux_rt_priority(f);
    bool permitted = plan.priority > 0;
    /* from 6.12 the global limit no longer stops a running loop (it bounds
     * what may be admitted); a cgroup's own limit still does */
    bool throttled = !f.fair_server && linux_rt_throttled(f.has_rt_runtime ? f.rt_runtime.c_str() : nullptr,
                                                          f.has_rt_period ? f.rt_period.c_str() : nullptr);
    bool cg_throttled =
        f.has_cg_rt && linux_rt_throttled(f.cg_rt_runtime.c_str(),
                                          f.cg_rt_period.empty() ? nullptr : f.cg_rt_period.c_str());
    if (f.want == LINUX_WANT_NORMAL) {
        plan.sched = LINUX_SCHED_NORMAL;
    } else {
        plan.sched = permitted && (f.want == LINUX_WANT_FIFO || (!throttled && !cg_throttled))
                         ? LINUX_SCHED_REALTIME
                         : LINUX_SCHED_NORMAL;
        plan.warn = (throttled ? LINUX_WARN_THROTTLED : 0) | (cg_throttled ? LINUX_WARN_CG_THROTTLED : 0) |
                    (permitted ? 0 : LINUX_WARN_NO_REALTIME);
    }
    if (f.cpus <= 1) {
        /* a loop that never yields owns the machine's only CPU: the
         * kernel's work, the terminal and Ctrl-C itself would wait for the
         * end of it. One CPU allowed of many (taskset -c N) is no such
         * thing: the loop pins itself to one CPU anyway, and the others
         * go on with the rest of the machine. */
        plan.sched = LINUX_SCHED_NORMAL;
        plan.warn = LINUX_WARN_ONE_CPU;
    }
    if (plan.sched == LINUX_SCHED_REALTIME && linux_fair_server_active(f))
        plan.warn |= LINUX_WARN_FAIR_SERVER;
    if (plan.sched != LINUX_SCHED_REALTIME)
        plan.priority = 0;
    /* future allocations too (the capture buffer comes later), but only
     * where the lock limit cannot make those allocations fail */
    plan.lock_future = linux_has_cap(f.caps, LINUX_CAP_IPC_LOCK) || f.memlock_limit == -1;
    plan.autogroup_nice = plan.sched == LINUX_SCHED_NORMAL && f.autogroup;
    return plan;
}

int linux_machine_cpus(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

std::string linux_sched_warning(int warn, const linux_sched_facts &f, int cpu)
{
    if (!warn)
        return "";
    std::string s;
    bool normal =
        warn & (LINUX_WARN_THROTTLED | LINUX_WARN_CG_THROTTLED | LINUX_WARN_NO_REALTIME | LINUX_WARN_ONE_CPU);
    /* MAGNO_SCHED=fifo takes real-time in spite of a limit */
    bool limited = warn & (LINUX_WARN_THROTTLED | LINUX_WARN_CG_THROTTLED);
    if (normal &&
        !(limited && !(warn & (LINUX_WARN_NO_REALTIME | LINUX_WARN_ONE_CPU)) && f.want == LINUX_WANT_FIFO))
        s = "警告: 時間を計る処理は通常のスケジューリングで動くため、乱れることがあります。";
    else if (limited)
        s = "警告: 時間を計る処理はリアルタイムスケジューリングで動きますが、制限で止められます。";
    if (warn & LINUX_WARN_THROTTLED) {
        std::string value = f.has_rt_runtime ? trimmed(f.rt_runtime) : "読めません";
        if (f.has_rt_runtime && f.has_rt_period)
            value += " / " + trimmed(f.rt_period);
        s += " カーネルのリアルタイム制限(";
        s += RT_RUNTIME_FILE;
        s += " = " + value +
             ")は止まらないリアルタイムループを毎秒しばらく止めます。キャプチャの間は -1 にしてください"
             "(root で sysctl kernel.sched_rt_runtime_us=-1、終わったら元に戻してください。その間、"
             "その CPU のカーネルの処理は待たされます)。";
    }
    if (warn & LINUX_WARN_CG_THROTTLED)
        s += " cgroup " + f.cgroup + " のリアルタイム制限(cpu.rt_runtime_us = " + trimmed(f.cg_rt_runtime) +
             (f.cg_rt_period.empty() ? "" : " / " + trimmed(f.cg_rt_period)) +
             ")がループを止めます。制限のない cgroup で実行してください。";
    if (warn & LINUX_WARN_NO_REALTIME)
        s += " リアルタイムスケジューリングが許されていません: root か CAP_SYS_NICE で実行してください"
             "(または rtprio の上限を上げてください)。";
    if (warn & LINUX_WARN_ONE_CPU)
        s += " CPU "
             "が1つしかないため、リアルタイムスケジューリングは使いません(止まらないループがカーネルの処理も"
             "端末も Ctrl-C も止めてしまいます)。";
    if (warn & (LINUX_WARN_THROTTLED | LINUX_WARN_CG_THROTTLED | LINUX_WARN_NO_REALTIME))
        s += " ツールのために CPU を1つ空けておく(isolcpus= のあと taskset)のも効果があります。";
    if (warn & LINUX_WARN_FAIR_SERVER) {
        long long run = 50, wait = 950;
        if (f.fair_state == LINUX_FAIR_READ && f.fair_period_ns > f.fair_runtime_ns) {
            run = f.fair_runtime_ns / 1000000;
            wait = (f.fair_period_ns - f.fair_runtime_ns) / 1000000;
        }
        s += std::string(s.empty() ? "警告:" : "") + " CPU " + std::to_string(cpu) +
             " で通常のプロセスが実行を待つと、カーネル(fair server)は " + std::to_string(wait) +
             " ms 後にそれを " + std::to_string(run) + " ms 動かし、その間ループは止まります。CPU " +
             std::to_string(cpu) + " にはほかの処理を置かないでください(isolcpus= のあと taskset)。";
    }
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

std::string linux_sched_apply(void)
{
    if (gate_applied)
        return gate_warning_text;
    gate_applied = true;

    linux_sched_pin();
    int cpu = sched_getcpu();
    linux_sched_facts facts = linux_sched_read_facts("", cpu);
    facts.cpus = gate_cpus;
    facts.want = linux_sched_wanted(std::getenv("MAGNO_SCHED"));
    linux_sched_plan plan = linux_sched_decide(facts);
    /* No transparent huge pages for this process from now on: the
     * buffers are allocated later, and the kernel would otherwise build
     * them of 2 MiB pages that it later splits, collapses or moves, each
     * a stop of the loop. */
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    gate_lock_future = plan.lock_future;
    if (mlockall(plan.lock_future ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT) != 0) {
        plan.warn |= LINUX_WARN_NO_LOCK;
        gate_lock_future = false;
    }
    if (gate_pin_failed)
        plan.warn |= LINUX_WARN_NO_PIN;

    if (plan.sched == LINUX_SCHED_REALTIME) {
        struct sched_param sp;
        std::memset(&sp, 0, sizeof sp);
        sp.sched_priority = plan.priority;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
            /* refused after all (a container, a cgroup without real-time
             * time, say) */
            plan.sched = LINUX_SCHED_NORMAL;
            plan.warn = (plan.warn & ~LINUX_WARN_FAIR_SERVER) | LINUX_WARN_NO_REALTIME;
            plan.autogroup_nice = facts.autogroup;
        } else {
            gate_priority = plan.priority;
        }
    }
    if (plan.sched == LINUX_SCHED_NORMAL) {
        best_nice();
        if (plan.autogroup_nice)
            best_autogroup_nice();
    }
    gate_warning_text = linux_sched_warning(plan.warn, facts, cpu);
    std::string tsc = linux_tsc_warning(linux_tsc_invariant());
    if (!tsc.empty())
        gate_warning_text += (gate_warning_text.empty() ? "" : "\n") + tsc;
    return gate_warning_text;
}

int linux_sched_priority(void)
{
    return gate_priority;
}

void linux_sched_prepare(void)
{
    if (gate_prepared)
        return;
    gate_prepared = true;
    std::string w = linux_sched_apply();
    if (!w.empty()) {
        con_printf("%s\n", w.c_str());
        con_flush();
    }
}

void plat_buffer_ready(void *buf, size_t size)
{
    /* small pages for it, also where the process-wide switch was refused */
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        uintptr_t mask = static_cast<uintptr_t>(page) - 1;
        uintptr_t start = (reinterpret_cast<uintptr_t>(buf) + mask) & ~mask;
        uintptr_t end = (reinterpret_cast<uintptr_t>(buf) + size) & ~mask;
        if (end > start)
            madvise(reinterpret_cast<void *>(start), end - start, MADV_NOHUGEPAGE);
    }
    /* MCL_FUTURE locked and faulted it in already; else lock it where the
     * limit leaves room (a capture of an hour at 8000 Hz is 3.6 MB), which
     * faults it in as well. Refused, the caller's zeroing faults it in. */
    if (!gate_lock_future)
        mlock(buf, size);
}

void plat_cli(void)
{
    /* the ports' set-up printed the warning already; a stretch without
     * it (the doctor's) only needs the gate applied */
    if (!gate_applied)
        linux_sched_apply();
    linux_gate_masked = 1;
    /* nothing of the timed stretch may be moved ahead of the gate */
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void plat_sti(void)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    linux_gate_masked = 0;
}
