/*
 * The checks of magno-doctor. Everything the machine tells about itself
 * is read from files under a root folder ("" for this machine; tests
 * point it at made-up /proc, /sys, /dev and /etc trees), and what only a
 * system call can tell (ioperm, CPUID, the user, the affinity mask, the
 * measured counter rate) comes in a probe filled by the caller.
 */
#ifndef MAGNO_DOCTOR_CHECKS_H
#define MAGNO_DOCTOR_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

enum { DOCTOR_OK, DOCTOR_WARN, DOCTOR_FAIL, DOCTOR_INFO, DOCTOR_HEAD };

struct doctor_line {
    int level;
    std::string text;
};

/* A change the user can make: rank orders them, most effective first. */
struct doctor_fix {
    int rank;
    std::string text; /* lines, the commands indented */
};

struct doctor_report {
    std::vector<doctor_line> lines;
    std::vector<doctor_fix> fixes;
};

struct doctor_probe {
    std::string root;            /* "" for this machine */
    uint16_t out = 0x378;        /* the cable's output port */
    uint16_t in = 0x379;         /* and its input port */
    int ioperm_err = 0;          /* 0: ioperm gave both ports, else its errno */
    int status_byte = -1;        /* the input port's byte, -1 when it could not be read */
    uid_t uid = 0;               /* this user */
    std::vector<gid_t> groups;   /* all its groups */
    std::string user;            /* its name */
    bool has_tsc = true;         /* CPUID 1, EDX bit 4 */
    bool invariant_tsc = true;   /* CPUID 0x80000007, EDX bit 8 */
    bool hypervisor = false;     /* CPUID 1, ECX bit 31: a virtual machine */
    std::string hypervisor_name; /* its signature (CPUID 0x40000000), "" for none */
    uint64_t measured_hz = 0;    /* the counter's rate as magno measures it; 0: not measured */
    uint64_t kernel_hz = 0;      /* the kernel's rate of it (log, CPUID); 0: none given */
    std::string kernel_from;     /* where that came from ("dmesg", "CPUID 0x15", ...) */
    std::vector<int> allowed;    /* the affinity mask */
    int self_pid = 0;            /* not counted as other work */
    int start_cpu = 0;           /* the CPU the process started on */
    int forced_cpu = -1;         /* --cpu N, or -1 */
    int picked_cpu = -1;         /* where the gate pinned the process, or -1: choose here */
    int picked_reason = 0;       /* and why (LINUX_CPU_*) */
};

/* The CPU magno would pin to (the gate's pick where the probe has one,
 * else linux_cpu_choose over the facts under root) and the one to
 * measure (forced_cpu where given). */
struct doctor_cpu {
    int chosen;
    int reason; /* LINUX_CPU_* */
    int measured;
    uint64_t interrupts; /* of the chosen CPU, since boot */
    int advised;         /* the CPU to set apart for magno: the measured one, which is the one
                          * magno takes (an isolated one, else the highest quiet one: the
                          * same on every run of an idle machine) unless --cpu names another */
};
doctor_cpu doctor_choose_cpu(const doctor_probe &p);

void doctor_check_ports(const doctor_probe &p, doctor_report &r);
void doctor_check_counter(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r);
void doctor_check_sched(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r);
/* The fixes, most effective first, as lines (empty: nothing to change). */
std::vector<std::string> doctor_fix_lines(const doctor_report &r);
/* One line as printed: "OK    ...", "WARN  ...", "FAIL  ...". */
std::string doctor_line_text(const doctor_line &l);
/* The summary line and the exit status (1 when any line failed). A
 * success after a measurement of `seconds` (0: none) shorter than a tape
 * of `tape_seconds` is said as far as it goes. */
std::string doctor_summary(const doctor_report &r, int &status, uint32_t seconds = 0,
                           uint32_t tape_seconds = 0);

/* The CPU list of the kernel's format ("0-3,8"). */
std::string doctor_cpu_list(const std::vector<int> &cpus);

#endif
