// The playback loop read back from the trace: every bit at its deadline,
// late bits back on the grid, BUSY, and the line left idle.
#include <gtest/gtest.h>

#include "cz8rl1.h"
#include "osdepend.h"
#include "sim_machine.h"
#include "testkit.h"

using testkit::Event;
using testkit::Machine;

namespace
{

const uint8_t BUSY = 0x40, STATUS = 0x20;

struct Played {
    int result;
    uint64_t t_cli = 0;
    std::vector<Event> outs; /* writes made by the loop */
};

Played play(const std::vector<uint8_t> &bytes, unsigned rate, int ctrl = 1, sim::Options opt = sim::Options(),
            std::vector<std::pair<uint64_t, uint8_t>> script = {}, uint64_t *start = nullptr)
{
    Machine m(opt);
    m.init_lines();
    uint64_t t0 = sim_now_ns();
    if (start)
        *start = t0;
    for (auto &e : script)
        e.first += t0;
    script.insert(script.begin(), {0, STATUS});
    sim_script_input(script);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    Played p;
    p.result = cz8rl1_write_data(bytes.data(), &size, rate, ctrl);
    EXPECT_FALSE(sim_gate_masked());
    auto all = m.stop();
    bool in_loop = false;
    for (const auto &e : all) {
        if (e.ev == "cli") {
            in_loop = true;
            p.t_cli = e.t;
        } else if (in_loop && e.ev == "out") {
            p.outs.push_back(e);
        }
    }
    return p;
}

std::string pattern(int bit)
{
    return bit ? "5f" : "7f";
}

} // namespace

TEST(Playback, EveryBitAtItsDeadline)
{
    std::vector<uint8_t> bytes = {0xA5, 0x0F, 0x81};
    Played p = play(bytes, 8000);
    EXPECT_EQ(p.result, CZ8RL1_END_SENT);
    ASSERT_EQ(p.outs.size(), 8 * bytes.size() + 1);
    /* t0 is the counter read right after the gate closed; bit k is on the
     * line at t0 + (k + 1) * 125 us plus the cost of the write */
    uint64_t t0 = p.t_cli + 25;
    for (size_t k = 0; k < 8 * bytes.size(); k++) {
        EXPECT_EQ(p.outs[k].t, t0 + (k + 1) * 125000 + 1000) << "bit " << k;
        EXPECT_EQ(p.outs[k].value, pattern((bytes[k / 8] >> (7 - k % 8)) & 1)) << "bit " << k;
    }
    EXPECT_EQ(p.outs.back().value, "7f");
    EXPECT_LE(p.outs.back().t - p.outs[p.outs.size() - 2].t, 2000u) << "idle at once after the last bit";
}

TEST(Playback, LateBitsCatchUpOnTheGrid)
{
    /* a 1 ms hold in the middle: the bits due then go out back to back,
     * the ones after that at their places */
    sim::Options o;
    Machine probe(o, false);
    probe.init_lines();
    uint64_t t_init = sim_now_ns();
    probe.stop();
    o.stalls.push_back({t_init + 2000000, 1000000});
    std::vector<uint8_t> bytes(8, 0x55);
    Played p = play(bytes, 8000, 1, o);
    EXPECT_EQ(p.result, CZ8RL1_END_SENT);
    ASSERT_EQ(p.outs.size(), 65u);
    uint64_t t0 = p.t_cli + 25;
    int late = 0;
    uint32_t quarter_late = 0;
    for (size_t k = 0; k < 64; k++) {
        uint64_t due = t0 + (k + 1) * 125000 + 1000;
        EXPECT_GE(p.outs[k].t, due) << k;
        if (p.outs[k].t > due + 125000 / 4)
            quarter_late++;
        if (p.outs[k].t > due + 1000)
            late++;
        else
            EXPECT_EQ(p.outs[k].t, due) << k;
    }
    EXPECT_GE(late, 7);
    EXPECT_LE(late, 10);
    EXPECT_EQ(p.outs[63].t, t0 + 64 * 125000 + 1000) << "no drift after catching up";
    /* handed back: the bits more than a quarter period late, and the
     * worst (the first bit after the hold, about the hold itself) */
    EXPECT_EQ(cz8rl1_late_bits, quarter_late);
    EXPECT_GE(quarter_late, 7u);
    EXPECT_GT(cz8rl1_late_max_ticks, 875000u);
    EXPECT_LE(cz8rl1_late_max_ticks, 1000000u + 2000u);
}

