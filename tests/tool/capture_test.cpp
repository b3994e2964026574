// The sampling loop against scripted read-data and BUSY lines.
#include <gtest/gtest.h>

#include <set>

#include "cz8rl1.h"
#include "osdepend.h"
#include "sim_machine.h"
#include "testkit.h"

using testkit::Machine;

namespace
{

const uint8_t BUSY = 0x40, STATUS = 0x20, RDATA = 0x10;
const uint64_t P = 125000; /* ns, one sample at 8000 Hz on the 1 GHz counter */

struct Capture {
    std::vector<uint8_t> buf;
    uint32_t size;
    int32_t edges = -1;
    double jlo, jhi;
    int result;
};

/* Run the loop over a scripted line; times in the script are relative to
 * the moment the loop starts (ns). */
Capture capture(std::vector<std::pair<uint64_t, uint8_t>> script, uint32_t bytes, int idle_sec = 1,
                double jl = 50, double jh = 50, int ctrl = 1, sim::Options opt = sim::Options())
{
    Machine m(opt, false);
    m.init_lines();
    uint64_t t0 = sim_now_ns();
    for (auto &e : script)
        e.first += t0;
    script.insert(script.begin(), {0, STATUS});
    sim_script_input(script);
    Capture c;
    c.buf.assign(bytes ? bytes : 1, 0xAA);
    c.size = bytes;
    c.jlo = jl;
    c.jhi = jh;
    c.result = CZ8RL1_read_data(c.buf.data(), &c.size, &c.edges, ctrl, 8000, &c.jlo, &c.jhi, idle_sec);
    return c;
}

int ones(const Capture &c)
{
    int n = 0;
    for (uint32_t i = 0; i < c.size; i++)
        n += __builtin_popcount(c.buf[i]);
    return n;
}

} // namespace

TEST(Capture, SilenceStopsOnTheExactSample)
{
    /* no edge at all: 1 s at 8000 Hz is 8000 samples = 1000 bytes */
    Capture c = capture({}, 5000, 1);
    EXPECT_EQ(c.result, CZ8RL1_END_SILENCE);
    EXPECT_EQ(c.size, 1000u);
    EXPECT_EQ(c.edges, 0);
    EXPECT_EQ(c.jlo, 0.0);
    EXPECT_EQ(c.jhi, 0.0);
    EXPECT_EQ(c.buf[999], 0x00) << "cleared before sampling";
    EXPECT_EQ(c.buf[1000], 0x00) << "the whole buffer is cleared";
}

TEST(Capture, SilenceCountsFromTheLastEdge)
{
    /* an edge at 10.4 periods: the grid restarts there, so 8000 samples
     * after it the capture stops; the total is whole bytes only */
    Capture c = capture({{10 * P + 50000, RDATA}}, 5000, 1);
    EXPECT_EQ(c.result, CZ8RL1_END_SILENCE);
    EXPECT_EQ(c.edges, 1);
    EXPECT_EQ(c.size, (10 + 8000) / 8u) << "10 samples before the edge, 8000 after, partial byte dropped";
    EXPECT_EQ(ones(c), static_cast<int>(c.size * 8 - 10));
}

TEST(Capture, FullBufferEndsOnSampleEightTimesN)
{
    /* a signal that never rests: toggle every 3 periods for longer than
     * the buffer */
    std::vector<std::pair<uint64_t, uint8_t>> s;
    for (int k = 1; k < 200; k++)
        s.emplace_back(k * 3 * P + 7000, (k & 1) ? RDATA : 0);
    Capture c = capture(s, 16, 1);
    EXPECT_EQ(c.result, CZ8RL1_END_FULL);
    EXPECT_EQ(c.size, 16u);
    EXPECT_EQ(c.edges, 42) << "edges seen within the 128 samples";
}

TEST(Capture, BusyAtTheFirstPass)
{
    Capture c = capture({{0, BUSY}}, 100, 1);
    EXPECT_EQ(c.result, CZ8RL1_END_BUSY);
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(c.edges, 1) << "the BUSY bit made the input differ";
}

TEST(Capture, BusyLaterEndsInTheMiddleOfAByte)
{
    Capture c = capture({{2 * P + 20000, RDATA}, {20 * P + 60000, RDATA | BUSY}}, 100, 1);
    EXPECT_EQ(c.result, CZ8RL1_END_BUSY);
    EXPECT_EQ(c.size, 2u) << "20 samples: two whole bytes";
    EXPECT_EQ(c.edges, 2) << "the pass that saw BUSY also counts as an edge";
}

