/*
 * Scheduling and the CPU of timed stretches (linux_sched.cpp, which is
 * also the interrupt gate around them): how they are scheduled, decided
 * from the kernel's files under a root folder, and the warning about it.
 */
#ifndef MAGNO_LINUX_SCHED_H
#define MAGNO_LINUX_SCHED_H

#include <cstddef>
#include <cstdint>
#include <string>

enum linux_sched { LINUX_SCHED_REALTIME, LINUX_SCHED_NORMAL };

/* The real-time priority of timed stretches: below the kernel's threaded
 * interrupt handlers and its other real-time workers, which run at 50. */
const int LINUX_RT_PRIORITY = 49;

/* Reasons for the one warning about timed stretches. */
enum {
    LINUX_WARN_THROTTLED = 1,    /* real-time throttling on, or unknown */
    LINUX_WARN_NO_REALTIME = 2,  /* real-time scheduling not permitted */
    LINUX_WARN_ONE_CPU = 4,      /* one CPU: real-time would stall the machine */
    LINUX_WARN_NO_LOCK = 8,      /* mlockall refused (the lock limit) */
    LINUX_WARN_NO_PIN = 16,      /* the process could not be pinned */
    LINUX_WARN_FAIR_SERVER = 32, /* from 6.12: normal tasks on the CPU get their share after a while */
    LINUX_WARN_CG_THROTTLED = 64 /* the process's cgroup has a real-time limit of its own */
};

/* Whether the kernel's real-time throttling stops a busy real-time loop,
 * from the texts of sched_rt_runtime_us and sched_rt_period_us (or of a
 * cgroup's cpu.rt_runtime_us and cpu.rt_period_us): only when 0 <=
 * runtime < period. A runtime of -1, or one as long as the period, never
 * throttles. An unreadable runtime (nullptr, or not a number) counts as
 * throttling; an unreadable period as the kernel's default of a second. */
bool linux_rt_throttled(const char *runtime, const char *period);

/* Whether the kernel named by the text of /proc/sys/kernel/osrelease
 * ("6.12.3-amd64") serves normal tasks by a per-CPU deadline server (the
 * fair server, from 6.12) instead of throttling real-time ones. */
bool linux_kernel_fair_server(const char *osrelease);

/* The fair server of one CPU as debugfs shows it. */
enum { LINUX_FAIR_READ = 0, LINUX_FAIR_NO_DEBUGFS, LINUX_FAIR_LOCKDOWN };

/* What MAGNO_SCHED asks for ("fifo", "normal"; anything else: the rule). */
enum { LINUX_WANT_RULE = 0, LINUX_WANT_FIFO, LINUX_WANT_NORMAL };
int linux_sched_wanted(const char *env);

/* What the scheduling of timed stretches is decided from: the kernel's
 * files under a root folder ("" for the machine's own: the throttling
 * settings, the process's cgroup's own real-time limit, the kernel's
 * release, PREEMPT_RT, the fair server of the loop's CPU, CapEff of
 * /proc/self/status, the rtprio and memlock limits of /proc/self/limits,
 * whether /proc/self/autogroup exists) and the number of the machine's
 * CPUs and MAGNO_SCHED's wish, which the caller fills in. */
struct linux_sched_facts {
    bool has_rt_runtime = false;
    std::string rt_runtime;
    bool has_rt_period = false;
    std::string rt_period;
    std::string cgroup;     /* the cpu controller's folder of the process ("": the root group) */
    bool has_cg_rt = false; /* that folder has a real-time limit of its own */
    std::string cg_rt_runtime, cg_rt_period;
    std::string osrelease;    /* "" when unreadable */
    bool fair_server = false; /* the kernel has one (6.12 and later) */
    bool preempt_rt = false;  /* /sys/kernel/realtime says 1 */
    int fair_cpu = -1;        /* the CPU of these values */
    int fair_state = LINUX_FAIR_NO_DEBUGFS;
    long long fair_runtime_ns = -1, fair_period_ns = -1;
    uint64_t caps = 0;
    long long rtprio_limit = -2; /* -1 unlimited, -2 unknown */
    long long memlock_limit = -2;
    bool autogroup = false;
    int cpus = 0;
    int want = LINUX_WANT_RULE;
};
/* The facts under root; cpu the CPU of the timed loop, for its fair
 * server (-1: none read). */
