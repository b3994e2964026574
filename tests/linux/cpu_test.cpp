/*
 * Checks the choice of one CPU to run on, from the kernel's text to the final number. Table tests
 * hand made-up facts straight to linux_cpu_choose, and parser tests use text in the kernel's
 * formats, with gaps for offline CPUs. The FakeTree fixture writes files under a temporary root,
 * from which linux_cpu_read_facts fills the same structure the chooser takes. Counts per CPU are
 * indexed by CPU number, while the allowed and isolated sets are lists of numbers. The last test
 * asks the real machine.
 */
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "platform.h"
#include "linux_cpu.h"

namespace
{

// The rows fix an order: an idle isolated CPU, then the highest quiet one other than CPU 0, then
// the least bad. Small interrupt differences must not count: with 900, 50, 40, 60 the answer is
// CPU 3 and not CPU 2 with its 40, while 600 on CPU 3 moves the choice to 2.
TEST(CpuChoice, QuietestAllowedCpu)
{
    using V = std::vector<int>;
    using U = std::vector<uint64_t>;
    using S = std::vector<std::vector<int>>;
    /* a 4-thread machine of two cores: {0,2} and {1,3} */
    const S ht = {{0, 2}, {1, 3}, {0, 2}, {1, 3}};
    struct Case {
        // Filled by position, and vectors left off are empty. One may also be shorter than the CPU
        // count: V{0, 1} marks CPU 1 as busy and says nothing of 2 and 3. Together with the
        // sibling table that rules out both 1 and 3, and 2 is preferred to 0.
        linux_cpu_facts f;
        int cpu, reason;
        const char *why;
    } cases[] = {
        {{{}, {}, {}, {}, {}}, -1, LINUX_CPU_UNKNOWN, "no mask known"},
        {{{0}, {}, {}, {}, {}}, 0, LINUX_CPU_ONLY, "taskset to CPU 0 is kept"},
        {{{2}, {3}, {}, {0, 0, 5}, {}}, 2, LINUX_CPU_ONLY, "a single allowed CPU, even busy"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, {}, {}}, 3, LINUX_CPU_QUIET, "the highest quiet CPU"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 600}, {}, {}},
         2,
         LINUX_CPU_QUIET,
         "one taking device interrupts avoided"},
        {{{0, 1, 2, 3}, {}, U{10, 50, 40, 60}, {}, {}}, 3, LINUX_CPU_QUIET, "CPU 0 avoided though quietest"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, V{0, 0, 0, 1}, {}},
         2,
         LINUX_CPU_QUIET,
         "runnable work avoided"},
        {{{0, 1, 2, 3}, {3}, U{900, 50, 40, 60}, {}, {}}, 3, LINUX_CPU_ISOLATED, "isolated beats quiet"},
        {{{0, 1, 2}, {3}, U{900, 50, 40, 60}, {}, {}}, 2, LINUX_CPU_QUIET, "isolated CPU not allowed"},
        {{{0, 1, 2, 3}, {2, 3}, U{900, 50, 40, 60}, V{0, 0, 0, 1}, {}},
         2,
         LINUX_CPU_ISOLATED,
         "busy isolated CPU avoided"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, V{0, 1}, ht},
         2,
         LINUX_CPU_QUIET,
         "the other core busy: CPU 0's sibling"},
        {{{0, 1, 2, 3}, {}, U{900, 60, 40, 50}, V{0, 0, 0, 0}, ht},
         3,
         LINUX_CPU_QUIET,
         "a core without CPU 0 before CPU 0's sibling, even with more interrupts"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, V{0, 0, 0, 1}, ht},
         2,
         LINUX_CPU_QUIET,
         "sibling of a busy thread avoided"},
        {{{0, 1}, {}, U{900, 50}, V{1, 1}, {}}, 1, LINUX_CPU_LEAST_BAD, "everything busy: least bad"},
        {{{0, 1}, {}, U{900, 50}, V{0, 1}, {}}, 0, LINUX_CPU_LEAST_BAD, "idle CPU 0 beats a busy CPU"},
        {{{0, 5, 7}, {}, {}, {}, {}}, 7, LINUX_CPU_QUIET, "nothing known: the highest CPU"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, {}, {}, V{0, 0, 0, 1}},
         2,
         LINUX_CPU_QUIET,
         "a CPU another process pinned itself to is taken, even while it sleeps"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, V{1, 1, 1, 1}, {}, V{0, 0, 0, 1}, {}, V{100, 100, 100, 100}},
         2,
         LINUX_CPU_LEAST_BAD,
         "every CPU busy: not the one another process pinned itself to (its loop would shut this one out)"},
        {{{0, 1}, {}, U{900, 50}, V{1, 0}, {}, V{0, 1}, {}, V{100, 100}},
         0,
         LINUX_CPU_LEAST_BAD,
         "CPU 0 busy with work that can move before a CPU another process pinned itself to"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, {}, ht, V{0, 0, 0, 1}},
         2,
         LINUX_CPU_QUIET,
         "nor the sibling of one"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, {}, {}, {}, {}, V{10, 30, 20, 70}},
         2,
         LINUX_CPU_QUIET,
         "busy most of the last moments: taken"},
        /* an idle machine looked at twice: a tick more here, a few timer
         * interrupts there, the same CPU both times */
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, {}, {}, {}, {}, V{0, 0, 10, 0}},
         3,
         LINUX_CPU_QUIET,
         "idle, first look"},
        {{{0, 1, 2, 3}, {}, U{900, 52, 61, 58}, {}, {}, {}, {}, V{0, 10, 0, 20}},
         3,
         LINUX_CPU_QUIET,
         "idle, second look: the same CPU"},
        {{{0, 1, 2, 3}, {}, U{900, 50, 40, 60}, V{1, 1, 1, 1}, {}, {}, {}, V{90, 60, 95, 80}},
         1,
         LINUX_CPU_LEAST_BAD,
         "all busy: the least busy of the last moments"},
    };
    for (const Case &c : cases) {
        linux_cpu_choice ch = linux_cpu_choose(c.f);
        EXPECT_EQ(ch.cpu, c.cpu) << c.why;
        EXPECT_EQ(ch.reason, c.reason) << c.why;
    }
}

