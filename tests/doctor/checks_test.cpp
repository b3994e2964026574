/*
 * magno-doctor's checks against made-up machines: each is a small /proc,
 * /sys, /dev and /etc tree plus what the system calls would have said,
 * and gives its lines, its fixes in order and its exit status.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "doctor_checks.h"
#include "platform.h"
#include "linux_cpu.h"

namespace
{

/* A made-up machine: its /proc, /sys and /dev under a temporary folder. */
class Tree
{
  public:
    // Declared before root, since members are initialised in this order and root copies the path
    // of a folder that must already exist.
    testkit::TempDir tmp;
    const std::string root = tmp.path();
    // A second call for the same name puts new text in place of the old, which is how the cases
    // below turn a base machine into their own. ASSERT_TRUE leaves just this helper on failure:
    // the test is marked failed but the caller goes on.
    void file(const std::string &rel, const std::string &text, int mode = 0644)
    {
        ASSERT_TRUE(tmp.put(rel, text, mode)) << rel;
    }
    void dir(const std::string &rel) { ASSERT_TRUE(tmp.make_dir(rel)) << rel; }
    void remove(const std::string &rel) { tmp.remove(rel); }
};

// The mask is 1 followed by ten f digits, so bits 0 to 40 are set. CAP_IPC_LOCK (14),
// CAP_SYS_RAWIO (17) and CAP_SYS_NICE (23) are among them, the three that the report names.
const char *const CAPS_ALL = "Name:\tx\nCapEff:\t000001ffffffffff\n";
const char *const CAPS_NONE = "Name:\tx\nCapEff:\t0000000000000000\n";
// 0x20000 is bit 17 alone, CAP_SYS_RAWIO. CAP_SYS_NICE and CAP_IPC_LOCK are missing, so priority,
// nice value and locked memory have to come from the limits.
const char *const CAPS_RAWIO = "Name:\tx\nCapEff:\t0000000000020000\n";
// The layout of /proc/self/limits. 8388608 bytes is the 8192 KiB that the locked-memory warning
// prints, and the two zeros allow neither real-time priority nor a negative nice value.
const char *const LIMITS_NONE = "Limit                     Soft Limit           Hard Limit           Units\n"
                                "Max locked memory         8388608              8388608              bytes\n"
                                "Max nice priority         0                    0\n"
                                "Max realtime priority     0                    0\n";
// The nice limit counts from 20 downwards: 40 stands for nice 20 - 40 = -20, the lowest there is.
const char *const LIMITS_LP = "Limit                     Soft Limit           Hard Limit           Units\n"
                              "Max locked memory         unlimited            unlimited            bytes\n"
                              "Max nice priority         40                   40\n"
                              "Max realtime priority     99                   99\n";

