/*
 * Checks the conversion of clock time to counts and the measurement of the counter's rate against
 * figures worked out by hand. The measurement gets its clock and counter as two callbacks with a
 * context, so FakeMachine can play the hardware: both callbacks move one shared time on, and a
 * test decides where that time jumps. The other tests hand log text, CPUID values and pairs of
 * rates to plain functions and compare exact results.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "linux_clock.h"

namespace
{

// Ten years are 315360000 s, about 3.8e14 counts, which fits 64 bits; the same span in nanoseconds
// times 1193180 would be about 3.8e23 and would not.
TEST(CalibrationClock, ScalesNanosecondsTo1193180PerSecond)
{
    struct Case {
        int64_t sec;
        long nsec;
        int64_t counts;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1193180},
        {0, 500000000, 596590},
        {0, 999999999, 1193179}, /* rounds down, never reaches the next second */
        {0, 250000000, 298295},
        {10LL * 365 * 86400, 0, 10LL * 365 * 86400 * 1193180}, /* ten years up: no overflow */
    };
    for (const auto &c : cases)
        EXPECT_EQ(linux_uclock_counts(c.sec, c.nsec), c.counts) << c.sec << " s " << c.nsec << " ns";
}

/* A machine's clock and counter: every read takes 20 ns of true time;
 * the counter runs at 2596.122 MHz. Preemptions of 5 ms land between a
 * clock read and the counter read that follows it, at each moment of
 * `at` (true ns) the first time the time passes it, or on every bracket
 * while `every` is set. */
struct FakeMachine {
    // Time moves on only in clock() and counter(), so code waiting on this machine has to wait by
    // reading it.
    int64_t t = 1000000000;
    std::vector<int64_t> at;
    size_t next = 0;
    int every = 0; /* preempt this many counter reads from the start */
    uint64_t clock_reads = 0;
    static int64_t clock(void *ctx)
    {
        FakeMachine &m = *static_cast<FakeMachine *>(ctx);
        m.clock_reads++;
        m.t += 20;
        return m.t;
    }
    static uint64_t counter(void *ctx)
    {
        FakeMachine &m = *static_cast<FakeMachine *>(ctx);
        if ((m.next < m.at.size() && m.t >= m.at[m.next]) || m.every > 0) {
            m.t += 5000000;
            // t has already jumped here, so the 5 ms is taken off again: a moment is used up when
            // it had passed before the jump, not because the jump went over it.
            m.next += m.next < m.at.size() && m.t - 5000000 >= m.at[m.next];
            if (m.every > 0)
                m.every--;
        }
        m.t += 20;
        // The product outgrows 64 bits once t is beyond about 7.1 s.
        return static_cast<uint64_t>(static_cast<unsigned __int128>(m.t) * 2596122000u / 1000000000u);
    }
};

const double RATE = 2596122000.0;

TEST(CounterRate, BracketsKeepPreemptionsAtEitherEndOutOfTheRate)
{
    struct Case {
        const char *why;
        // The moments are the machine's start plus the 100 ms and 250 ms given to
        // linux_rate_measure. A 5 ms jump left in would be 2 % of the window; the limit of 1e-7 is
        // 25 ns of it, little more than one read.
        std::vector<int64_t> at;
        int every;
    } cases[] = {
        {"idle", {}, 0},
        {"preempted as the window starts", {1000000000 + 100000000}, 0},
        {"preempted as the window ends", {1000000000 + 100000000 + 250000000}, 0},
        {"preempted at both ends", {1000000000 + 100000000, 1000000000 + 100000000 + 250000000}, 0},
        {"every try of the first end preempted: refused and measured again", {}, LINUX_STAMP_TRIES + 3},
    };
    for (const Case &c : cases) {
        FakeMachine m;
        m.at = c.at;
        m.every = c.every;
        linux_rate_source s = {FakeMachine::clock, FakeMachine::counter, &m};
        int refused = 0;
        uint64_t r = linux_rate_measure(s, 100000000, 250000000, &refused);
        EXPECT_LT(std::fabs(static_cast<double>(r) - RATE) / RATE, 1e-7) << c.why << ": " << r;
        EXPECT_EQ(refused > 0, c.every > 0) << c.why;
    }
}

TEST(CounterRate, AClockThatIsAlwaysSlowEndsAfterItsRounds)
{
    FakeMachine m;
    m.every = 1 << 30;
    linux_rate_source s = {FakeMachine::clock, FakeMachine::counter, &m};
    int refused = 0;
    linux_stamp st = linux_rate_end(s, &refused);
    // The last round is not refused, which is what ends the call.
    EXPECT_EQ(refused, LINUX_STAMP_ROUNDS - 1);
    EXPECT_GT(st.width, LINUX_STAMP_WIDE_NS) << "the best it found, wide as it is";
    EXPECT_EQ(m.clock_reads, static_cast<uint64_t>(2 * LINUX_STAMP_TRIES * LINUX_STAMP_ROUNDS));
}

TEST(CounterRate, TheKernelsValue)
{
    const std::string log = "<6>[    0.000000] tsc: Fast TSC calibration using PIT\n"
                            "<6>[    0.000000] tsc: Detected 2596.095 MHz processor\n"
                            "<6>[    1.360000] tsc: Refined TSC clocksource calibration: 2596.122 MHz\n";
    EXPECT_EQ(linux_kernel_log_tsc_hz(log), 2596122000u) << "the refined value wins";
    EXPECT_EQ(linux_kernel_log_tsc_hz("[    0.000044] tsc: Detected 2445.412 MHz processor\n"), 2445412000u);
    EXPECT_EQ(linux_kernel_log_tsc_hz("nothing of the counter\n"), 0u);

    struct Case {
        const char *why;
        // The hypervisor's 2596122 kHz goes before crystal and ratio, 24000000 * 216 / 2 =
        // 2592000000, and these before the base frequency of 2600 MHz.
        linux_cpuid_leaves l;
        uint64_t hz;
    } cases[] = {
        {"nothing", {}, 0},
        {"the hypervisor's leaf in kHz", {0x16, 2, 216, 24000000, 2600, 0x40000010, 2596122}, 2596122000u},
        {"crystal and ratio", {0x16, 2, 216, 24000000, 2600, 0, 0}, 2592000000u},
        {"a ratio without the crystal: the base frequency", {0x16, 2, 216, 0, 2600, 0, 0}, 2600000000u},
        {"leaves beyond the highest are not read", {0x0d, 2, 216, 24000000, 2600, 0, 0}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(linux_cpuid_tsc_hz(c.l), c.hz) << c.why;
}

TEST(CounterRate, TheWarningLineBeyondTwoThousandths)
{
    struct Case {
        // The difference counts in both directions; a kernel value of 0 gives no line.
        uint64_t rate, kernel;
        const char *line;
    } cases[] = {
        {2596122000u, 2596122000u, ""},
        {2601000000u, 2596122000u, ""}, /* 0.19 % */
        {2616000000u, 2596122000u, "注意: カウンタの周波数2616MHzはカーネルの値2596MHzと0.8%違います\n"},
        {2500000000u, 2596122000u, "注意: カウンタの周波数2500MHzはカーネルの値2596MHzと3.7%違います\n"},
        {2616000000u, 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(linux_rate_note(c.rate, c.kernel), c.line) << c.rate;
}

} // namespace