linux_sched_facts linux_sched_read_facts(const std::string &root, int cpu = -1);
/* The soft limit of one line of the text of /proc/self/limits ("Max
 * locked memory 8388608 8388608 bytes"): -1 for unlimited, -2 when
 * absent. */
long long linux_soft_limit(const std::string &limits, const char *name);
/* The effective capabilities (CapEff) in the text of /proc/self/status;
 * 0 when it names none. */
uint64_t linux_cap_eff(const std::string &status);
/* Capability bits of CapEff. */
const int LINUX_CAP_IPC_LOCK = 14;
const int LINUX_CAP_SYS_RAWIO = 17;
const int LINUX_CAP_SYS_NICE = 23;
bool linux_has_cap(uint64_t caps, int bit);
/* The real-time priority this process may take: LINUX_RT_PRIORITY with
 * CAP_SYS_NICE or an unlimited rtprio limit, else up to that limit; 0
 * for none. */
int linux_rt_priority(const linux_sched_facts &f);
/* Whether the fair server takes time from a busy loop on its CPU: known
 * to be off only when its runtime reads 0. */
bool linux_fair_server_active(const linux_sched_facts &f);

struct linux_sched_plan {
    linux_sched sched = LINUX_SCHED_NORMAL;
    int priority = 0;            /* SCHED_FIFO priority; 0 under normal scheduling */
    bool lock_future = false;    /* mlockall with MCL_FUTURE as well */
    bool autogroup_nice = false; /* lower the session group's nice too */
    int warn = 0;                /* LINUX_WARN_* bits */
};
/* Real-time with permission and more than one CPU, where no throttling
 * stops it (before 6.12 the global limit, on every kernel the cgroup's);
 * at a priority below the kernel's threaded interrupt handlers; else the
 * best nice value, for the process and for its autogroup. MAGNO_SCHED
 * (f.want) may ask for either instead; one CPU is never real-time. */
linux_sched_plan linux_sched_decide(const linux_sched_facts &f);

/* The nice value in the text of /proc/self/autogroup ("/autogroup-4 nice
 * 0"); 0 when it names none. */
int linux_autogroup_nice(const char *text);

/* The session group's nice back to what it was before the run (the
 * group outlives the process). Async-signal-safe; at exit and on the
 * signals that end the run. */
void linux_sched_restore(void);

/* The warning for the bits of plan.warn (empty for none), its values
 * from the facts it was decided from; cpu the loop's. */
std::string linux_sched_warning(int warn, const linux_sched_facts &f, int cpu);

/* The CPUs of the machine that are online (not the affinity mask: one
 * CPU of many allowed is still a machine of many); at least 1. */
int linux_machine_cpus(void);

/* Keep the process on the CPU of linux_cpu_pick; once per run. */
void linux_sched_pin(void);

/* Memory locked, one CPU, the scheduling of linux_sched_decide; once
 * per run, before the counter's rate is measured (so that it is measured
 * as the loops will run). Returns the warning for the run (empty for
 * none), which it does not print. */
std::string linux_sched_apply(void);

/* linux_sched_apply where it has not run yet, and its warning printed;
 * once per run. */
void linux_sched_prepare(void);

/* The scheduling in force: the SCHED_FIFO priority, 0 under normal
 * scheduling. */
int linux_sched_priority(void);

/* The start-up line for a counter that is not invariant (empty when it
 * is). */
std::string linux_tsc_warning(bool invariant);

#endif
