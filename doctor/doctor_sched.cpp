/*
 * The scheduling: what stops a busy real-time loop on this kernel
 * (before 6.12 real-time throttling with a runtime below its period;
 * from 6.12 the fair server, which runs a waiting normal task for 50 ms
 * after 950 ms; on any kernel a cgroup's own real-time limit), and what
 * priority, nice value and locked memory this user may have. The
 * isolation of a CPU and the memory follow (doctor_isolation.cpp).
 */
#include <string>

#include "doctor_checks.h"
#include "doctor_util.h"
#include "linux_sched.h"

namespace
{

// The CPU number is put right behind this, giving ".../cpu3" for CPU 3. It serves the messages and
// the commands a user types, so p.root is not put before it.
const char *const FAIR_DIR = "/sys/kernel/debug/sched/fair_server/cpu";

// Whole milliseconds, the rest dropped: 50000000 gives "50 ms", 1500000 gives "1 ms", and less
// than 1000000 gives "0 ms".
std::string ms(long long ns)
{
    return std::to_string(ns / 1000000) + " ms";
}

/* Before 6.12: the global limit, read against its period. */
void global_limit(const doctor_probe &p, const linux_sched_facts &f, doctor_report &r)
{
    // Trimmed because the values are compared with "-1" and set into the middle of sentences,
    // where a line end would spoil both.
    std::string rt = doctor_trimmed(f.rt_runtime), period = doctor_trimmed(f.rt_period);
    // A null pointer stands for a value that could not be read, which an empty string would not
    // tell apart from an empty file.
    bool throttled = linux_rt_throttled(f.has_rt_runtime ? rt.c_str() : nullptr,
                                        f.has_rt_period ? period.c_str() : nullptr);
    if (!throttled) {
        doctor_add(r, DOCTOR_OK,
                   rt == "-1" ? "real-time throttling off (kernel.sched_rt_runtime_us = -1)"
                              : "real-time throttling off (kernel.sched_rt_runtime_us = " + rt + " of " +
                                    period + ": not below its period)");
        return;
    }
    (void)p;
    doctor_add(r, DOCTOR_WARN,
               "real-time throttling on (kernel.sched_rt_runtime_us = " +
                   (f.has_rt_runtime ? rt : "unreadable") + (period.empty() ? "" : " of " + period) +
                   "): a busy real-time loop is stopped for part of every second, so magno keeps normal "
                   "scheduling");
    // The second command puts back the value found, so a runtime of 900000 is restored as 900000.
    // 950000, the kernel's default, stands in where none was read.
    doctor_add_fix(r, DOCTOR_FIX_THROTTLING,
                   "Turn real-time throttling off for the capture, and back on afterwards (meanwhile the "
                   "kernel's workers on magno's CPU wait for the end of the capture):\n"
                   "    sudo sysctl kernel.sched_rt_runtime_us=-1\n"
                   "    sudo sysctl kernel.sched_rt_runtime_us=" +
                       (f.has_rt_runtime && !rt.empty() ? rt : "950000") + "    # to restore it");
}

/* From 6.12: the fair server of the measured CPU. */
void fair_server(const linux_sched_facts &f, int cpu, doctor_report &r)
{
    std::string rt = doctor_trimmed(f.rt_runtime), period = doctor_trimmed(f.rt_period);
    std::string n = std::to_string(cpu);
    // Given as information only: on these kernels the setting is still there, but it does not
    // decide whether the loop is stopped.
    if (f.has_rt_runtime)
        doctor_add(r, DOCTOR_INFO,
                   "kernel " + f.osrelease + ": kernel.sched_rt_runtime_us = " + rt +
                       (period.empty() ? "" : " of " + period) +
                       " only bounds what real-time tasks may be admitted; the fair server takes the place "
                       "of throttling");
    std::string dir = FAIR_DIR + n;
    // The wait is the period less the runtime: 50000000 of 1000000000 ns reads "50 ms after 950
    // ms". The same figures serve as defaults when nothing was read, and the 950 also when the
    // period is not above the runtime, so no zero or negative wait is printed.
    std::string cost = "a normal task runnable on CPU " + n + " gets " +
                       (f.fair_state == LINUX_FAIR_READ ? ms(f.fair_runtime_ns) : std::string("50 ms")) +
                       " after " +
                       (f.fair_state == LINUX_FAIR_READ && f.fair_period_ns > f.fair_runtime_ns
                            ? ms(f.fair_period_ns - f.fair_runtime_ns)
                            : std::string("950 ms")) +
                       ", and magno's loop stops for it: keep CPU " + n + " free of them";
    // The state is tested first because a runtime of 0 means "off" only when it was really read.
    if (f.fair_state == LINUX_FAIR_READ && f.fair_runtime_ns == 0) {
        doctor_add(r, DOCTOR_OK, "fair server of CPU " + n + ": off (runtime 0)");
        return;
    }
    // In nanoseconds, the unit of the runtime file, not the milliseconds the messages show.
    std::string restore = f.fair_state == LINUX_FAIR_READ ? std::to_string(f.fair_runtime_ns) : "50000000";
    // tee runs under sudo because a plain "sudo echo 0 > file" would have the user's own shell
    // open the file, without root's rights.
    std::string commands = "    echo 0 | sudo tee " + dir + "/runtime\n    echo " + restore + " | sudo tee " +
                           dir + "/runtime    # to restore it";
    if (f.fair_state == LINUX_FAIR_READ) {
        doctor_add(r, DOCTOR_WARN,
                   "fair server of CPU " + n + ": " + ms(f.fair_runtime_ns) + " of every " +
                       ms(f.fair_period_ns) + ": " + cost);
        doctor_add_fix(
            r, DOCTOR_FIX_THROTTLING,
            "Turn the fair server of CPU " + n +
                " off for the capture, and back on afterwards (meanwhile normal tasks and the kernel's "
                "workers on CPU " +
                n + " wait for the end of the capture):\n" + commands);
    } else if (f.fair_state == LINUX_FAIR_LOCKDOWN) {
        // No fix is added here: the commands go through debugfs, which the locked-down kernel
        // refuses.
        doctor_add(r, DOCTOR_WARN,
                   "fair server of CPU " + n +
                       ": hidden, the kernel is locked down (debugfs refused); by default " + cost);
    } else {
        doctor_add(r, DOCTOR_WARN,
                   "fair server of CPU " + n + ": unreadable (" + dir +
                       " missing: debugfs not mounted, or not open to this user); by default " + cost);
        // The mount comes first because the runtime file lies below the mount point.
        doctor_add_fix(
            r, DOCTOR_FIX_THROTTLING,
            "Turn the fair server of CPU " + n +
                " off for the capture, and back on afterwards (debugfs mounted first; meanwhile normal "
                "tasks and the kernel's workers on CPU " +
                n +
                " wait for the end of the capture):\n"
                "    sudo mount -t debugfs none /sys/kernel/debug\n" +
                commands);
    }
}

} // namespace