/* A four-CPU machine, root, ports reachable directly, nothing to mend. */
void good_machine(Tree &t, doctor_probe &p)
{
    // With every capability held the limits written next do not matter: the report gives
    // CAP_SYS_NICE and CAP_IPC_LOCK as the reasons.
    t.file("/proc/self/status", CAPS_ALL);
    t.file("/proc/self/limits", LIMITS_NONE);
    t.file("/proc/sys/kernel/sched_rt_runtime_us", "-1\n");
    t.file("/proc/sys/kernel/sched_rt_period_us", "1000000\n");
    // One count for each CPU. CPU 3's 40 and CPU 1's 50 come back in the reason given for a pin
    // ("40 since boot", "50 since boot"), so a change here changes expected texts below.
    t.file("/proc/interrupts", "  CPU0 CPU1 CPU2 CPU3\n 1: 900 50 30 40 x\n");
    t.file("/proc/modules", "parport_pc 1 0 - Live\nppdev 2 0 - Live\n");
    // Decimal, as the kernel writes it: 888 is 0x378, the base address the report prints, and 1912
    // is 0x778.
    t.file("/proc/sys/dev/parport/parport0/base-addr", "888\t1912\n");
    t.file("/proc/sys/dev/parport/parport0/devices/active", "none\n");
    t.file("/dev/parport0", "", 0660);
    // The device file above is made by the test's own process and so normally belongs to its
    // group. Calling that group number lp here makes /dev/parport0 a device of group lp, whatever
    // group the tests run under.
    t.file("/etc/group", "lp:x:" + std::to_string(getgid()) + ":alice\n");
    t.file("/sys/devices/system/cpu/isolated", "3\n");
    t.file("/sys/devices/system/cpu/nohz_full", "3\n");
    // CPU 3 is the one CPU given a governor. A case that moves the measurement to CPU 1 therefore
    // expects "no frequency governor exposed".
    t.file("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "performance\n");
    t.file("/sys/devices/system/clocksource/clocksource0/current_clocksource", "tsc\n");
    // Points the checks at the made-up tree. The fields after it stand for answers that no file
    // gives: system calls, the port's byte and the measured rate.
    p.root = t.root;
    p.ioperm_err = 0;
    p.status_byte = 0x7f;
    p.uid = 0;
    p.groups = {0};
    p.user = "root";
    // Printed in MHz with three decimals, as 2995.198; the cases that add a kernel rate compare
    // against this value.
    p.measured_hz = 2995198000;
    p.allowed = {0, 1, 2, 3};
    p.self_pid = 1;
    p.start_cpu = 0;
}

/* The same machine for alice, a member of lp: no ioperm, the device,
 * throttling on, no isolated CPU, limits not raised. */
void user_machine(Tree &t, doctor_probe &p)
{
    // Has to come first: the lines after it replace parts of the good machine and would be
    // overwritten if it ran later.
    good_machine(t, p);
    // LIMITS_NONE stays in place from the good machine, so without capabilities alice has no
    // real-time priority and no negative nice value.
    t.file("/proc/self/status", CAPS_NONE);
    t.file("/proc/sys/kernel/sched_rt_runtime_us", "950000\n");
    // A lone newline is an empty CPU list: the kernel has the file but isolates nothing. Removing
    // the file means something else, a kernel without the feature, as the nohz_full cases show.
    t.file("/sys/devices/system/cpu/isolated", "\n");
    t.file("/sys/devices/system/cpu/nohz_full", "\n");
    t.file("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "powersave\n");
    p.ioperm_err = EPERM;
    // -1 is outside the range of a byte and means that none was read; the report then has no
    // status line at all.
    p.status_byte = -1;
    p.uid = 54321;
    // The test's own group number is the one /etc/group calls lp, so this membership is what opens
    // the 0660 device. The case of a user outside the group drops it.
    p.groups = {54321, getgid()};
    p.user = "alice";
}

// A report reduced to what a user sees, so that the tests compare text. The status is the exit
// status that goes with the summary.
struct Outcome {
    std::vector<std::string> lines, fixes;
    std::string summary;
    int status;
};

// Runs the three groups of checks in the order of the report's headings: Ports, Counter,
// Scheduling. The CPU is chosen once and handed to both later groups, so that the governor line
// and the pin speak of the same one.
Outcome run(const doctor_probe &p)
{
    doctor_report r;
    doctor_cpu cpu = doctor_choose_cpu(p);
    doctor_check_ports(p, r);
    doctor_check_counter(p, cpu, r);
    doctor_check_sched(p, cpu, r);
    Outcome out;
    for (const doctor_line &l : r.lines)
        out.lines.push_back(doctor_line_text(l));
    out.fixes = doctor_fix_lines(r);
    // Also fills in out.status, which has no value before this call.
    out.summary = doctor_summary(r, out.status);
    return out;
}

// Ends each line with a newline, so a searched text that ends in one must reach the end of its
// line, while one without it may be just a beginning. An empty list gives "", which the tests
// print or search without a special case.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v)
        s += l + "\n";
    return s;
}

TEST(DoctorChecks, AMachineReadyForMagno)
{
    Tree t;
    doctor_probe p;
    good_machine(t, p);
    Outcome r = run(p);
    // Compared whole, so a line added, dropped or moved fails here. Headings carry no verdict; the
    // others are 5 for the ports, 5 for the counter and 6 for scheduling, the 16 OK of the summary
    // below.
    EXPECT_EQ(joined(r.lines), "Ports 0x0378 (output) and 0x0379 (input)\n"
                               "OK    ioperm gives both ports: magno reads and writes them directly\n"
                               "OK    the ppdev module is loaded\n"
                               "OK    parport0: base 0x0378, /dev/parport0 open to this user as root\n"
                               "OK    magno would use direct port access (ioperm)\n"
                               "OK    status byte 0x7f at 0x0379\n"
                               "Counter\n"
                               "OK    time-stamp counter present\n"
                               "OK    invariant: its rate does not follow the clock speed or idle states\n"
                               "OK    rate measured as magno measures it: 2995.198 MHz\n"
                               "OK    the kernel keeps its time on the counter (clocksource tsc)\n"
                               "OK    CPU 3: governor performance\n"
                               "Scheduling\n"
                               "OK    real-time throttling off (kernel.sched_rt_runtime_us = -1)\n"
                               "OK    real-time priority: allowed (CAP_SYS_NICE); magno takes 49\n"
                               "OK    nice value: down to -20 (CAP_SYS_NICE)\n"
                               "OK    locked memory: unlimited (CAP_IPC_LOCK)\n"
                               "OK    isolated CPUs: 3 (nohz_full: 3)\n"
                               "OK    magno would pin to CPU 3: isolated\n");
    EXPECT_TRUE(r.fixes.empty()) << joined(r.fixes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.summary,
              "Summary: 16 OK, 0 WARN, 0 FAIL: a capture at every asked rate is expected to succeed");
    /* after a measurement shorter than a tape the success goes as far as
     * the measurement; one as long as the tape is said plainly */
    doctor_report rep;
    // Neither 0 nor 1, so the check after the call shows that doctor_summary really sets it.
    int status = -1;
    // The two numbers are seconds: 30 measured against a capture of 3600, which the text turns
    // into 60 minutes. The report is empty, so the wording depends on these alone.
    EXPECT_EQ(
        doctor_summary(rep, status, 30, 3600),
        "Summary: 0 OK, 0 WARN, 0 FAIL: a capture at every asked rate is expected to succeed as far as 30 "
        "s of measurement tell (not promised for a 60-minute capture)");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(doctor_summary(rep, status, 3600, 3600),
              "Summary: 0 OK, 0 WARN, 0 FAIL: a capture at every asked rate is expected to succeed");
    // One FAIL is enough to change the verdict and the status. The measurement is again the short
    // one, yet the words about 30 s are gone: they qualify a success, not a failure.
    rep.lines.push_back({DOCTOR_FAIL, "x"});
    EXPECT_EQ(doctor_summary(rep, status, 30, 3600),
              "Summary: 0 OK, 0 WARN, 1 FAIL: a capture is expected to fail on this machine as it is");
    EXPECT_EQ(status, 1);
}

TEST(DoctorChecks, AUserOfGroupLpGetsTheFixesMostEffectiveFirst)
{
    Tree t;
    doctor_probe p;
    user_machine(t, p);
    Outcome r = run(p);
    std::string all = joined(r.lines);
    // Each text is looked for anywhere in the report, so the order of these lines is not tested
    // here. Those without a closing newline leave the rest of their line open.
    for (const char *want :
         {"WARN  ioperm refused: not permitted (EPERM): CAP_SYS_RAWIO is missing (root has it)\n",
          "OK    parport0: base 0x0378, /dev/parport0 open to this user through group lp\n",
          "OK    magno would use /dev/parport0 (every port access a system call of a microsecond or so)\n",
          "WARN  CPU 3: governor powersave",
          "WARN  real-time throttling on (kernel.sched_rt_runtime_us = 950000 of 1000000)",
          "WARN  real-time priority: none for this user (no CAP_SYS_NICE, rtprio limit 0)\n",
          "WARN  nice value: down to 0 (nice limit 0)\n",
          "WARN  locked memory: at most 8192 KiB (memlock limit)", "WARN  no isolated CPU (isolcpus=)",
          "OK    magno would pin to CPU 3: not CPU 0, nothing else running or pinned there or on its core, "
          "not one taking the device interrupts (40 since boot), the highest such (the same CPU every "
          "run)\n"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    EXPECT_EQ(all.find("status byte"), std::string::npos) << "no byte was read";
    // The fixes are compared whole, numbers and order included. The values come from the machine:
    // 950000 to restore is the runtime read from the file, 3 is the chosen CPU, irqaffinity=0-2 is
    // the other CPUs, and 49 is the priority magno takes.
    EXPECT_EQ(joined(r.fixes),
              "1. Turn real-time throttling off for the capture, and back on afterwards (meanwhile the "
              "kernel's workers on magno's CPU wait for the end of the capture):\n"
              "      sudo sysctl kernel.sched_rt_runtime_us=-1\n"
              "      sudo sysctl kernel.sched_rt_runtime_us=950000    # to restore it\n"
              "2. Keep a CPU core for magno alone: add to the kernel command line (GRUB_CMDLINE_LINUX in "
              "/etc/default/grub, then sudo update-grub and reboot):\n"
              "      isolcpus=managed_irq,domain,3 nohz_full=3 rcu_nocbs=3 irqaffinity=0-2\n"
              "3. Keep CPU 3 at full speed (until the next boot):\n"
              "      echo performance | sudo tee /sys/devices/system/cpu/cpu3/cpufreq/scaling_governor\n"
              "4. Let members of group lp have real-time priority, nice -20 and locked memory (as in the "
              "95-magno.conf installed with magno's documentation):\n"
              "      printf '@lp - rtprio 49\\n@lp - nice -20\\n@lp - memlock unlimited\\n' | sudo tee "
              "/etc/security/limits.d/95-magno.conf\n"
              "      sudo usermod -aG lp alice    # then log in again\n");
    EXPECT_EQ(r.status, 0) << "warnings alone do not fail a capture";
}

TEST(DoctorChecks, TableOfMachines)
{
    // One row for each machine. The setup starts from good_machine or user_machine and changes
    // what the case is about, so whatever it leaves alone is as in those two.
    struct Case {
        const char *name;
        std::function<void(Tree &, doctor_probe &)> setup;
        std::vector<std::string> says;  /* whole lines or their beginnings */
        std::vector<std::string> fixes; /* beginnings of fix lines, in order */
        int status;
    } cases[] = {
        {"kernel without ioperm and no parallel port",
         [](Tree &t, doctor_probe &p) {
             user_machine(t, p);
             // The module list still names parport_pc, so the driver is there and found no port.
             // That gives a different message from a kernel where the driver is not loaded, tested
             // further down.
             t.remove("/proc/sys/dev/parport");
             t.remove("/dev");
             p.ioperm_err = ENOSYS;
         },
         {"FAIL  ioperm refused: the kernel is built without it (ENOSYS)",
          "FAIL  no printer port on this machine: the kernel's parallel-port driver found none",
          "FAIL  magno cannot reach the ports: neither ioperm nor a usable parallel-port device of base "
          "0x0378"},
         {"1. Turn real-time", "2. Keep a CPU core", "3. Keep CPU 3", "4. Let members"},
         1},
        {"the printer driver registered on the port",
         [](Tree &t, doctor_probe &p) {
             // A folder under devices is a driver registered on the port, and the active file
             // names the one holding it. Either way the device cannot serve magno, and with ioperm
             // refused too the status is 1.
             user_machine(t, p);
             t.dir("/proc/sys/dev/parport/parport0/devices/lp");
             t.file("/proc/sys/dev/parport/parport0/devices/active", "lp\n");
         },
         {"WARN  parport0: base 0x0378, /dev/parport0 open to this user through group lp; held by lp "
          "(active: lp)",
          "FAIL  magno cannot reach the ports"},
         {"1.", "2.", "3.", "4.", "5. Free the port from the printer driver:", "      sudo rmmod lp",
          "6. Reach the port"},
         1},
        {"a user outside the device's group",
         [](Tree &t, doctor_probe &p) {
             user_machine(t, p);
             // Without the lp group number neither owner nor group fits, and mode 0660 gives
             // others nothing. The fix is then to join the group.
             p.groups = {54321};
         },
         {"WARN  parport0: base 0x0378, /dev/parport0 (group lp, mode 0660) not open to this user",
          "FAIL  magno cannot reach the ports"},
         {"1.", "2.", "3.", "4.", "5. Let this user open /dev/parport0:",
          "      sudo usermod -aG lp alice    # then log in again", "6. Reach the port"},
         1},
        {"ppdev not loaded",
         [](Tree &t, doctor_probe &p) {
             user_machine(t, p);
             t.file("/proc/modules", "parport_pc 1 0 - Live\n");
             // The device file and the module are taken away together, as on a real machine where
             // ppdev makes the file. The module list remains, so modprobe can be advised.
             t.remove("/dev");
         },
         {"WARN  the ppdev module is not loaded",
          "WARN  parport0: base 0x0378, no /dev/parport0 (the ppdev module is not loaded)",
          "FAIL  magno cannot reach the ports"},
         {"1.", "2.", "3.", "4.", "5. Load the parallel-port device driver:", "      sudo modprobe ppdev",
          "6. Reach the port"},
         1},
        {"a locked-down kernel refuses even CAP_SYS_RAWIO",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // The capability is held and ioperm still fails with EPERM, which leaves the lockdown
             // file as the explanation. As this mask has nothing else, the raised limits must
             // account for the priority, nice and memory lines.
             t.file("/proc/self/status", CAPS_RAWIO);
             t.file("/proc/self/limits", LIMITS_LP);
             t.file("/sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
             p.ioperm_err = EPERM;
             p.status_byte = -1;
         },
         {"WARN  ioperm refused: not permitted (EPERM) though CAP_SYS_RAWIO is held: the kernel is locked "
          "down "
          "(none [integrity] confidentiality)",
          "OK    magno would use /dev/parport0",
          "OK    real-time priority: up to 99 (rtprio limit); magno takes 49",
          "OK    nice value: down to -20 (nice limit)", "OK    locked memory: unlimited (memlock limit)"},
         {},
         0},
        {"no cable: the status byte reads all ones",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // All eight bits set. The report warns but does not fail, since the byte was read,
             // and no fix is offered.
             p.status_byte = 0xff;
         },
         {"WARN  status byte 0xff at 0x0379: all bits 1 usually means no cable or the wrong port"},
         {},
         0},
        {"a processor without the counter",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             p.has_tsc = false;
         },
         {"FAIL  the processor has no time-stamp counter: magno cannot time anything here"},
         {},
         1},
        {"a counter that follows the clock, and a kernel that distrusts it",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             p.invariant_tsc = false;
             t.file("/sys/devices/system/clocksource/clocksource0/current_clocksource", "hpet\n");
             // In kHz: 3010000 is 3010.000 MHz. The measured 2995.198 is 14.802 lower, about 0.49
             // %, printed as 0.5 % and above the 0.2 % allowed.
             t.file("/sys/devices/system/cpu/cpu0/tsc_freq_khz", "3010000\n");
         },
         {"WARN  not invariant:",
          "WARN  rate measured as magno measures it: 2995.198 MHz; the kernel's: 3010.000 MHz "
          "(tsc_freq_khz): "
          "they differ by 0.5 %, more than 0.2 %; the measurement was disturbed, or give the kernel's with "
          "-c",
          "WARN  the kernel keeps its time on hpet, not on the counter"},
         {},
         0},
        {"isolated CPUs without nohz_full, and --cpu",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             t.file("/sys/devices/system/cpu/isolated", "2-3\n");
             t.file("/sys/devices/system/cpu/nohz_full", "\n");
             // The pin line still names CPU 3, the highest isolated one, and a further line says
             // that CPU 1 is measured instead. The governor line follows the measured CPU, which
             // has no governor file.
             p.forced_cpu = 1;
         },
         {"WARN  isolated CPUs: 2-3 (nohz_full: none)", "OK    magno would pin to CPU 3: isolated",
          "      measuring CPU 1 instead, as asked (--cpu)", "OK    CPU 1: no frequency governor exposed"},
         {"1. Stop the timer tick on the isolated CPUs: add to the kernel command line:",
          "      nohz_full=2-3"},
         0},
        {"the gate's own pick is the one reported",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // A pick already made wins over the checks' own choice: CPU 3 is isolated here and
             // would be taken otherwise. The reason is passed in with it, and 50 is CPU 1's count
             // in /proc/interrupts.
             p.picked_cpu = 1;
             p.picked_reason = LINUX_CPU_QUIET;
         },
         {"OK    magno would pin to CPU 1: not CPU 0, nothing else running or pinned there or on its core, "
          "not one taking the device interrupts (50 since boot), the highest such (the same CPU every run)",
          "OK    CPU 1: no frequency governor exposed"},
         {},
         0},
        {"the kernel's rate from its log, within two thousandths",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // 3000.000 against the measured 2995.198 MHz is 4.802 apart, about 0.16 % and so
             // below the 0.2 % at which the line becomes a warning.
             p.kernel_hz = 3000000000u;
             p.kernel_from = "dmesg";
         },
         {"OK    rate measured as magno measures it: 2995.198 MHz; the kernel's: 3000.000 MHz (dmesg)"},
         {},
         0},
        {"a runtime as long as its period: no throttling",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // Equal to the period of 1000000, so real-time tasks may run all of it: the same
             // effect as -1, and reported as off.
             t.file("/proc/sys/kernel/sched_rt_runtime_us", "1000000\n");
         },
         {"OK    real-time throttling off (kernel.sched_rt_runtime_us = 1000000 of 1000000: not below its "
          "period)"},
         {},
         0},
        {"from 6.12 the fair server, its values read",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // On this kernel the value that would be a throttling warning on an older one is a
             // plain note, and the advice is about the fair server instead of sched_rt_runtime_us.
             t.file("/proc/sys/kernel/sched_rt_runtime_us", "950000\n");
             t.file("/proc/sys/kernel/osrelease", "6.18.44\n");
             // In nanoseconds: 50000000 of 1000000000 is 50 ms of every 1000 ms, which leaves
             // magno 950 ms. The number read is also the one written back by the restoring
             // command.
             t.file("/sys/kernel/debug/sched/fair_server/cpu3/runtime", "50000000\n");
             t.file("/sys/kernel/debug/sched/fair_server/cpu3/period", "1000000000\n");
         },
         {"      kernel 6.18.44: kernel.sched_rt_runtime_us = 950000 of 1000000 only bounds what real-time "
          "tasks may be admitted",
          "WARN  fair server of CPU 3: 50 ms of every 1000 ms: a normal task runnable on CPU 3 gets 50 ms "
          "after "
          "950 ms, and magno's loop stops for it: keep CPU 3 free of them"},
         {"1. Turn the fair server of CPU 3 off for the capture, and back on afterwards (meanwhile normal "
          "tasks and "
          "the kernel's workers on CPU 3 wait for the end of the capture):",
          "      echo 0 | sudo tee /sys/kernel/debug/sched/fair_server/cpu3/runtime",
          "      echo 50000000 | sudo tee /sys/kernel/debug/sched/fair_server/cpu3/runtime    # to restore "
          "it"},
         0},
        {"the fair server turned off",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // The first release with the fair server, so this also holds the edge of the version
             // test.
             t.file("/proc/sys/kernel/osrelease", "6.12.0\n");
             t.file("/sys/kernel/debug/sched/fair_server/cpu3/runtime", "0\n");
             t.file("/sys/kernel/debug/sched/fair_server/cpu3/period", "1000000000\n");
         },
         {"OK    fair server of CPU 3: off (runtime 0)"},
         {},
         0},
        {"the fair server hidden by lockdown",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             t.file("/proc/sys/kernel/osrelease", "6.12.0\n");
             // No fair server files exist in this tree, as in the next case; lockdown is what
             // tells the two apart. Here no fix is offered, because mounting debugfs would not
             // help.
             t.file("/sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
         },
         {"WARN  fair server of CPU 3: hidden, the kernel is locked down (debugfs refused); by default a "
          "normal "
          "task runnable on CPU 3 gets 50 ms after 950 ms"},
         {},
         0},
        {"the fair server without debugfs",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // The minor number 3 is below 12, so the version has to be compared major number
             // first: 7.3 is later than 6.12.
             t.file("/proc/sys/kernel/osrelease", "7.3.0\n");
         },
         {"WARN  fair server of CPU 3: unreadable (/sys/kernel/debug/sched/fair_server/cpu3 missing"},
         {"1. Turn the fair server of CPU 3 off for the capture, and back on afterwards (debugfs mounted "
          "first; "
          "meanwhile normal tasks and the kernel's workers on CPU 3 wait for the end of the capture):",
          "      sudo mount -t debugfs none /sys/kernel/debug"},
         0},
        {"a cgroup with its own real-time limit",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             // A line of the older cgroup layout: number, controllers, path. Controllers and path
             // together make the folder cpu,cpuacct/box under /sys/fs/cgroup, where the next two
             // files are read.
             t.file("/proc/self/cgroup", "4:cpu,cpuacct:/box\n");
             t.file("/sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_runtime_us", "0\n");
             t.file("/sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_period_us", "1000000\n");
         },
         {"WARN  this process's cgroup cpu,cpuacct/box limits real-time time (cpu.rt_runtime_us = 0 of "
          "1000000)"},
         {"1. Run magno in a cgroup without a real-time limit of its own"},
         0},
        {"no isolated CPU on a kernel without nohz_full, PREEMPT_RT, compaction of locked pages",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             t.file("/sys/devices/system/cpu/isolated", "\n");
             // Taken away rather than emptied: this kernel does not know nohz_full, so the advised
             // command line must leave that parameter out.
             t.remove("/sys/devices/system/cpu/nohz_full");
             t.file("/sys/devices/system/cpu/online", "0-3\n");
             // CPU 3 shares its core with CPU 2, and magno is to have the core alone. The advice
             // therefore isolates 2-3 and leaves interrupts to 0-1.
             t.file("/sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "2-3\n");
             // A hexadecimal mask: f is CPUs 0 to 3. Without CPUs 2 and 3 the bits 0011 remain,
             // the 3 that the fix writes back.
             t.file("/sys/devices/virtual/workqueue/cpumask", "f\n");
             t.file("/sys/kernel/realtime", "1\n");
             t.file("/proc/sys/vm/compact_unevictable_allowed", "1\n");
         },
         {"WARN  no isolated CPU (isolcpus=)", "WARN  PREEMPT_RT kernel (/sys/kernel/realtime)",
          "WARN  vm.compact_unevictable_allowed = 1"},
         {"1. Keep a CPU core for magno alone",
          "      isolcpus=managed_irq,domain,2-3 rcu_nocbs=2-3 irqaffinity=0-1",
          "  and after each boot keep the kernel's unbound work off it:",
          "      echo 3 | sudo tee /sys/devices/virtual/workqueue/cpumask",
          "2. Keep the kernel from moving magno's locked memory:",
          "      sudo sysctl vm.compact_unevictable_allowed=0"},
         0},
        {"isolated CPUs on a kernel without nohz_full, the command line lacking the rest",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             t.remove("/sys/devices/system/cpu/nohz_full");
             // isolcpus=3 is already on the command line, so the fix names just the two parameters
             // missing from it, and not nohz_full, which this kernel lacks.
             t.file("/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 isolcpus=3\n");
         },
         {"OK    isolated CPUs: 3 (this kernel has no nohz_full)"},
         {"1. Keep the timer tick, RCU callbacks and interrupts off the isolated CPUs:",
          "      rcu_nocbs=3 irqaffinity=0-2"},
         0},
        {"every CPU busy",
         [](Tree &t, doctor_probe &p) {
             good_machine(t, p);
             t.file("/sys/devices/system/cpu/isolated", "\n");
             // Two CPUs are allowed and each gets a running task, so none is quiet. With isolation
             // emptied above, the choice falls back to the least disturbed, CPU 1, whose 50
             // interrupts are far fewer than CPU 0's 900.
             p.allowed = {0, 1};
             for (int cpu = 0; cpu < 2; cpu++) {
                 // The first three fields of a stat line: pid, name and state R, running.
                 std::string s = "77 (spin) R";
                 // Fills fields 4 to 38 with 35 zeros, so that the CPU number added below lands in
                 // field 39, where the kernel puts the CPU a task last ran on. One zero more or
                 // less would place the task on the wrong CPU.
                 for (int n = 4; n < 39; n++)
                     s += " 0";
                 t.file("/proc/" + std::to_string(77 + cpu) + "/task/" + std::to_string(77 + cpu) + "/stat",
                        s + " " + std::to_string(cpu) + " 0\n");
             }
         },
         {"WARN  magno would pin to CPU 1: no CPU is quiet; the least disturbed one"},
         {"1. Keep a CPU core for magno alone"},
         0},
    };
    for (const Case &c : cases) {
        // A new tree and probe for each row, so no file or field of one machine reaches the next.
        Tree t;
        doctor_probe p;
        c.setup(t, p);
        Outcome r = run(p);
        std::string all = joined(r.lines);
        for (const std::string &want : c.says) {
            bool found = false;
            // A match must start at the line's first character, so a wanted "OK" cannot be met by
            // the middle of another line. Lines nobody asked for are allowed.
            for (const std::string &l : r.lines)
                found |= l.compare(0, want.size(), want) == 0;
            EXPECT_TRUE(found) << c.name << ": no line " << want << "\n" << all;
        }
        // Kept from one wanted fix to the next and never moved back, which is what tests the
        // order. Lines in between are passed over: after "5. Free the port" the search goes on to
        // "sudo rmmod lp". Once one is missing, the index stands at the end and the later ones
        // fail as well.
        size_t at = 0;
        for (const std::string &want : c.fixes) {
            while (at < r.fixes.size() && r.fixes[at].compare(0, want.size(), want) != 0)
                at++;
            EXPECT_LT(at, r.fixes.size()) << c.name << ": fix " << want << " missing or out of order\n"
                                          << joined(r.fixes);
        }
        // An empty list is a demand, not a gap: the machine must get no advice at all.
        if (c.fixes.empty()) {
            EXPECT_TRUE(r.fixes.empty()) << c.name << "\n" << joined(r.fixes);
        }
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << all;
    }
}

