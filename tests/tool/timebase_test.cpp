// The time base on the virtual counter: chained waits, line polls,
// wrap-around and the calibration.
#include <gtest/gtest.h>

#include <ostream>

#include "osdepend.h"
#include "realtime.h"
#include "sim_machine.h"
#include "testkit.h"

using testkit::Machine;

namespace
{

// Input port of the default wiring.
const uint16_t PORT = 0x379;

} // namespace

TEST(Waits, ChainedWaitsEndAtExactOffsetsWhateverRunsBetween)
{
    Machine m;
    tickbase = ticker();
    // Taken from tickbase and not from a second ticker() call, because reading the counter itself
    // moves the virtual time on.
    uint64_t start = tickbase;
    for (int i = 0; i < 8; i++) {
        tick_wait_usec(250);
        plat_outb(0x378, 0x7F); /* 1 us of work between waits */
        (void)plat_inb(PORT);
    }
    EXPECT_EQ(tickbase, start + 8 * 250000u);
    /* the last wait ended at its deadline, give or take one step */
    EXPECT_LT(ticker() - start, 8 * 250000u + 3000u);
}

TEST(Waits, ZeroWaitReadsOnceAndKeepsTheChain)
{
    Machine m;
    tickbase = ticker();
    // Reading sim_cpu.now directly costs no virtual time, which allows the exact comparison below.
    uint64_t before = tickbase, now = sim_cpu.now;
    tick_wait_usec(0);
    EXPECT_EQ(tickbase, before);
    EXPECT_EQ(sim_cpu.now - now, sim_cpu.tsc_cost);
}

// After the jump the counter stands near start + 1000000. The deadlines at 300000, 600000 and
// 900000 have passed, so those waits return at once; only the fourth, at 1200000, really waits and
// catches up with the schedule.
TEST(Waits, LateWaitReturnsAtOnceAndKeepsTheSchedule)
{
    Machine m;
    tickbase = ticker();
    uint64_t start = tickbase;
    sim_set_now_ticks(sim_cpu.now + 1000000); /* held up for 1 ms */
    uint64_t now = sim_cpu.now;
    tick_wait_usec(300);
    EXPECT_EQ(sim_cpu.now - now, sim_cpu.tsc_cost) << "a passed deadline costs one read";
    EXPECT_EQ(tickbase, start + 300000u) << "the chain moves by the interval, not to the present";
    tick_wait_usec(300);
    tick_wait_usec(300);
    tick_wait_usec(300);
    EXPECT_EQ(tickbase, start + 1200000u);
    EXPECT_GE(sim_cpu.now, start + 1200000u);
}

TEST(Waits, WrapOfTheCounterIsHarmless)
{
    Machine m(sim::Options(), false);
    sim_script_input({});
    // 100000 ticks below the top, so a wait of 500000 ticks ends near 400000 on the far side. The
    // sums and differences with start still hold because unsigned arithmetic wraps the same way.
    sim_set_now_ticks(UINT64_MAX - 100000);
    tickbase = ticker();
    uint64_t start = tickbase;
    tick_wait_usec(500);
    EXPECT_EQ(tickbase, start + 500000u);
    EXPECT_LT(sim_cpu.now, 500000u) << "the counter wrapped during the wait";
    EXPECT_GE(sim_cpu.now - start, 500000u);
}

struct PollCase {
    const char *why;
    uint64_t edge_ns; /* when the line goes LOW -> HIGH (bit 0x40) */
    uint32_t min_us, max_us;
    int expect;
    bool moves; /* tickbase moved to the moment it was seen */
};

std::ostream &operator<<(std::ostream &os, const PollCase &c)
{
    return os << c.why;
}

class Poll : public ::testing::TestWithParam<PollCase>
{
};

// Scripts one rising edge and polls for it. A result of 0 covers both an early edge and a
// time-out; tickbase tells them apart, as it moves to an early edge but stays put on a time-out.
TEST_P(Poll, Window)
{
    const PollCase &c = GetParam();
    Machine m(sim::Options(), false);
    sim_script_input({{0, 0x00}, {c.edge_ns, 0x40}});
    tickbase = ticker();
    uint64_t base = tickbase;
    int r = tick_check_io(PORT, 0xFF, 0x40, c.min_us, c.max_us);
    EXPECT_EQ(r, c.expect);
    if (c.moves) {
        // Signed, since for an edge at 0 the lower bound is -2000. For an edge at 500000 the
        // accepted range is 498000 to 501100.
        int64_t moved = static_cast<int64_t>(tickbase - base), edge = static_cast<int64_t>(c.edge_ns);
        EXPECT_GE(moved, edge - 2000);
        EXPECT_LE(moved, edge + 1100);
    } else {
        EXPECT_EQ(tickbase, base);
    }
}

