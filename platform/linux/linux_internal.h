/*
 * What the files of the linux backend share, and the pieces of it that
 * decide something from plain inputs (so that they can be checked on any
 * machine, without ports, root or a terminal).
 */
#ifndef MAGNO_LINUX_INTERNAL_H
#define MAGNO_LINUX_INTERNAL_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <sched.h>
#include <termios.h>

#include "platform.h"

/* --- ports (linux_ports.cpp) ------------------------------------------ */

/* Read a small text file (a /proc or /sys entry) into buf, NUL-ended;
 * false when it cannot be opened or read. */
bool linux_read_small_file(const char *path, char *buf, size_t size);

struct linux_port_state {
    uint16_t out, in; /* the cable's two ports */
    uint8_t idle;     /* output byte with every line at rest */
    int fd;           /* the claimed parallel-port device, or -1 */
};
extern linux_port_state linux_ports;
/* Set once linux_ports is complete; the signal handler reads it. */
extern volatile sig_atomic_t linux_ports_ready;

/* The line saying why ioperm refused the two ports and what to do. */
std::string linux_ioperm_refusal(int err, uint16_t out, uint16_t in);

/* The parallel port whose base address is `base`, as the kernel lists
 * them under procdir (normally /proc/sys/dev/parport: one directory per
 * port with a file base-addr holding "base base_hi" in decimal). Returns
 * the port's name ("parport0"), or "" when none has that base. */
std::string linux_find_parport(const std::string &procdir, uint16_t base);

/* Every port of that listing with its base address. */
struct linux_parport {
    std::string name;
    uint16_t base;
};
std::vector<linux_parport> linux_list_parports(const std::string &procdir);

/* The drivers registered on port `name` of the listing (its devices/
 * folder: "lp0", ...). */
std::vector<std::string> linux_parport_holders(const std::string &procdir, const std::string &name);

/* How long a shared claim may wait for a driver that holds the port. */
const int LINUX_CLAIM_SECONDS = 2;

/* The lines for: the exclusive claim refused because other drivers are
 * registered (the shared claim follows); the shared claim still waiting
 * when its time is up; direct access to a base the kernel does not list
 * (with the ports it does list); an input port that ppdev cannot read
 * (anything but the status register, output + 1). */
std::string linux_shared_claim_note(const std::string &dev, const std::vector<std::string> &holders);
std::string linux_claim_timeout_line(const std::string &dev, const std::vector<std::string> &holders);
std::string linux_unlisted_base_line(uint16_t base, const std::vector<linux_parport> &ports);
std::string linux_ppdev_input_refusal(const std::string &dev, uint16_t out, uint16_t in);

/* Whether the value of MAGNO_PPDEV asks for the kernel's device even
 * where direct access works (set, not empty, not "0"). */
bool linux_ppdev_wanted(const char *env);

/* Leave the output port at its idle byte. Async-signal-safe; does nothing
 * before the ports are set up. */
void linux_ports_to_idle(void);

/* --- the CPU for timed stretches (linux_cpu.cpp) ---------------------- */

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

/* --- the gate (linux_gate.cpp) ---------------------------------------- */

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
 * whether /proc/self/autogroup exists) and the number of CPUs the process
 * may run on and MAGNO_SCHED's wish, which the caller fills in. */
