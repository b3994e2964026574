/*
 * Checks how the scheduling code picks real-time or normal scheduling and what it tells the user.
 * The parsing functions get text directly. For the decision, a fixture writes a small /proc and
 * /sys under a temporary directory, linux_sched_read_facts gathers facts from that root, the test
 * sets the CPU count and the user's wish, and linux_sched_decide turns the facts into a plan.
 * Warning texts are made from facts filled in by hand. The last test works on the real machine and
 * narrows its own CPU mask for a moment, so it must put the mask back.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "platform.h"
#include "linux_cpu.h"
#include "linux_sched.h"

namespace
{

// Bits of one warning mask. The tables below join them with |, and the decision test compares the
// whole mask, so an extra bit fails a case just as a missing one does.
const int THR = LINUX_WARN_THROTTLED;
const int NRT = LINUX_WARN_NO_REALTIME;
const int FAIR = LINUX_WARN_FAIR_SERVER;
const int CGT = LINUX_WARN_CG_THROTTLED;

// Both arguments are raw file text in microseconds. 950000 against 1000000 throttles, the same
// runtime against 500000 does not. An unreadable period counts as 1000000, which is why 950000
// alone still throttles. Of the negative values here only -1 switches throttling off, and a
// runtime that does not parse counts as throttled.
TEST(GateDecision, ThrottledOnlyWhenTheRuntimeIsBelowThePeriod)
{
    struct Case {
        const char *runtime, *period; /* nullptr: file absent */
        bool throttled;
        const char *why;
    } cases[] = {
        {"-1\n", "1000000\n", false, "throttling off"},
        {"-1", nullptr, false, "without a line end, period unreadable"},
        {"950000\n", "1000000\n", true, "the kernel's default"},
        {"950000\n", nullptr, true, "period unreadable: the default second"},
        {"1000000\n", "1000000\n", false, "a runtime as long as the period never throttles"},
        {"1200000\n", "1000000\n", false, "longer than the period"},
        {"950000\n", "500000\n", false, "a shorter period"},
        {"0\n", "1000000\n", true, "no real-time time at all"},
        {nullptr, "1000000\n", true, "unreadable: assume throttling"},
        {"", "1000000\n", true, "empty file"},
        {"-10\n", "1000000\n", true, "not the value that switches it off"},
        {"-1x\n", "1000000\n", true, "trailing garbage"},
        {"950000\n", "x\n", true, "a period that is no number: the default second"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(linux_rt_throttled(c.runtime, c.period), c.throttled) << c.why;
}

// Major and minor are compared as numbers and in that order: 7.3 passes although 3 is below 12,
// and 4.19 fails although 19 is above it. Text after the minor number does not matter, and a
// release without a minor number counts as too old.
TEST(GateDecision, FairServerFromLinux612)
{
    struct Case {
        const char *release;
        bool fair;
    } cases[] = {{"6.11.11-amd64", false},
                 {"6.12.0", true},
                 {"6.18.44-fc-v5701", true},
                 {"7.3.1", true},
                 {"5.15.0-91-generic", false},
                 {"4.19", false},
                 {"", false},
                 {"6", false},
                 {nullptr, false}};
    for (const Case &c : cases)
        EXPECT_EQ(linux_kernel_fair_server(c.release), c.fair) << (c.release ? c.release : "(null)");
    // No wish at all and a word in the wrong case both fall back to the rule, so a mistyped
    // setting does not force a policy.
    EXPECT_EQ(linux_sched_wanted(nullptr), LINUX_WANT_RULE);
    EXPECT_EQ(linux_sched_wanted("fifo"), LINUX_WANT_FIFO);
    EXPECT_EQ(linux_sched_wanted("normal"), LINUX_WANT_NORMAL);
    EXPECT_EQ(linux_sched_wanted("FIFO"), LINUX_WANT_RULE) << "only the two words";
}

/* A copy of the kernel's scheduling files for one process, written by the
 * test: nullptr leaves a file out. */
struct SchedTree {
    // Goes into its file as it stands, so it brings its own line end. cap_eff, rtprio and memlock
    // are bare values which tree() sets into the lines of a larger file.
    const char *rt_runtime;
    const char *cap_eff;
    // The limits file is written only if both this and memlock are given; one of them alone leaves
    // the whole file out.
    const char *rtprio;  /* soft limit of "Max realtime priority" */
    const char *memlock; /* soft limit of "Max locked memory" */
    const char *autogroup;
    // From here on members default to absent, so a case may end its braces early; to reach a later
    // member it has to fill the ones before with nullptr.
    const char *release = nullptr;      /* /proc/sys/kernel/osrelease */
    const char *cg_runtime = nullptr;   /* the cgroup's cpu.rt_runtime_us (group "cpu/box") */
    const char *fair_runtime = nullptr; /* debugfs fair server of CPU 3, runtime in ns */
    const char *lockdown = nullptr;     /* /sys/kernel/security/lockdown */
    const char *realtime = nullptr;     /* /sys/kernel/realtime */
};

class SchedFiles : public ::testing::Test
{
  protected:
    testkit::TempDir tmp;
    // Initialised from tmp, so it must stay declared after it: members are constructed in order of
    // declaration.
    const std::string root = tmp.path();
    // ASSERT_TRUE needs a function returning void, which tree() is not. A failure here leaves
    // put() alone: it is recorded, but tree() goes on with its next file.
    void put(const std::string &rel, const std::string &text) { ASSERT_TRUE(tmp.put(rel, text)) << rel; }
    // Replaces the tree of the previous call under the same root and returns that root, so the
    // facts of one case must be read before the next call.
    std::string tree(const SchedTree &t)
    {
        // Without this, a file from an earlier case would survive into one that leaves it out, and
        // "nothing readable" would find plenty to read.
        tmp.remove("/proc");
        tmp.remove("/sys");
        if (t.rt_runtime)
            put("/proc/sys/kernel/sched_rt_runtime_us", t.rt_runtime);
        // Written whatever the case says, so a runtime of 950000 is below it and one of 1000000 is
        // not.
        put("/proc/sys/kernel/sched_rt_period_us", "1000000\n");
        if (t.release)
            put("/proc/sys/kernel/osrelease", t.release);
        if (t.cg_runtime) {
            // The group's path has to come from the line that lists the cpu controller. The
            // devices line before it and the 0:: line after it are there to be passed over.
            put("/proc/self/cgroup", "5:devices:/box\n4:cpu,cpuacct:/box\n0::/\n");
            // The directory carries the controller list as the cgroup line spells it,
            // "cpu,cpuacct", followed by the group's path.
            put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_runtime_us", t.cg_runtime);
            put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_period_us", "1000000\n");
        }
        if (t.fair_runtime) {
            // The folder number matches the CPU 3 that the tests ask for. Unlike the real-time
            // limits, these two files are in nanoseconds, so the period below is one second.
            put("/sys/kernel/debug/sched/fair_server/cpu3/runtime", t.fair_runtime);
            put("/sys/kernel/debug/sched/fair_server/cpu3/period", "1000000000\n");
        }
        if (t.lockdown)
            put("/sys/kernel/security/lockdown", t.lockdown);
        if (t.realtime)
            put("/sys/kernel/realtime", t.realtime);
        // CapEff stands between an empty CapInh and a full CapBnd, so reading a neighbouring line
        // would turn root into a plain user or the other way round.
        if (t.cap_eff)
            put("/proc/self/status", std::string("Name:\tmagno\nCapInh:\t0000000000000000\nCapEff:\t") +
                                         t.cap_eff + "\nCapBnd:\t000001ffffffffff\n");
        // Soft and hard limit get the same value, so a case gives one number for each. memlock may
        // also be the word "unlimited".
        if (t.rtprio && t.memlock)
            put("/proc/self/limits",
                std::string("Limit                     Soft Limit           Hard Limit           "
                            "Units     \nMax locked memory         ") +
                    t.memlock + "              " + t.memlock +
                    "              bytes     \nMax realtime priority     " + t.rtprio +
                    "                    " + t.rtprio + "                    \n");
        if (t.autogroup)
            put("/proc/self/autogroup", t.autogroup);
        return root;
    }
};

// Real-time needs more than one CPU, permission (the capability or an rtprio limit above 0) and no
// throttling, which fifo overrides. The priority is capped at 49: a limit of 95 gives 49, one of
// 20 gives 20. Locking future memory needs CAP_IPC_LOCK or an unlimited memlock; 8388608 is not
// enough for a plain user. The autogroup's nice is used only when scheduling stays normal and the
// autogroup file exists.
TEST_F(SchedFiles, DecisionsFromTheKernelsFiles)
{
    // Bit 23 (CAP_SYS_NICE) and bit 14 (CAP_IPC_LOCK) are set, while bit 24 right above is clear,
    // so a shift wrong by one would lose the permission.
    const char *ROOT_CAPS = "000001fffeffffff"; /* CAP_SYS_NICE and CAP_IPC_LOCK among them */
    const char *NO_CAPS = "0000000000000000";
    const char *GROUP = "/autogroup-4 nice 0\n";
    struct Case {
        const char *why;
        SchedTree t;
        // This and want are not part of the tree; the loop puts them into the facts after reading.
        int cpus;
        int want;
        linux_sched sched;
        int priority;
        bool lock_future, autogroup_nice;
        int warn;
    } cases[] = {
        {"root, throttling off: real-time below the kernel's threaded handlers",
         {"-1\n", ROOT_CAPS, "0", "8388608", GROUP},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"root on a one-CPU machine: never real-time",
         {"-1\n", ROOT_CAPS, "0", "8388608", GROUP},
         1,
         LINUX_WANT_RULE,
         LINUX_SCHED_NORMAL,
         0,
         true,
         true,
         LINUX_WARN_ONE_CPU},
        {"a user with the usual limits, throttling on, under autogroups",
         {"950000\n", NO_CAPS, "0", "8388608", GROUP},
         8,
         LINUX_WANT_RULE,
         LINUX_SCHED_NORMAL,
         0,
         false,
         true,
         THR | NRT},
        {"a user with raised limits (the lp group's limits file)",
         {"-1\n", NO_CAPS, "95", "unlimited", GROUP},
         2,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"a user whose rtprio limit is below the cap",
         {"-1\n", NO_CAPS, "20", "unlimited", nullptr},
         2,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         20,
         true,
         false,
         0},
        {"no autogroups: the process's own nice only",
         {"950000\n", ROOT_CAPS, "0", "8388608", nullptr},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_NORMAL,
         0,
         true,
         false,
         THR},
        {"a runtime as long as its period does not throttle",
         {"1000000\n", ROOT_CAPS, "0", "8388608", GROUP},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"the cgroup's own limit throttles, even with the global one off",
         {"-1\n", ROOT_CAPS, "0", "8388608", nullptr, nullptr, "950000\n"},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_NORMAL,
         0,
         true,
         false,
         CGT},
        {"a cgroup with a runtime as long as its period",
         {"-1\n", ROOT_CAPS, "0", "8388608", nullptr, nullptr, "1000000\n"},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"from 6.12 the global limit only bounds admission: real-time, and the fair server said",
         {"950000\n", ROOT_CAPS, "0", "8388608", GROUP, "6.18.44\n"},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         FAIR},
        {"before 6.12 the same limit throttles",
         {"950000\n", ROOT_CAPS, "0", "8388608", nullptr, "6.11.0\n"},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_NORMAL,
         0,
         true,
         false,
         THR},
        {"the fair server of the loop's CPU set to 0: nothing to say",
         {"950000\n", ROOT_CAPS, "0", "8388608", nullptr, "6.12.1\n", nullptr, "0\n"},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"the fair server hidden by lockdown: assumed on",
         {"950000\n", ROOT_CAPS, "0", "8388608", nullptr, "6.12.1\n", nullptr, nullptr, "none [integrity]\n"},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         FAIR},
        {"MAGNO_SCHED=normal: normal scheduling, nothing to warn of",
         {"-1\n", ROOT_CAPS, "0", "8388608", GROUP},
         4,
         LINUX_WANT_NORMAL,
         LINUX_SCHED_NORMAL,
         0,
         true,
         true,
         0},
        {"MAGNO_SCHED=fifo in spite of throttling: real-time, the throttling still said",
         {"950000\n", ROOT_CAPS, "0", "8388608", nullptr},
         4,
         LINUX_WANT_FIFO,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         THR},
        {"MAGNO_SCHED=fifo without permission stays normal",
         {"-1\n", NO_CAPS, "0", "8388608", nullptr},
         4,
         LINUX_WANT_FIFO,
         LINUX_SCHED_NORMAL,
         0,
         false,
         false,
         NRT},
        {"MAGNO_SCHED=fifo on one CPU stays normal",
         {"-1\n", ROOT_CAPS, "0", "8388608", nullptr},
         1,
         LINUX_WANT_FIFO,
         LINUX_SCHED_NORMAL,
         0,
         true,
         false,
         LINUX_WARN_ONE_CPU},
        {"nothing readable",
         {nullptr, nullptr, nullptr, nullptr, nullptr},
         4,
         LINUX_WANT_RULE,
         LINUX_SCHED_NORMAL,
         0,
         false,
         false,
         THR | NRT},
    };
    for (const Case &c : cases) {
        // The 3 is the CPU whose fair server is looked up, the one tree() writes a folder for.
        linux_sched_facts f = linux_sched_read_facts(tree(c.t), 3);
        // Set between reading and deciding, so that the case and not the machine running the test
        // fixes the CPU count and the wish.
        f.cpus = c.cpus;
        f.want = c.want;
        linux_sched_plan p = linux_sched_decide(f);
        EXPECT_EQ(p.sched, c.sched) << c.why;
        EXPECT_EQ(p.priority, c.priority) << c.why;
        EXPECT_EQ(p.lock_future, c.lock_future) << c.why;
        EXPECT_EQ(p.autogroup_nice, c.autogroup_nice) << c.why;
        EXPECT_EQ(p.warn, c.warn) << c.why;
    }
}

// Looks at the facts before a decision is made from them: the same plan can come from several fair
// server states, so the table above cannot tell these apart.
TEST_F(SchedFiles, FairServerAndKernelFlavourRead)
{
    linux_sched_facts f = linux_sched_read_facts(
        tree({"950000\n", nullptr, nullptr, nullptr, nullptr, "6.12.9\n", nullptr, "50000000\n"}), 3);
    EXPECT_TRUE(f.fair_server);
    EXPECT_EQ(f.fair_state, LINUX_FAIR_READ);
    EXPECT_EQ(f.fair_runtime_ns, 50000000);
    EXPECT_EQ(f.fair_period_ns, 1000000000);
    EXPECT_FALSE(f.preempt_rt);

    // No fair server folder this time, so the reason has to come from the lockdown file. The
    // active mode is the word in brackets; "none" stands there as well but is not in force.
    f = linux_sched_read_facts(tree({"950000\n", nullptr, nullptr, nullptr, nullptr, "6.12.9\n", nullptr,
                                     nullptr, "none integrity [confidentiality]\n", "1\n"}),
                               3);
    EXPECT_EQ(f.fair_state, LINUX_FAIR_LOCKDOWN);
    EXPECT_TRUE(f.preempt_rt);
    f = linux_sched_read_facts(tree({"950000\n", nullptr, nullptr, nullptr, nullptr, "6.12.9\n", nullptr,
                                     nullptr, "[none] integrity\n"}),
                               3);
    EXPECT_EQ(f.fair_state, LINUX_FAIR_NO_DEBUGFS) << "not locked down: debugfs missing";
    // The tree holds only cpu3 while CPU 7 is asked for. Taking the 0 found there would report a
    // fair server that is switched off.
    f = linux_sched_read_facts(
        tree({"950000\n", nullptr, nullptr, nullptr, nullptr, "6.12.9\n", nullptr, "0\n"}), 7);
    EXPECT_EQ(f.fair_state, LINUX_FAIR_NO_DEBUGFS) << "another CPU's folder is not this one's";
}

// Each mask is turned into text that must contain the strings in says and none of those in
// not_says, so a remedy cannot turn up under the wrong failure.
TEST(GateWarning, NamesEachFailureAndItsRemedy)
{
    linux_sched_facts f;
    f.has_rt_runtime = f.has_rt_period = true;
    // Kept with its line end, as read from the file. The text must drop it: the table expects
    // "950000 / 1000000)", and the loop refuses a line break.
    f.rt_runtime = "950000\n";
    f.rt_period = "1000000\n";
    struct Case {
        int warn;
        std::vector<const char *> says, not_says;
    } cases[] = {
        {0, {}, {"警告"}},
        {THR,
         {"通常のスケジューリング", "sched_rt_runtime_us = 950000 / 1000000)", "=-1", "元に戻して",
          "isolcpus"},
         {"CAP_SYS_NICE"}},
        {NRT, {"CAP_SYS_NICE"}, {"sched_rt_runtime_us"}},
        {THR | NRT, {"sched_rt_runtime_us", "CAP_SYS_NICE"}, {}},
        {LINUX_WARN_ONE_CPU, {"通常のスケジューリング", "CPU が1つ"}, {"sched_rt_runtime_us", "isolcpus"}},
        {LINUX_WARN_NO_LOCK, {"警告:", "mlockall", "ulimit -l"}, {"通常のスケジューリング"}},
        {LINUX_WARN_NO_PIN, {"警告:", "taskset"}, {"通常のスケジューリング", "mlockall"}},
        {FAIR,
         {"警告: CPU 5 で", "fair server", "950 ms 後", "50 ms 動かし", "CPU 5 には"},
         {"通常のスケジューリング"}},
        {THR | LINUX_WARN_NO_LOCK | LINUX_WARN_NO_PIN, {"sched_rt_runtime_us", "mlockall", "taskset"}, {}},
    };
    for (const Case &c : cases) {
        // The 5 is the CPU the text has to name. No fair server values have been read yet, so the
        // FAIR case shows the defaults: 50 ms out of 1000 ms, hence a start after 950 ms.
        std::string w = linux_sched_warning(c.warn, f, 5);
        for (const char *s : c.says)
            EXPECT_NE(w.find(s), std::string::npos) << c.warn << " lacks " << s << ": " << w;
        for (const char *s : c.not_says)
            EXPECT_EQ(w.find(s), std::string::npos) << c.warn << " has " << s << ": " << w;
        EXPECT_EQ(w.find('\n'), std::string::npos) << "one line";
    }
    // rt_runtime still holds its text; the flag alone has to make the message say that the value
    // is unreadable.
    f.has_rt_runtime = false;
    EXPECT_NE(linux_sched_warning(THR, f, 5).find("= 読めません)"), std::string::npos);
    /* the fair server's own values where debugfs showed them */
    f.fair_state = LINUX_FAIR_READ;
    // 20 ms in a period of 500 ms: the server steps in after 500 - 20 = 480 ms, which shows that
    // the values read replace the defaults.
    f.fair_runtime_ns = 20000000;
    f.fair_period_ns = 500000000;
    std::string w = linux_sched_warning(FAIR, f, 2);
    EXPECT_NE(w.find("480 ms 後にそれを 20 ms"), std::string::npos) << w;
    /* real-time asked for in spite of the limit: it says that it runs real-time */
    f.want = LINUX_WANT_FIFO;
    // Same warning bit as in the table, but with the fifo wish in the facts the sentence must no
    // longer claim normal scheduling.
    w = linux_sched_warning(THR, f, 2);
    EXPECT_EQ(w.find("通常のスケジューリング"), std::string::npos) << w;
    EXPECT_NE(w.find("リアルタイムスケジューリングで動きます"), std::string::npos) << w;

    EXPECT_EQ(linux_tsc_warning(true), "");
    std::string tsc = linux_tsc_warning(false);
    EXPECT_NE(tsc.find("performance"), std::string::npos) << tsc;
    EXPECT_NE(tsc.find("invariant TSC"), std::string::npos) << tsc;
}

// The value is the signed number after "nice", not the group's number before it, and the line end
// may be missing. Empty text gives 0, which a caller cannot tell from a real nice of 0.
TEST(Autogroup, NiceReadFromItsLine)
{
    struct Case {
        const char *text;
        int nice;
    } cases[] = {{"/autogroup-4 nice 0\n", 0},
                 {"/autogroup-123 nice -20\n", -20},
                 {"/autogroup-7 nice 19", 19},
                 {"", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(linux_autogroup_nice(c.text), c.nice) << c.text;
}

} // namespace

namespace
{

TEST(GateMachine, OneAllowedCpuOfManyIsNoMachineOfOne)
{
    /* taskset -c N leaves a machine of many CPUs: the count the one-CPU
     * rule reads stays the machine's (a mask of one CPU took real-time
     * away, MAGNO_SCHED=fifo included, saying the machine had one CPU) */
    const int machine = linux_machine_cpus();
    EXPECT_EQ(machine, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    cpu_set_t old;
    // The old mask has to be in hand before it is changed, so a failure ends the test here.
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU this thread is running on is one it may use; a fixed number such as 0 could lie
    // outside the allowed set and be refused.
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Shows that the narrowing took effect; otherwise the unchanged machine count on the next line
    // would prove nothing.
    EXPECT_EQ(linux_cpu_allowed().size(), 1u);
    EXPECT_EQ(linux_machine_cpus(), machine);
    // The checks since the change are EXPECTs, which do not return, so this line is reached even
    // if they fail and later tests in the process keep their CPUs.
    sched_setaffinity(0, sizeof old, &old);
    /* and where the machine has several, real-time is taken by the rule
     * and by MAGNO_SCHED=fifo alike */
    linux_sched_facts f;
    f.has_rt_runtime = true;
    // With -1 throttling is off whatever the period, so no period is filled in.
    f.rt_runtime = "-1\n";
    // The capability alone is the permission here; no rtprio limit is set.
    f.caps = uint64_t(1) << LINUX_CAP_SYS_NICE;
    f.cpus = machine;
    for (int want : {LINUX_WANT_RULE, LINUX_WANT_FIFO}) {
        f.want = want;
        // On a machine that really has one CPU both wishes must end in normal scheduling, so the
        // expected value follows the count.
        EXPECT_EQ(linux_sched_decide(f).sched, machine > 1 ? LINUX_SCHED_REALTIME : LINUX_SCHED_NORMAL)
            << want;
    }
}

} // namespace
