/*
 * Checks when real-time scheduling may be used and what the user is told when it may not.
 * linux_gate_decide gets the throttling text and a permission flag directly, while the SchedFiles
 * fixture writes a small /proc tree that linux_sched_read_facts reads and linux_sched_decide turns
 * into a fuller plan with priority, memory locking and autogroup nice. Both plans carry their
 * warnings as a bit mask. linux_gate_warning turns such a mask into one line of text, and the
 * wording tests look in it for the remedies.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "linux_internal.h"

namespace
{

const int THR = LINUX_WARN_THROTTLED;
const int NRT = LINUX_WARN_NO_REALTIME;

// Real-time needs both the permission and a file that holds exactly -1, with or without its line
// end. Anything else counts as throttled: -10 begins with the same characters and would pass a
// comparison of the prefix alone.
TEST(GateDecision, RealtimeOnlyWithoutThrottlingAndWithPermission)
{
    struct Case {
        const char *rt_runtime; /* nullptr: file absent */
        bool permitted;
        linux_sched sched;
        int warn;
        const char *why;
    } cases[] = {
        {"-1\n", true, LINUX_SCHED_REALTIME, 0, "throttling off, root"},
        {"-1\n", false, LINUX_SCHED_NORMAL, NRT, "throttling off, no permission"},
        {"950000\n", true, LINUX_SCHED_NORMAL, THR, "the kernel's default"},
        {"950000\n", false, LINUX_SCHED_NORMAL, THR | NRT, "both reasons in the one warning"},
        {"0\n", true, LINUX_SCHED_NORMAL, THR, "no real-time time at all"},
        {"1000000\n", true, LINUX_SCHED_NORMAL, THR, "a limit, however large"},
        {nullptr, true, LINUX_SCHED_NORMAL, THR, "unreadable: assume throttling"},
        {"", true, LINUX_SCHED_NORMAL, THR, "empty file"},
        {"-10\n", true, LINUX_SCHED_NORMAL, THR, "not the value that switches it off"},
        {"-1x\n", true, LINUX_SCHED_NORMAL, THR, "trailing garbage"},
        {"-1", true, LINUX_SCHED_REALTIME, 0, "without a line end"},
    };
    for (const Case &c : cases) {
        linux_gate_plan p = linux_gate_decide(c.rt_runtime, c.permitted);
        EXPECT_EQ(p.sched, c.sched) << c.why;
        EXPECT_EQ(p.warn, c.warn) << c.why;
    }
}

TEST(GateWarning, SaysWhatTheUserCanDo)
{
    EXPECT_EQ(linux_gate_warning(0, "-1\n"), "");

    // The expected text has the bracket straight after 950000, so the line end that follows the
    // number in the file must be gone. Left in, it would also split the warning, which has to stay
    // on one line.
    std::string thr = linux_gate_warning(THR, "950000\n");
    EXPECT_NE(thr.find("sched_rt_runtime_us = 950000)"), std::string::npos) << thr;
    EXPECT_NE(thr.find("-1"), std::string::npos) << thr;
    EXPECT_NE(thr.find("isol"), std::string::npos) << thr;
    EXPECT_EQ(thr.find("CAP_SYS_NICE"), std::string::npos) << thr;
    EXPECT_EQ(thr.find('\n'), std::string::npos) << "one line";

    std::string nrt = linux_gate_warning(NRT, "-1\n");
    EXPECT_NE(nrt.find("CAP_SYS_NICE"), std::string::npos) << nrt;
    EXPECT_EQ(nrt.find("sched_rt_runtime_us"), std::string::npos) << nrt;

    EXPECT_NE(linux_gate_warning(THR, nullptr).find("= 読めません)"), std::string::npos);
}

/* A copy of the kernel's scheduling files for one process, written by the
 * test: nullptr leaves a file out. */
struct SchedTree {
    // This string and autogroup are whole file contents, line end included; the other three are
    // single values that tree() sets into lines of status and limits.
    const char *rt_runtime;
    const char *cap_eff;
    const char *rtprio;  /* soft limit of "Max realtime priority" */
    const char *memlock; /* soft limit of "Max locked memory" */
    const char *autogroup;
};

class SchedFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/magno_sched_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    void put(const std::string &rel, const std::string &text)
    {
        std::string path = root + rel;
        std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string tree(const SchedTree &t)
    {
        // The rows of a test share root, so the previous row's files are removed first. Otherwise
        // the last row, all null, would read those of the rows before it and not test unreadable
        // files.
        std::system(("rm -rf '" + root + "/proc'").c_str());
        if (t.rt_runtime)
            put("/proc/sys/kernel/sched_rt_runtime_us", t.rt_runtime);
        if (t.cap_eff)
            put("/proc/self/status", std::string("Name:\tmagno\nCapInh:\t0000000000000000\nCapEff:\t") +
                                         t.cap_eff + "\nCapBnd:\t000001ffffffffff\n");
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
    std::string root;
};

TEST_F(SchedFiles, DecisionsFromTheKernelsFiles)
{
    const char *ROOT_CAPS = "000001fffeffffff"; /* CAP_SYS_NICE and CAP_IPC_LOCK among them */
    const char *NO_CAPS = "0000000000000000";
    const char *GROUP = "/autogroup-4 nice 0\n";
    struct Case {
        const char *why;
        SchedTree t;
        int cpus;
        linux_sched sched;
        // Without capabilities this is the smaller of 49 and the rtprio limit: 95 gives 49, 20
        // gives 20. With root's capabilities a limit of 0 still gives 49. Normal scheduling goes
        // with 0.
        int priority;
        // lock_future needs the capability or an unlimited memlock, so 8388608 without
        // capabilities gives false. autogroup_nice is true only where scheduling is normal and the
        // autogroup file exists.
        bool lock_future, autogroup_nice;
        int warn;
    } cases[] = {
        {"root, throttling off: real-time below the kernel's threaded handlers",
         {"-1\n", ROOT_CAPS, "0", "8388608", GROUP},
         4,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"root on a one-CPU machine: never real-time",
         {"-1\n", ROOT_CAPS, "0", "8388608", GROUP},
         1,
         LINUX_SCHED_NORMAL,
         0,
         true,
         true,
         LINUX_WARN_ONE_CPU},
        {"a user with the usual limits, throttling on, under autogroups",
         {"950000\n", NO_CAPS, "0", "8388608", GROUP},
         8,
         LINUX_SCHED_NORMAL,
         0,
         false,
         true,
         THR | NRT},
        {"a user with raised limits (the lp group's limits file)",
         {"-1\n", NO_CAPS, "95", "unlimited", GROUP},
         2,
         LINUX_SCHED_REALTIME,
         49,
         true,
         false,
         0},
        {"a user whose rtprio limit is below the cap",
         {"-1\n", NO_CAPS, "20", "unlimited", nullptr},
         2,
         LINUX_SCHED_REALTIME,
         20,
         true,
         false,
         0},
        {"no autogroups: the process's own nice only",
         {"950000\n", ROOT_CAPS, "0", "8388608", nullptr},
         4,
         LINUX_SCHED_NORMAL,
         0,
         true,
         false,
         THR},
        {"nothing readable",
         {nullptr, nullptr, nullptr, nullptr, nullptr},
         4,
         LINUX_SCHED_NORMAL,
         0,
         false,
         false,
         THR | NRT},
    };
    for (const Case &c : cases) {
        linux_sched_facts f = linux_sched_read_facts(tree(c.t));
        // The tree holds no CPU count, so the row supplies one after the read; this lets the
        // one-CPU rule be tested on a machine with many.
        f.cpus = c.cpus;
        linux_sched_plan p = linux_sched_decide(f);
        EXPECT_EQ(p.sched, c.sched) << c.why;
        EXPECT_EQ(p.priority, c.priority) << c.why;
        EXPECT_EQ(p.lock_future, c.lock_future) << c.why;
        EXPECT_EQ(p.autogroup_nice, c.autogroup_nice) << c.why;
        EXPECT_EQ(p.warn, c.warn) << c.why;
    }
}

TEST(GateWarning, NamesEachFailureAndItsRemedy)
{
    struct Case {
        int warn;
        // The second list matters as much as the first: with one CPU real-time is refused even
        // when throttling is off, so the warning must not suggest changing sched_rt_runtime_us,
        // although 950000 is passed in.
        std::vector<const char *> says, not_says;
    } cases[] = {
        {LINUX_WARN_ONE_CPU, {"通常のスケジューリング", "CPU が1つ"}, {"sched_rt_runtime_us", "isolcpus"}},
        {LINUX_WARN_NO_LOCK, {"警告:", "mlockall", "ulimit -l"}, {"通常のスケジューリング"}},
        {LINUX_WARN_NO_PIN, {"警告:", "taskset"}, {"通常のスケジューリング", "mlockall"}},
        {THR | LINUX_WARN_NO_LOCK | LINUX_WARN_NO_PIN, {"sched_rt_runtime_us", "mlockall", "taskset"}, {}},
    };
    for (const Case &c : cases) {
        std::string w = linux_gate_warning(c.warn, "950000\n");
        for (const char *s : c.says)
            EXPECT_NE(w.find(s), std::string::npos) << c.warn << " lacks " << s << ": " << w;
        for (const char *s : c.not_says)
            EXPECT_EQ(w.find(s), std::string::npos) << c.warn << " has " << s << ": " << w;
        EXPECT_EQ(w.find('\n'), std::string::npos) << "one line";
    }
    EXPECT_EQ(linux_tsc_warning(true), "");
    std::string tsc = linux_tsc_warning(false);
    EXPECT_NE(tsc.find("performance"), std::string::npos) << tsc;
    EXPECT_NE(tsc.find("invariant TSC"), std::string::npos) << tsc;
}

TEST(Autogroup, NiceReadFromItsLine)
{
    // The number wanted is the signed one after the word nice, not the group's own: autogroup-123
    // with nice -20 gives -20. Empty text gives 0, the same result as a group whose nice is 0.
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