TEST(DoctorChecks, OneCpuInEveryLineAndFix)
{
    /* the fair server, the governor, the pin and the isolation all name
     * the CPU magno takes (they named the moment's quietest and the last
     * one apart, 5 and 9, in one report) */
    Tree t;
    doctor_probe p;
    user_machine(t, p);
    t.file("/proc/sys/kernel/osrelease", "6.12.9-amd64\n");
    // Every CPU gets the same readable fair server. A report on the wrong one would then look just
    // as complete, and its number alone would give it away.
    for (int c = 0; c < 4; c++) {
        std::string dir = "/sys/kernel/debug/sched/fair_server/cpu" + std::to_string(c);
        t.file(dir + "/runtime", "50000000\n");
        t.file(dir + "/period", "1000000000\n");
    }
    Outcome r = run(p);
    std::string all = joined(r.lines) + joined(r.fixes);
    std::vector<std::string> named;
    // The places where a CPU is named: in words, in /sys paths and in the kernel parameters.
    // irqaffinity= is left out, because it lists the CPUs that magno does not take.
    for (const char *mark : {"CPU ", "/cpu", "domain,", "nohz_full=", "rcu_nocbs="}) {
        for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
            // The first test keeps at - 4 from going below the start of the text.
            if (at >= 4 && all.compare(at - 4, 4, "not ") == 0)
                continue; /* "not CPU 0", the reason */
            size_t from = at + std::string(mark).size(), to = from;
            while (to < all.size() && std::isdigit(static_cast<unsigned char>(all[to])))
                to++;
            // A mark without a number after it names no CPU, such as "CPU core" or the first
            // "/cpu" in /sys/devices/system/cpu/cpu3.
            if (to > from)
                named.push_back(all.substr(from, to - from));
        }
    }
    // Without this the loop below would pass when no mark was found, and the test would show
    // nothing.
    ASSERT_FALSE(named.empty());
    for (const std::string &n : named)
        EXPECT_EQ(n, "3") << all;
    /* and the same CPU when the moment differs: another tick of work on
     * one CPU, a few more interrupts on another */
    t.file("/proc/interrupts", "  CPU0 CPU1 CPU2 CPU3\n 1: 900 45 33 41 x\n");
    EXPECT_EQ(doctor_choose_cpu(p).chosen, 3);
}