TEST(Capture, BusyIgnoredWithoutControlLines)
{
    Capture c = capture({{2 * P, BUSY}}, 5000, 1, 50, 50, 0);
    EXPECT_EQ(c.result, CZ8RL1_END_SILENCE);
    EXPECT_EQ(c.edges, 0);
}

TEST(Capture, LevelHighAtTheStart)
{
    Capture c = capture({{0, RDATA}, {40 * P + 30000, 0}}, 5000, 1);
    EXPECT_EQ(c.result, CZ8RL1_END_SILENCE);
    EXPECT_EQ(c.edges, 2);
    EXPECT_EQ(c.buf[0] & 0x80, 0x80) << "the first stored bit is 1";
    EXPECT_EQ(ones(c), 40);
}

struct ThresholdCase {
    double percent;
    int result;
    int ones;
};

TEST(Capture, ThresholdPlacesTheFirstSampleAfterAnEdge)
{
    /* HIGH for 9.7 periods: with 50 % the samples fall at 0.5, 1.5 ..
     * 9.5 periods after the edge (10 ones); with 0 % at 1 .. 9 (9 ones);
     * 100 % or more puts the next deadline in the past at once. */
    const ThresholdCase cases[] = {
        {0, CZ8RL1_END_SILENCE, 9}, {50, CZ8RL1_END_SILENCE, 10}, {-20, CZ8RL1_END_SILENCE, 9},
        {100, CZ8RL1_LATE_EDGE, 0}, {150, CZ8RL1_LATE_EDGE, 0},   {25, CZ8RL1_END_SILENCE, 9},
    };
    const uint64_t e = 8 * P + 30000;
    for (const auto &tc : cases) {
        Capture c = capture({{e, RDATA}, {e + 9 * P + 7 * P / 10, 0}}, 5000, 1, tc.percent, 50);
        EXPECT_EQ(c.result, tc.result) << tc.percent;
        EXPECT_EQ(ones(c), tc.ones) << tc.percent;
    }
}

TEST(Capture, EdgePhasesGiveTheRecommendation)
{
    /* edges 10.25 periods apart: with 50 % each edge falls 0.75 of a
     * period after the latest deadline, except the very first, which
     * meets the grid of the loop's start at 0.25. Edges that end a HIGH
     * level are handed back in jlo, those that end a LOW level in jhi. */
    std::vector<std::pair<uint64_t, uint8_t>> s;
    for (int k = 1; k <= 40; k++)
        s.emplace_back(static_cast<uint64_t>(k * 10.25 * P), (k & 1) ? RDATA : 0);
    Capture c = capture(s, 5000, 1);
    EXPECT_EQ(c.edges, 40);
    EXPECT_NEAR(c.jlo, 0.75, 0.01);
    EXPECT_NEAR(c.jhi, (19 * 0.75 + 0.25) / 20, 0.01);
}

TEST(Capture, StallsMakeItLate)
{
    /* a 300 us hold at various points around an edge: held before the
     * sample's own check it is -10, held right after the edge's
     * adjustment it is -11 */
    std::set<int> seen;
    const uint64_t e = 4 * P + 60000;
    for (uint64_t off = 0; off < 2200; off += 10) {
        sim::Options o;
        Machine probe(o, false);
        probe.init_lines();
        uint64_t t0 = sim_now_ns();
        probe.stop();
        o.stalls.push_back({t0 + e + off, 300000});
        Capture c = capture({{e, RDATA}}, 5000, 1, 50, 50, 1, o);
        seen.insert(c.result);
    }
    EXPECT_TRUE(seen.count(CZ8RL1_LATE_SAMPLE));
    EXPECT_TRUE(seen.count(CZ8RL1_LATE_EDGE));
}

TEST(Capture, ArgumentsOutOfRangeDoNothing)
{
    struct {
        uint32_t size;
        int rate, idle;
    } cases[] = {{0, 8000, 1}, {10, 0, 1}, {10, -8000, 1}, {10, 8000, 0}, {10, 8000, -1}};
    for (const auto &a : cases) {
        Machine m(sim::Options(), false);
        m.init_lines();
        uint8_t buf[16];
        uint32_t size = a.size;
        int32_t edges = 7;
        double lo = 50, hi = 50;
        EXPECT_EQ(CZ8RL1_read_data(buf, &size, &edges, 1, a.rate, &lo, &hi, a.idle), CZ8RL1_ERR_ARGS);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(edges, 0);
        EXPECT_FALSE(sim_gate_masked());
    }
}