// With a window of 100 to 1000 us, an edge at 500 us is accepted, one at 50 us is seen but
// rejected, and one at 2000 us is never reached.
INSTANTIATE_TEST_SUITE_P(Windows, Poll,
                         ::testing::Values(PollCase{"in the window", 500000, 100, 1000, 1, true},
                                           PollCase{"too early", 50000, 100, 1000, 0, true},
                                           PollCase{"time-out", 2000000, 100, 1000, 0, false},
                                           PollCase{"min 0 takes anything before the time-out", 3000, 0, 1000,
                                                    1, true},
                                           PollCase{"true at the first read", 0, 0, 1000, 1, true}));

// The line already has the wanted level, so the 0 comes from the empty window and not from the
// input.
TEST(Poll, MaxZeroNeverReadsThePort)
{
    Machine m(sim::Options(), false);
    sim_script_input({{0, 0x40}});
    tickbase = ticker();
    uint64_t base = tickbase, now = sim_cpu.now;
    EXPECT_EQ(tick_check_io(PORT, 0xFF, 0x40, 0, 0), 0);
    EXPECT_EQ(tickbase, base);
    EXPECT_EQ(sim_cpu.now - now, sim_cpu.tsc_cost) << "one counter read, no port read";
}

TEST(Poll, FirstReadTrueMovesTheChainToThatTimeStamp)
{
    Machine m(sim::Options(), false);
    sim_script_input({{0, 0x40}});
    tickbase = ticker();
    uint64_t base = tickbase;
    EXPECT_EQ(tick_check_io(PORT, 0xFF, 0x40, 0, 100), 1);
    // Exactly one counter read lies between base and the stamp; the cost of the port read must not
    // be in it.
    EXPECT_EQ(tickbase, base + sim_cpu.tsc_cost) << "the stamp taken just before the read that found it";
}

TEST(Ticker, GivenRateIsUsedUnchangedWithoutTheClock)
{
    Machine m(sim::Options(), false);
    uint64_t now = sim_cpu.now;
    // A rate that is not round would show up any rescaling or rounding.
    EXPECT_EQ(init_ticker(2345678901ull), 1);
    EXPECT_EQ(ticks_per_sec, 2345678901ull);
    EXPECT_EQ(sim_cpu.now, now) << "no clock read, no counter read";
}

// An argument of 0 asks for a measurement, which must replace the rate the Machine constructor has
// just set. The tolerance is 20 ppm, or 4660 ticks a second at 233 MHz. Of the 0.35 s of virtual
// time, 0.25 s is the window and the rest is settling.
TEST(Ticker, MeasuredRateMatchesTheVirtualProcessor)
{
    for (uint32_t mhz : {1000u, 233u, 3000u}) {
        sim::Options opt;
        opt.cpu_mhz = mhz;
        Machine m(opt, false);
        uint64_t t0 = sim_now_ns();
        ASSERT_EQ(init_ticker(0), 1);
        /* one quarter-second window scaled by four: within a few ppm */
        EXPECT_NEAR(static_cast<double>(ticks_per_sec), mhz * 1e6, mhz * 1e6 * 2e-5) << mhz;
        EXPECT_NEAR(static_cast<double>(sim_now_ns() - t0), 0.35e9, 0.001e9) << "settle + window";
    }
}

TEST(Ticker, NoCounterMeansNoTimeBase)
{
    sim::Options opt;
    opt.no_tsc = true;
    Machine m(opt, false);
    // Set after the machine is built, because its constructor calls init_ticker too. The marker
    // must survive both calls below, with and without a given rate.
    ticks_per_sec = 12345;
    EXPECT_EQ(init_ticker(0), 0);
    EXPECT_EQ(init_ticker(1000000000ull), 0);
    EXPECT_EQ(ticks_per_sec, 12345u);
}
