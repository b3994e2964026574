// The progress line: its text, the CPUs its thread may use, and the thread
// itself writing to a pseudo-terminal that stands in for the user's.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pseudo_terminal.h"
#include "platform.h"
#include "linux_progress.h"

namespace
{

// One edge in the packed progress word: the edge count is in the high 32 bits and the byte count
// in the low 32. Multiplying by this moves a count into the high half.
const uint64_t EDGES = 1ull << 32;

// The rate is in samples per second with eight samples to a byte, so 8000 means 1000 bytes per
// second: 192000 bytes are 192 s, shown as 03:12, and a total of 3600000 is 60:00. Seconds are
// rounded down, 999 bytes still being 00:00, and the time shown stops at the total.
TEST(ProgressLine, TapeTimeFromTheBytesDone)
{
    struct Case {
        int kind;
        uint64_t progress;
        // total is in bytes, like the low half of progress. A rate of 0 must give 00:00 for both
        // times instead of a division by zero.
        uint32_t total, rate;
        const char *text, *why;
    } cases[] = {
        {PLAT_PROGRESS_CAPTURE, 0, 3600000, 8000, "  00:00 / 60:00  edges 0", "a capture at its start"},
        {PLAT_PROGRESS_CAPTURE, 18120 * EDGES + 192000, 3600000, 8000, "  03:12 / 60:00  edges 18120",
         "edges from the high half, bytes from the low half"},
        {PLAT_PROGRESS_CAPTURE, 999, 3600000, 8000, "  00:00 / 60:00  edges 0", "just short of a second"},
        {PLAT_PROGRESS_CAPTURE, 1000, 3600000, 8000, "  00:01 / 60:00  edges 0", "a whole second"},
        {PLAT_PROGRESS_PLAYBACK, 240000, 480000, 8000, "  04:00 / 08:00", "a playback shows no edges"},
        {PLAT_PROGRESS_PLAYBACK, 0, 45000000, 48000, "  00:00 / 125:00", "minutes beyond two digits"},
        {PLAT_PROGRESS_CAPTURE, 4000000, 3600000, 8000, "  60:00 / 60:00  edges 0",
         "never beyond the whole time"},
        {PLAT_PROGRESS_CAPTURE, 0xFFFFFFFFull * EDGES + 10, 10, 1000, "  00:00 / 00:00  edges 4294967295",
         "the widest edge count"},
        {PLAT_PROGRESS_CAPTURE, 5, 10, 0, "  00:00 / 00:00  edges 0", "no rate divides by nothing"},
    };
    for (const Case &c : cases) {
        char buf[96];
        int n = plat_progress_format(buf, sizeof buf, c.kind, c.progress, c.total, c.rate);
        // Built from the returned length, so the return value is checked together with the text.
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.text) << c.why;
    }
}

// Eight bytes hold seven characters and the terminator. The return value is the number of
// characters stored, not the length the full line would have had; a caller may therefore pass it
// on as a write length.
TEST(ProgressLine, NarrowBufferIsCutNotOverrun)
{
    char buf[8];
    int n = plat_progress_format(buf, sizeof buf, PLAT_PROGRESS_CAPTURE, 0, 3600000, 8000);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(std::string(buf), "  00:00");
}

// Turns a set into text such as "0,1,3", in ascending order, so that a failure shows the CPUs. It
// looks at CPUs 0 to 63, which is enough for the tables here.
std::string cpus(const cpu_set_t &s)
{
    std::string r;
    for (int c = 0; c < 64; c++)
        if (CPU_ISSET(c, &s))
            r += (r.empty() ? "" : ",") + std::to_string(c);
    return r;
}