TEST(Playback, BusyBeforeTheFirstBit)
{
    Played p = play({0xFF, 0xFF}, 8000, 1, sim::Options(), {{0, BUSY | STATUS}});
    EXPECT_EQ(p.result, CZ8RL1_END_BUSY);
    ASSERT_EQ(p.outs.size(), 1u);
    EXPECT_EQ(p.outs[0].value, "7f");
}

TEST(Playback, BusyInTheMiddleStopsAfterTheBitUnderWay)
{
    /* BUSY comes 10.5 bit periods in; the look after bit 9 is before it,
     * the one after bit 10 finds it */
    uint64_t start = 0;
    Played p = play(std::vector<uint8_t>(4, 0xFF), 8000, 1, sim::Options(), {{0, STATUS}}, &start);
    ASSERT_EQ(p.result, CZ8RL1_END_SENT);
    uint64_t t0 = p.t_cli + 25 - start;
    Played q = play(std::vector<uint8_t>(4, 0xFF), 8000, 1, sim::Options(),
                    {{t0 + 10 * 125000 + 62500, BUSY | STATUS}});
    EXPECT_EQ(q.result, CZ8RL1_END_BUSY);
    EXPECT_EQ(q.outs.size(), 11u + 1u);
    EXPECT_EQ(q.outs.back().value, "7f");
}

TEST(Playback, WithoutControlBusyIsNotRead)
{
    Played p = play({0xF0}, 8000, 0, sim::Options(), {{0, BUSY | STATUS}});
    EXPECT_EQ(p.result, CZ8RL1_END_SENT);
    EXPECT_EQ(p.outs.size(), 9u);
}

TEST(Playback, NothingToSend)
{
    Played p = play({}, 8000);
    EXPECT_EQ(p.result, CZ8RL1_END_SENT);
    ASSERT_EQ(p.outs.size(), 1u);
    EXPECT_EQ(p.outs[0].value, "7f");
}

TEST(Playback, RateAboveOneMegahertzGoesAsFastAsTheLoop)
{
    Played p = play({0xAA, 0x55}, 2000000);
    EXPECT_EQ(p.result, CZ8RL1_END_SENT);
    ASSERT_EQ(p.outs.size(), 17u);
    for (size_t k = 1; k < 16; k++)
        EXPECT_LT(p.outs[k].t - p.outs[k - 1].t, 3000u);
}

TEST(Playback, RateZeroSendsNothing)
{
    Machine m;
    m.init_lines();
    uint8_t b = 0xFF;
    uint32_t size = 1;
    EXPECT_EQ(cz8rl1_write_data(&b, &size, 0, 1), CZ8RL1_ERR_ARGS);
    auto outs = testkit::only(m.stop(), "out");
    EXPECT_EQ(outs.back().value, "7f");
    EXPECT_EQ(outs.size(), 2u);
}

TEST(Playback, BitsAreSpacedByTheCaptureGridAtEveryRate)
{
    /* the period is ticks_per_sec / rate ticks (1 GHz here), as the
     * capture samples: no rounding to whole microseconds */
    const struct {
        unsigned rate;
        uint64_t period_ns;
    } cases[] = {
        {8000, 125000},
        {44100, 22675}, /* 22 us would play 3 % fast */
        {48000, 20833}, /* 20 us: 4 % fast */
        {200000, 5000},
    };
    for (const auto &c : cases) {
        Played p = play({0x80, 0x01, 0x55}, c.rate);
        ASSERT_EQ(p.outs.size(), 25u) << c.rate;
        uint64_t t0 = p.t_cli + 25;
        for (size_t k = 0; k < 24; k++)
            EXPECT_EQ(p.outs[k].t, t0 + (k + 1) * c.period_ns + 1000) << c.rate << " bit " << k;
        EXPECT_EQ(cz8rl1_late_bits, 0u) << c.rate;
        EXPECT_EQ(cz8rl1_bits_sent, 24u) << c.rate;
    }
}
