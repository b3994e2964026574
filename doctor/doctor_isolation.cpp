/*
 * A CPU set apart for magno, as far as this kernel can set one apart:
 * isolcpus=managed_irq,domain,N keeps the scheduler's balancing and the
 * managed interrupts off it, irqaffinity= the other interrupts, nohz_full=
 * the timer tick (only on a kernel built with it: then
 * /sys/devices/system/cpu/nohz_full exists), rcu_nocbs= the RCU
 * callbacks, and the workqueue cpumask the kernel's unbound work. A
 * PREEMPT_RT kernel runs timers and RCU in per-CPU threads at real-time
 * priority 1, which magno's loop at 49 starves. The advice names the CPU
 * magno takes (an isolated one, else the highest quiet one), the same
 * that every other line of the report names.
 *
 * Memory: locked pages may still be moved by compaction where
 * vm.compact_unevictable_allowed is 1, which stops the loop for the move.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "doctor_checks.h"
#include "doctor_util.h"
#include "linux_cpu.h"
#include "linux_sched.h"

namespace
{

/* The kernel's cpumask format: hexadecimal, in groups of 32 CPUs
 * separated by commas ("3fff", "ffffffff,fffffffe"). */
std::string cpu_mask(const std::vector<int> &cpus)
{
    int top = 0;
    for (int c : cpus)
        top = std::max(top, c);
    std::vector<uint32_t> words(static_cast<size_t>(top / 32 + 1), 0);
    for (int c : cpus)
        words[static_cast<size_t>(c / 32)] |= 1u << (c % 32);
    std::string s;
    char b[16];
    for (size_t i = words.size(); i-- > 0;) {
        std::snprintf(b, sizeof b, s.empty() ? "%x" : ",%08x", words[i]);
        s += b;
    }
    return s;
}

} // namespace