TEST(DoctorChecks, NothingAdvisedThatCannotWork)
{
    // Like the table above, but each row also holds words that must not turn up in the fixes: a
    // command that cannot succeed on that machine.
    struct Case {
        const char *name;
        std::function<void(Tree &, doctor_probe &)> setup;
        std::string says;               /* the beginning of a line */
        std::vector<std::string> never; /* in no fix */
    } cases[] = {
        {"a kernel without modules or printer-port support",
         [](Tree &t, doctor_probe &p) {
             user_machine(t, p);
             // No /proc/modules means a kernel that cannot load modules, so no advice may mention
             // modprobe. With the port's folder gone as well, nothing is left that could bring a
             // port.
             t.remove("/proc/modules");
             t.remove("/proc/sys/dev/parport");
             t.remove("/dev");
             p.ioperm_err = ENOSYS;
         },
         "FAIL  no printer port: this kernel has no parallel-port support (no /sys/module/parport, no "
         "/proc/sys/dev/parport) and cannot load it (no /proc/modules: no loadable modules): magno cannot "
         "be used here",
         {"modprobe", "Reach the port", "/dev/parport"}},
        {"a port, but no ppdev and no modules",
         [](Tree &t, doctor_probe &p) {
             user_machine(t, p);
             t.remove("/proc/modules");
             t.remove("/dev");
         },
         "WARN  parport0: base 0x0378, no /dev/parport0 (this kernel has no ppdev and cannot load modules)",
         {"modprobe"}},
        {"modules, but no printer-port driver loaded",
         [](Tree &t, doctor_probe &p) {
             user_machine(t, p);
             // The list exists but lacks parport_pc: modules can be loaded, so the message is that
             // the driver is not loaded, not that the kernel has no support.
             t.file("/proc/modules", "e1000 1 0 - Live\n");
             t.remove("/proc/sys/dev/parport");
             t.remove("/dev");
         },
         "FAIL  no parallel port known to the kernel (/proc/sys/dev/parport absent: parport_pc is not "
         "loaded)",
         {"Reach the port"}},
    };
    for (const Case &c : cases) {
        Tree t;
        doctor_probe p;
        c.setup(t, p);
        Outcome r = run(p);
        bool found = false;
        for (const std::string &l : r.lines)
            found |= l.compare(0, c.says.size(), c.says) == 0;
        EXPECT_TRUE(found) << c.name << "\n" << joined(r.lines);
        for (const std::string &no : c.never)
            EXPECT_EQ(joined(r.fixes).find(no), std::string::npos) << c.name << ": " << no << "\n"
                                                                   << joined(r.fixes);
        // In each row ioperm is refused and there is no device file, so no way to a port is left
        // and the status is 1.
        EXPECT_EQ(r.status, 1) << c.name;
    }
}