struct linux_sched_facts {
    bool has_rt_runtime = false;
    std::string rt_runtime;
    bool has_rt_period = false;
    std::string rt_period;
    std::string cgroup;          /* the cpu controller's folder of the process ("": the root group) */
    bool has_cg_rt = false;      /* that folder has a real-time limit of its own */
    std::string cg_rt_runtime, cg_rt_period;
    std::string osrelease;       /* "" when unreadable */
    bool fair_server = false;    /* the kernel has one (6.12 and later) */
    bool preempt_rt = false;     /* /sys/kernel/realtime says 1 */
    int fair_cpu = -1;           /* the CPU of these values */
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
void linux_gate_restore(void);

/* The warning for the bits of plan.warn (empty for none), its values
 * from the facts it was decided from; cpu the loop's. */
std::string linux_gate_warning(int warn, const linux_sched_facts &f, int cpu);

/* 1 from plat_cli to plat_sti: a timed stretch runs (the stop key waits
 * for its end). Defined with the signal handling. */
extern volatile sig_atomic_t linux_gate_masked;

/* Keep the process on the CPU of linux_cpu_pick; once per run. */
void linux_gate_pin(void);

/* Memory locked, one CPU, the scheduling of linux_sched_decide; once
 * per run, before the counter's rate is measured (so that it is measured
 * as the loops will run). Returns the warning for the run (empty for
 * none), which it does not print. */
std::string linux_gate_apply(void);

/* linux_gate_apply where it has not run yet, and its warning printed;
 * once per run. */
void linux_gate_prepare(void);

/* The scheduling in force: the SCHED_FIFO priority, 0 under normal
 * scheduling. */
int linux_gate_priority(void);

/* --- clock (linux_clock.cpp) ------------------------------------------ */

/* Whether the counter runs at a constant rate whatever the CPU's clock
 * (CPUID 0x80000007, EDX bit 8), and the start-up line when it does not
 * (empty when it does). */
bool linux_tsc_invariant(void);
std::string linux_tsc_warning(bool invariant);

/* A time of CLOCK_MONOTONIC_RAW in counts of the 1,193,180 Hz clock. */
int64_t linux_uclock_counts(int64_t sec, long nsec);

/* The counter's rate. One end of the measured window is a bracket: the
 * clock, the counter, the clock again, the tightest of LINUX_STAMP_TRIES;
 * one still wider than LINUX_STAMP_WIDE_NS is measured again, up to
 * LINUX_STAMP_ROUNDS times in all. */
const int LINUX_STAMP_TRIES = 64;
const int LINUX_STAMP_ROUNDS = 20;
const int64_t LINUX_STAMP_WIDE_NS = 10000;
struct linux_rate_source {
    int64_t (*clock_ns)(void *ctx); /* CLOCK_MONOTONIC_RAW in ns */
    uint64_t (*counter)(void *ctx); /* the time-stamp counter */
    void *ctx;
};
struct linux_stamp {
    int64_t ns;    /* the bracket's middle */
    uint64_t tsc;  /* the counter read inside it */
    int64_t width; /* its width in ns; -1 none */
};
linux_stamp linux_rate_stamp(const linux_rate_source &s);
/* A stamp, refused and taken again while it is wide (each refusal counted
 * into *refused where given). */
linux_stamp linux_rate_end(const linux_rate_source &s, int *refused);
/* Ticks per second over a window of window_ns after settle_ns; 0 when
 * the clock or the counter did not advance. */
uint64_t linux_rate_measure(const linux_rate_source &s, int64_t settle_ns, int64_t window_ns, int *refused);

/* The kernel's rate of the counter in Hz (0 where it gives none) and
 * where it came from ("dmesg", "CPUID 0x15", ...). */
struct linux_kernel_rate {
    uint64_t hz;
    const char *from;
};
linux_kernel_rate linux_kernel_tsc(void);
/* From the text of the kernel log: the "tsc: Refined TSC clocksource
 * calibration" line, else "tsc: Detected"; 0 for neither. */
uint64_t linux_kernel_log_tsc_hz(const std::string &log);
/* From the processor's leaves: the hypervisor's 0x40000010 (kHz), 0x15
 * (crystal and ratio), 0x16 (base MHz); 0 for none. */
struct linux_cpuid_leaves {
    unsigned max = 0; /* highest standard leaf */
    unsigned l15_eax = 0, l15_ebx = 0, l15_ecx = 0;
    unsigned l16_eax = 0;
    unsigned hv_max = 0; /* 0x40000000 EAX; 0 without a hypervisor */
    unsigned hv_10_eax = 0;
};
uint64_t linux_cpuid_tsc_hz(const linux_cpuid_leaves &l);
/* The line after the frequency line when the rate in use differs from the
 * kernel's by more than 0.2 % (with its line end); empty otherwise. */
std::string linux_rate_note(uint64_t rate, uint64_t kernel_hz);

/* --- keys and terminal (linux_keys.cpp) ------------------------------- */

/* One key from fd: without echo and without waiting for a line end when
 * fd is a terminal (its settings restored before returning), as it comes
 * otherwise. Returns the byte (0..255), or -1 at end of input or on a
 * read error. */
int linux_read_key(int fd);

/* Put terminal fd into single-key mode, remembering its settings; false
 * when fd is not a terminal (nothing changed). */
bool linux_term_single_key(int fd);
/* Give the remembered terminal its settings back, dropping what was
 * typed and not read yet. Async-signal-safe. */
void linux_term_restore(void);
/* For a stop of the process (Ctrl-Z): the terminal's own settings back,
 * single-key mode still remembered; false when it was not on. Then, once
 * continued, single-key mode again (not while the process is a background
 * job of the terminal, where the shell owns its settings). Both
 * async-signal-safe. */
bool linux_term_pause(void);
void linux_term_resume(void);

/* --- signals (linux_signals.cpp) -------------------------------------- */

/* What Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE do. The first of them
 * while a capture or playback loop runs only sets plat_break_request.
 * Outside a loop, or once a break was asked for: output port idle,
 * terminal restored, and the process ends as killed by the signal (a
 * shell sees 128 + the signal number). A SIGPIPE after a break is ignored
 * from then on, so that the command's ending still keeps the samples.
 * plat_startup installs it, with the handlers of SIGTSTP (refused inside
 * a timed stretch; elsewhere lines idle and terminal restored before the
 * stop) and SIGCONT (single-key mode back). */
void linux_on_signal(int sig);

/* --- the progress display (linux_progress.cpp) ----------------------- */

/* The CPUs for the display thread: those the process was allowed at
 * start (allowed; null when unknown) other than the loop's CPU self, or,
 * where that leaves none, every CPU below ncpus that is neither self nor
 * in the kernel's isolated list (its text; null when unknown); of these,
 * not the hardware threads of self's core (siblings: the kernel's list
 * for self; null when unknown) where others are left. False when no CPU
 * is left. */
bool linux_display_cpus(const cpu_set_t *allowed, int self, const char *isolated, const char *siblings,
                        int ncpus, cpu_set_t *out);

#endif