void doctor_check_isolation(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r)
{
    std::string text;
    std::vector<int> iso, nohz, online;
    if (doctor_read(p, "/sys/devices/system/cpu/isolated", text))
        iso = linux_cpu_parse_list(text.c_str());
    bool has_nohz = doctor_read(p, "/sys/devices/system/cpu/nohz_full", text);
    if (has_nohz)
        nohz = linux_cpu_parse_list(text.c_str());
    online = doctor_read(p, "/sys/devices/system/cpu/online", text) ? linux_cpu_parse_list(text.c_str())
                                                                    : p.allowed;
    std::string cmdline;
    bool has_cmdline = doctor_read(p, "/proc/cmdline", cmdline);
    bool has_wq = doctor_read(p, "/sys/devices/virtual/workqueue/cpumask", text);
    bool rt_kernel = doctor_read(p, "/sys/kernel/realtime", text) && doctor_trimmed(text) == "1";

    /* the core to set apart: the advised CPU with its sibling threads */
    std::vector<int> core = {cpu.advised};
    if (doctor_read(
            p, "/sys/devices/system/cpu/cpu" + std::to_string(cpu.advised) + "/topology/thread_siblings_list",
            text) &&
        !linux_cpu_parse_list(text.c_str()).empty())
        core = linux_cpu_parse_list(text.c_str());
    const std::vector<int> &apart = iso.empty() ? core : iso;
    std::vector<int> others;
    for (int c : online)
        if (std::find(apart.begin(), apart.end(), c) == apart.end())
            others.push_back(c);
    std::string set = doctor_cpu_list(apart);
    std::string wq = has_wq && !others.empty()
                         ? "\nand after each boot keep the kernel's unbound work off it:\n    echo " +
                               cpu_mask(others) + " | sudo tee /sys/devices/virtual/workqueue/cpumask"
                         : "";

    if (iso.empty()) {
        doctor_add(r, DOCTOR_WARN, "no isolated CPU (isolcpus=): every CPU takes other work and interrupts");
        std::string line = "isolcpus=managed_irq,domain," + set + (has_nohz ? " nohz_full=" + set : "") +
                           " rcu_nocbs=" + set +
                           (others.empty() ? "" : " irqaffinity=" + doctor_cpu_list(others));
        doctor_add_fix(
            r, DOCTOR_FIX_ISOLATE,
            "Keep a CPU core for magno alone: add to the kernel command line (GRUB_CMDLINE_LINUX in "
            "/etc/default/grub, then sudo update-grub and reboot):\n    " +
                line + wq);
    } else {
        bool ticks_off = !has_nohz || !nohz.empty();
        doctor_add(r, ticks_off ? DOCTOR_OK : DOCTOR_WARN,
                   "isolated CPUs: " + doctor_cpu_list(iso) +
                       (has_nohz ? " (nohz_full: " +
                                       (nohz.empty() ? std::string("none") : doctor_cpu_list(nohz)) + ")"
                                 : " (this kernel has no nohz_full)"));
        /* what the command line lacks, where it can be read */
        std::string missing;
        if (!ticks_off)
            missing += " nohz_full=" + set;
        if (has_cmdline && cmdline.find("rcu_nocbs=") == std::string::npos)
            missing += " rcu_nocbs=" + set;
        if (has_cmdline && cmdline.find("irqaffinity=") == std::string::npos && !others.empty())
            missing += " irqaffinity=" + doctor_cpu_list(others);
        if (missing == " nohz_full=" + set)
            doctor_add_fix(r, DOCTOR_FIX_ISOLATE,
                           "Stop the timer tick on the isolated CPUs: add to the kernel command line:\n   " +
                               missing);
        else if (!missing.empty())
            doctor_add_fix(
                r, DOCTOR_FIX_ISOLATE,
                "Keep the timer tick, RCU callbacks and interrupts off the isolated CPUs: add to the "
                "kernel command line:\n   " +
                    missing);
    }
    if (rt_kernel)
        doctor_add(r, iso.empty() ? DOCTOR_WARN : DOCTOR_INFO,
                   "PREEMPT_RT kernel (/sys/kernel/realtime): its per-CPU ktimers and rcuc threads run at "
                   "real-time priority 1 and get no time on magno's CPU while its loop runs at " +
                       std::to_string(LINUX_RT_PRIORITY) + ": that CPU needs isolcpus=, rcu_nocbs=" +
                       (has_nohz ? " and nohz_full=" : "") + " so that they have no work there");

    if (doctor_read(p, "/proc/sys/vm/compact_unevictable_allowed", text) && doctor_trimmed(text) == "1") {
        doctor_add(r, DOCTOR_WARN,
                   "vm.compact_unevictable_allowed = 1: the kernel may move locked pages to compact memory, "
                   "and the loop stops for the move");
        doctor_add_fix(r, DOCTOR_FIX_MEMORY,
                       "Keep the kernel from moving magno's locked memory:\n"
                       "    sudo sysctl vm.compact_unevictable_allowed=0\n"
                       "    sudo sysctl vm.compact_unevictable_allowed=1    # to restore it");
    }

    std::string why;
    switch (cpu.reason) {
    case LINUX_CPU_ONLY:
        why = "the only CPU this process may run on";
        break;
    case LINUX_CPU_ISOLATED:
        why = "isolated";
        break;
    case LINUX_CPU_QUIET:
        why = "not CPU 0, nothing else running or pinned there or on its core, not one taking the device "
              "interrupts (" +
              std::to_string(cpu.interrupts) + " since boot), the highest such (the same CPU every run)";
        break;
    case LINUX_CPU_LEAST_BAD:
        why = "no CPU is quiet; the least disturbed one";
        break;
    default:
        why = "its affinity could not be read: the CPU it runs on";
        break;
    }
    doctor_add(r, cpu.reason == LINUX_CPU_LEAST_BAD ? DOCTOR_WARN : DOCTOR_OK,
               "magno would pin to CPU " + std::to_string(cpu.chosen) + ": " + why);
    if (cpu.measured != cpu.chosen)
        doctor_add(r, DOCTOR_INFO,
                   "measuring CPU " + std::to_string(cpu.measured) + " instead, as asked (--cpu)");
}