TEST(DoctorChecks, AVirtualMachineIsToldToUsePasses)
{
    // The two signs of a virtual machine, alone and together: the processor's bit with its name,
    // and the Xen file. The row without the bit shows that the file is enough by itself, and the
    // last one that both are named.
    struct Case {
        bool bit;
        const char *name, *xen, *says;
    } cases[] = {
        {true, "KVMKVMKVM", nullptr, "WARN  a virtual machine (CPUID's hypervisor bit, KVMKVMKVM): "},
        {false, "", "xen\n", "WARN  a virtual machine (/sys/hypervisor/type: xen): "},
        {true, "", "xen\n", "WARN  a virtual machine (CPUID's hypervisor bit; /sys/hypervisor/type: xen): "},
    };
    for (const Case &c : cases) {
        Tree t;
        doctor_probe p;
        good_machine(t, p);
        p.hypervisor = c.bit;
        p.hypervisor_name = c.name;
        // A null pointer means that the file does not exist, which differs from an empty one.
        if (c.xen)
            t.file("/sys/hypervisor/type", c.xen);
        Outcome r = run(p);
        std::string all = joined(r.lines);
        EXPECT_NE(all.find(std::string(c.says) + "the host's scheduling holds the loop up"),
                  std::string::npos)
            << all;
        // Stops the test here when there is no fix, since the next line reads the first element.
        ASSERT_FALSE(r.fixes.empty());
        // rfind with position 0 can match at the start alone, so this asks that capturing with
        // passes is the very first fix, ahead of the others.
        EXPECT_EQ(r.fixes[0].rfind("1. Capture with passes", 0), 0u) << joined(r.fixes);
        EXPECT_NE(joined(r.fixes).find("      magno R -g3 tape.tap\n"), std::string::npos);
        EXPECT_EQ(r.status, 0) << "a warning: a capture with passes still succeeds";
    }
    /* a machine of its own says nothing of it */
    Tree t;
    doctor_probe p;
    good_machine(t, p);
    Outcome r = run(p);
    EXPECT_EQ(joined(r.lines).find("virtual machine"), std::string::npos);
    EXPECT_TRUE(r.fixes.empty()) << joined(r.fixes);
}

TEST(DoctorChecks, CpuListsAsTheKernelWritesThem)
{
    EXPECT_EQ(doctor_cpu_list({}), "");
    EXPECT_EQ(doctor_cpu_list({3}), "3");
    // Neighbours are joined into a range even when there are two of them, 7-8, while 5 stands
    // alone. The isolcpus and irqaffinity advice above has lists of this form.
    EXPECT_EQ(doctor_cpu_list({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
}

} // namespace