// The choice starts from the CPUs the process was allowed, less the loop's own. If nothing is
// left, or the mask is unknown, it falls back to the machine's CPUs that are not isolated: allowed
// 3, loop on 3, isolated 2-3 of 4 gives 0,1. The loop's hardware siblings are avoided too, unless
// that would leave no CPU at all.
TEST(ProgressCpus, NeverTheLoopsCpu)
{
    cpu_set_t four, one, zero;
    CPU_ZERO(&four);
    CPU_ZERO(&one);
    CPU_ZERO(&zero);
    CPU_SET(0, &zero);
    for (int c = 0; c < 4; c++)
        CPU_SET(c, &four);
    CPU_SET(3, &one);
    struct Case {
        const cpu_set_t *allowed;
        // The CPU of the measuring loop, which must not appear in any result.
        int self;
        // Lists in the kernel's form, single CPUs and ranges joined by commas. Empty, a bare line
        // end and nullptr all exclude nothing.
        const char *isolated, *siblings;
        int ncpus;
        bool ok;
        const char *set, *why;
    } cases[] = {
        {&four, 2, "", nullptr, 4, true, "0,1,3", "the others the process was allowed"},
        {&one, 3, "3\n", nullptr, 8, true, "0,1,2,4,5,6,7",
         "started on an isolated CPU alone: the general ones"},
        {&one, 3, "2-3\n", nullptr, 4, true, "0,1", "other isolated CPUs are left alone"},
        {&one, 3, "0-1,5\n", nullptr, 6, true, "2,4", "an isolated list of ranges and single CPUs"},
        {&one, 3, "\n", nullptr, 4, true, "0,1,2", "nothing isolated"},
        {&zero, 0, nullptr, nullptr, 1, false, "", "a machine of one CPU has no line"},
        {nullptr, 1, nullptr, nullptr, 2, true, "0", "start mask unknown"},
        {&four, 2, "", "2-3\n", 4, true, "0,1", "not the other hardware thread of the loop's core"},
        {&four, 0, "", "0-1\n", 4, true, "2,3", "a sibling list of a range"},
        {&four, 3, "", "0-3\n", 4, true, "0,1,2", "only siblings left: then on a sibling"},
    };
    for (const Case &c : cases) {
        // Left uninitialised, so the function has to fill it even when it returns false; the
        // one-CPU row expects an empty set.
        cpu_set_t out;
        EXPECT_EQ(linux_display_cpus(c.allowed, c.self, c.isolated, c.siblings, c.ncpus, &out), c.ok)
            << c.why;
        EXPECT_EQ(cpus(out), c.set) << c.why;
    }
}

/* Standard error on a pseudo-terminal for as long as the object lives. */
struct StderrOnPty {
    testkit::Pty pty;
    // -1 until dup succeeds, which tells the destructor whether there is anything to put back.
    int saved = -1;
    // False if any step fails. If dup worked and dup2 did not, the destructor still closes the
    // saved descriptor.
    bool open()
    {
        if (!pty.open_pair())
            return false;
        saved = dup(STDERR_FILENO);
        return saved >= 0 && dup2(pty.slave, STDERR_FILENO) >= 0;
    }
    /* What arrived until text was seen (or a few seconds passed). */
    std::string read_until(const std::string &text)
    {
        std::string got;
        // At most 50 rounds of 100 ms each, so a silent terminal ends the wait after about five
        // seconds. Text is collected across reads because one line may arrive in pieces; the
        // caller has to check what came back.
        for (int i = 0; i < 50 && got.find(text) == std::string::npos; i++) {
            struct pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = ::read(pty.master, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }
    /* stderr back before the terminal's ends close */
    ~StderrOnPty()
    {
        // The destructor's body runs before the member pty is destroyed, so stderr no longer
        // points at the terminal when that goes away.
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    }
};

TEST(ProgressThread, RewritesOneLineThenWipesIt)
{
    // With one CPU linux_display_cpus finds no place for the thread, and there would be no line to
    // wait for.
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU: the line has no CPU of its own";
    // Seven edges and 2000 bytes; at 8000 samples per second that is 2 s, hence 00:02. It is
    // declared outside the block so that it outlives the thread that reads it.
    volatile uint64_t progress = 7 * EDGES + 2000;
    {
        StderrOnPty pty;
        if (!pty.open())
            GTEST_SKIP() << "no pseudo-terminals here";
        plat_progress_begin(PLAT_PROGRESS_CAPTURE, &progress, 3600000, 8000);
        std::string shown = pty.read_until("edges 7");
        EXPECT_NE(shown.find("\r  00:02 / 60:00  edges 7"), std::string::npos) << shown;
        // Called while stderr is still on the pseudo-terminal, so that the wipe can be read back
        // below.
        plat_progress_end();
        // 24 is the length of "  00:02 / 60:00  edges 7". Fewer blanks would leave the end of the
        // line on the screen, and the last \r puts the cursor back at the start for whatever is
        // printed next.
        const std::string wipe = "\r" + std::string(24, ' ') + "\r";
        EXPECT_NE(pty.read_until(wipe).find(wipe), std::string::npos);
    }
}

} // namespace