TEST(CpuList, KernelListFormat)
{
    struct Case {
        const char *text;
        std::vector<int> cpus;
    } cases[] = {
        {"", {}},         {"\n", {}}, {"3\n", {3}}, {"0-3\n", {0, 1, 2, 3}}, {"1,3-4,9\n", {1, 3, 4, 9}},
        {"2-1\n", {}},    /* damaged range */
        {"4,x,5\n", {4}}, /* stops at what is not a list */
    };
    for (const Case &c : cases)
        EXPECT_EQ(linux_cpu_parse_list(c.text), c.cpus) << c.text;
}

TEST(CpuInterrupts, RowsSummedPerCpuColumn)
{
    // CPU0 sums to 36 + 0 + 1 + 5 = 42, where the 5 is from ERR, whose single number falls to the
    // first column. CPU3 is 1 + 7 + 1 = 9. The header names decide the index, so the third column
    // lands at 3 and index 2 is filled with 0.
    const char *text = "           CPU0       CPU1       CPU3\n"
                       "  0:         36          2          1   IO-APIC   2-edge      timer\n"
                       "  8:          0          0          7   IO-APIC   8-edge      rtc0\n"
                       "NMI:          1          1          1   Non-maskable interrupts\n"
                       "ERR:          5\n"
                       "MIS:          0\n";
    /* CPU 2 is offline: it has no column */
    EXPECT_EQ(linux_cpu_parse_interrupts(text), (std::vector<uint64_t>{42, 3, 0, 9}));
    EXPECT_TRUE(linux_cpu_parse_interrupts("").empty());
    // Without a header of CPU names no column can be assigned, so the row below is dropped too.
    EXPECT_TRUE(linux_cpu_parse_interrupts("garbage\n 0: 1\n").empty());
}

TEST(CpuStat, BusyShareOverAWindow)
{
    const char *before = "cpu  30 0 30 60 0 0 0 0 0 0\n"
                         "cpu0 10 0 10 20 0 0 0 0 0 0\n"
                         "cpu1 10 0 10 20 0 0 0 0 0 0\n"
                         "cpu3 10 0 10 20 0 0 0 0 0 0\n"
                         "intr 12345 1 2 3\n";
    const char *after = "cpu  42 0 31 77 0 0 0 0 0 0\n"
                        "cpu0 20 0 10 20 0 0 0 0 0 0\n" /* all of it busy */
                        "cpu1 10 0 10 30 0 0 0 0 0 0\n" /* idle */
                        "cpu3 11 0 11 26 2 0 0 0 0 0\n" /* 2 of 10 busy; waiting for disks is idle */
                        "intr 12399 1 2 3\n";
    std::vector<linux_cpu_time> b = linux_cpu_parse_stat(before), a = linux_cpu_parse_stat(after);
    ASSERT_EQ(a.size(), 4u) << "CPU 2 offline: a gap";
    // For cpu3 busy is 11 + 11 = 22, and the total adds 26 idle and 2 iowait to reach 50. Before
    // it was 20 of 40, so the window has 2 busy ticks of 10, or 20 percent.
    EXPECT_EQ(a[3].busy, 22u);
    EXPECT_EQ(a[3].total, 50u);
    // CPU 2 has no ticks in either snapshot, so its window is zero long and has to give 0 without
    // a division.
    EXPECT_EQ(linux_cpu_recent(b, a), (std::vector<int>{100, 0, 0, 20}));
    EXPECT_EQ(linux_cpu_recent(a, b), (std::vector<int>{0, 0, 0, 0})) << "counters that went back";
    EXPECT_EQ(linux_cpu_recent({}, a), (std::vector<int>{0, 0, 0, 0}));
}