// Appends to r in the order the report is read: virtual machine, what can stop a real-time loop,
// then the rights to priority, nice value and locked memory, and last the isolation. No finding
// ends the check early, so one run shows them all.
void doctor_check_sched(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r)
{
    doctor_add(r, DOCTOR_HEAD, "Scheduling");
    /* A virtual machine's CPUs are the host's threads: the host stops
     * them for its own work, another guest or an exit to the hypervisor,
     * and nothing set inside the guest (isolation, real-time priority,
     * the fair server) reaches the host's scheduler. */
    std::string xen;
    // Either sign is enough. The file counts as soon as it can be read; if it is empty its type is
    // shown as "?".
    bool sys_hv = doctor_read(p, "/sys/hypervisor/type", xen);
    if (p.hypervisor || sys_hv) {
        std::string seen;
        if (p.hypervisor)
            seen = "CPUID's hypervisor bit" + (p.hypervisor_name.empty() ? "" : ", " + p.hypervisor_name);
        // With both signs the text reads "CPUID's hypervisor bit; /sys/hypervisor/type: xen"; with
        // this one alone the "; " is left out.
        if (sys_hv)
            seen += (seen.empty() ? "" : "; ") + std::string("/sys/hypervisor/type: ") +
                    (doctor_trimmed(xen).empty() ? "?" : doctor_trimmed(xen));
        doctor_add(r, DOCTOR_WARN,
                   "a virtual machine (" + seen +
                       "): the host's scheduling holds the loop up whenever it takes this CPU for itself or "
                       "another guest, whatever is tuned inside this machine; capture with -g3 here");
        doctor_add_fix(r, DOCTOR_FIX_PASSES_VM, doctor_passes_fix());
    }
    // Read once, for the measured CPU; the fair server, the cgroup limit and the priority below
    // all work from these facts.
    linux_sched_facts f = linux_sched_read_facts(p.root, cpu.measured);
    // One or the other: where there is a fair server, the global runtime is not judged as
    // throttling.
    if (f.fair_server)
        fair_server(f, cpu.measured, r);
    else
        global_limit(p, f, r);
    // Judged on top of either branch above, since a group's own limit can stop the loop even with
    // global throttling off. An empty period is passed as null, meaning there is none.
    if (f.has_cg_rt && linux_rt_throttled(f.cg_rt_runtime.c_str(),
                                          f.cg_rt_period.empty() ? nullptr : f.cg_rt_period.c_str())) {
        std::string per = doctor_trimmed(f.cg_rt_period);
        doctor_add(r, DOCTOR_WARN,
                   "this process's cgroup " + f.cgroup + " limits real-time time (cpu.rt_runtime_us = " +
                       doctor_trimmed(f.cg_rt_runtime) + (per.empty() ? "" : " of " + per) +
                       "): a busy real-time loop there is stopped, so magno keeps normal scheduling");
        doctor_add_fix(
            r, DOCTOR_FIX_THROTTLING,
            "Run magno in a cgroup without a real-time limit of its own, e.g. the root group:\n"
            "    echo $$ | sudo tee /sys/fs/cgroup/cpu/tasks    # then start magno from this shell");
    }

    uint64_t c = doctor_caps(p);
    bool nice_cap = linux_has_cap(c, LINUX_CAP_SYS_NICE);
    long long rtprio = doctor_limit(p, "Max realtime priority");
    /* magno runs its loops below the kernel's threaded interrupt handlers,
     * or lower where the rtprio limit says so */
    int takes = linux_rt_priority(f);
    // The capability is asked first because the kernel lets its holder past the rtprio limit.
    // Without it, -1 means no limit, a positive number is the highest priority allowed, and 0
    // allows none.
    if (nice_cap)
        doctor_add(r, DOCTOR_OK,
                   "real-time priority: allowed (CAP_SYS_NICE); magno takes " + std::to_string(takes));
    else if (rtprio == -1 || rtprio > 0)
        doctor_add(r, DOCTOR_OK,
                   "real-time priority: up to " +
                       (rtprio == -1 ? std::string("any") : std::to_string(rtprio)) +
                       " (rtprio limit); magno takes " + std::to_string(takes));
    else {
        doctor_add(r, DOCTOR_WARN,
                   "real-time priority: none for this user (no CAP_SYS_NICE, rtprio limit 0)");
        doctor_add_fix(r, DOCTOR_FIX_LIMITS, doctor_limits_fix(p));
    }

    long long nice = doctor_limit(p, "Max nice priority");
    // The kernel counts this limit upwards as 20 minus the nice value, so 40 stands for -20, and
    // anything from 40 up gives the full range.
    if (nice_cap || nice == -1 || nice >= 40) {
        doctor_add(r, DOCTOR_OK,
                   std::string("nice value: down to -20") + (nice_cap ? " (CAP_SYS_NICE)" : " (nice limit)"));
    } else {
        // A limit of 30 gives -10, and 20 gives 0. With no positive limit the floor is set to 0,
        // because 20 - 0 would name 20, a value nicer than the normal one.
        long long floor_nice = nice > 0 ? 20 - nice : 0;
        doctor_add(r, floor_nice <= -20 ? DOCTOR_OK : DOCTOR_WARN,
                   "nice value: down to " + std::to_string(floor_nice) + " (nice limit " +
                       std::to_string(nice < 0 ? 0 : nice) + ")");
        if (floor_nice > -20)
            doctor_add_fix(r, DOCTOR_FIX_LIMITS, doctor_limits_fix(p));
    }

    long long mem = doctor_limit(p, "Max locked memory");
    // The capability lifts the memlock limit altogether. Where both hold, the message names the
    // limit.
    if (linux_has_cap(c, LINUX_CAP_IPC_LOCK) || mem == -1) {
        doctor_add(r, DOCTOR_OK,
                   std::string("locked memory: unlimited") +
                       (mem == -1 ? " (memlock limit)" : " (CAP_IPC_LOCK)"));
    } else {
        doctor_add(
            r, DOCTOR_WARN,
            "locked memory: at most " +
                (mem >= 0 ? std::to_string(mem / 1024) + " KiB" : std::string("unknown")) +
                " (memlock limit): magno locks what it holds at start, and the capture buffer only where "
                "it fits");
        doctor_add_fix(r, DOCTOR_FIX_LIMITS, doctor_limits_fix(p));
    }

    // Comes last so that its lines follow the scheduling ones; it adds to the same report.
    doctor_check_isolation(p, cpu, r);
}