/* A made-up /proc and /sys. */
class FakeTree : public ::testing::Test
{
  protected:
    testkit::TempDir tmp;
    void file(const std::string &rel, const std::string &text) { ASSERT_TRUE(tmp.put(rel, text)) << rel; }
    /* a thread in state st that last ran on cpu, with these flags, allowed
     * the CPUs of the list */
    void task(int pid, int tid, const char *comm, char st, int cpu, unsigned long flags = 0,
              const char *allowed = "0-3")
    {
        std::string s = std::to_string(tid) + " (" + comm + ") " + st;
        // Fields 4 to 38 of the stat line are padding except 9, the flags. The CPU last run on has
        // to come out as field 39, so other loop bounds would make the reader take a wrong field
        // for it.
        for (int n = 4; n < 39; n++)
            s += n == 9 ? " " + std::to_string(flags) : " 0";
        s += " " + std::to_string(cpu) + " 0 0\n";
        std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
        file(dir + "/stat", s);
        // The hex mask stays f whatever list is passed, so a pinned thread shows only in
        // Cpus_allowed_list.
        file(dir + "/status", std::string("Name:\t") + comm + "\nCpus_allowed:\tf\nCpus_allowed_list:\t" +
                                  allowed + "\nMems_allowed:\t1\n");
    }
    // Has to stay declared after tmp: members are initialised in declaration order, and this one
    // reads tmp's path.
    const std::string root = tmp.path();
};

TEST_F(FakeTree, FactsReadFromProcAndSys)
{
    file("/sys/devices/system/cpu/isolated", "3\n");
    file("/proc/interrupts", "  CPU0 CPU1 CPU2 CPU3\n 1: 10 20 30 40 x\n");
    file("/sys/devices/system/cpu/cpu1/topology/thread_siblings_list", "1,3\n");
    task(100, 100, "busy one", 'R', 2);
    task(100, 101, "a) (b", 'R', 2); /* parentheses in the name */
    task(200, 200, "sleeper", 'S', 1);
    task(300, 300, "self", 'R', 1); /* this process: not counted */
    file("/proc/400/task/400/stat", "400 (cut) R 1\n");
    task(500, 500, "capture", 'S', 3, 0, "3");            /* pinned, asleep */
    task(450, 451, "audio", 'S', 3, 0, "3");              /* pinned too, an older process */
    task(20, 20, "ksoftirqd/1", 'S', 1, 0x00208040, "1"); /* the kernel's own, pinned by design */
    linux_cpu_facts f = linux_cpu_read_facts(root, {0, 1, 2, 3}, 300);
    EXPECT_EQ(f.isolated, std::vector<int>{3});
    EXPECT_EQ(f.interrupts, (std::vector<uint64_t>{10, 20, 30, 40}));
    // Two threads of process 100 run on CPU 2. The vector stops at the highest CPU with a count,
    // so CPU 3 has no entry, and index 1 is 0 because pid 300 was passed as the caller's own.
    EXPECT_EQ(f.runnable, (std::vector<int>{0, 0, 2}));
    ASSERT_EQ(f.siblings.size(), 4u);
    EXPECT_EQ(f.siblings[1], (std::vector<int>{1, 3}));
    EXPECT_TRUE(f.siblings[2].empty());
    EXPECT_EQ(f.pinned, (std::vector<int>{0, 0, 0, 2}));
    // The pid stands for age: 600 is above the pinned 450 and 500 and gives way, 400 is below both
    // and stays. On CPU 1 the kernel thread is not counted as pinned, so its lower pid 20 does not
    // make 600 yield.
    EXPECT_EQ(linux_cpu_yield(f, 3, 600), true) << "a younger process moves on";
    EXPECT_EQ(linux_cpu_yield(f, 3, 400), false) << "the oldest keeps it";
    EXPECT_EQ(linux_cpu_yield(f, 1, 600), false) << "nobody else there";
}

TEST_F(FakeTree, NothingReadableLeavesOnlyTheMask)
{
    linux_cpu_facts f = linux_cpu_read_facts(root, {0, 1}, 1);
    EXPECT_TRUE(f.isolated.empty());
    EXPECT_TRUE(f.interrupts.empty());
    EXPECT_TRUE(f.runnable.empty());
    EXPECT_EQ(linux_cpu_choose(f).cpu, 1);
}

TEST(CpuPick, AnAllowedCpuOfThisMachine)
{
    std::vector<int> allowed = linux_cpu_allowed();
    ASSERT_FALSE(allowed.empty());
    // The pick depends on the load of the machine running the test, so no fixed number can be
    // expected.
    int cpu = linux_cpu_pick();
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpu), allowed.end()) << cpu;
}

} // namespace
