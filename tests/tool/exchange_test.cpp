// The command exchange against scripted recorder lines: frame timing read
// from the trace, the answer receiver's windows and thresholds, and the
// port left idle on every path.
#include <gtest/gtest.h>

#include <ostream>

#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "osdepend.h"
#include "realtime.h"
#include "sim_machine.h"
#include "testkit.h"

using testkit::Event;
using testkit::Machine;

namespace
{

// Checks the recorder exchange at the level of port writes and line edges, in virtual time. The
// receiver and search tests set up the lines, script the input, call the routine between disable()
// and enable(), and then read the writes from the trace that m.stop() returns. The transmitter and
// wiring tests need no scripted input: they compare frame edges and the precomputed port patterns
// with expected values. In the default wiring 7f is idle, 3f the command pulse, ff the strobe and
// bf the break, and the trace checks rely on these values.
const uint8_t BUSY = 0x40, STATUS = 0x20;

sim::Options fine_costs()
{
    /* short port costs so that edges are seen within tens of ns */
    sim::Options o;
    o.in_ns = o.out_ns = 10;
    return o;
}

using testkit::answer;
using testkit::byte_periods;

// One scripted answer: the header length, then one period per bit in microseconds, highest bit
// first. An empty list ends the answer after the header. expect is either the decoded byte or a
// CZ8RL1_ERR_ code.
struct RxCase {
    const char *why;
    double header_us;
    std::vector<double> periods;
    int expect;
};

std::ostream &operator<<(std::ostream &os, const RxCase &c)
{
    return os << c.why;
}

class Rx : public ::testing::TestWithParam<RxCase>
{
};

TEST_P(Rx, DecodesOrFails)
{
    const RxCase &c = GetParam();
    Machine m(fine_costs());
    m.init_lines();
    uint64_t t0 = sim_now_ns() + 5000;
    sim_script_input(answer(t0, c.header_us, c.periods));
    disable();
    int r = cz8rl1_rx();
    enable();
    EXPECT_EQ(r, c.expect) << c.why;
    auto outs = testkit::only(m.stop(), "out");
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back().value, "7f") << "the port rests at idle afterwards";
}

// Works on its own copy of the list and replaces the period of bit i, counted from the highest:
// index 0 is 0x80, index 3 is 0x10. i must be below p.size(), as nothing checks it.
std::vector<double> with(std::vector<double> p, size_t i, double v)
{
    p[i] = v;
    return p;
}

// The limits apply to whole microseconds, so the values sit half a microsecond off them and the
// small port costs cannot tip a case over. A bit period up to 750 is a 0, from 751 to 2000 a 1,
// and beyond that an error. A header passes from 750 up to, but not including, 1250.
INSTANTIATE_TEST_SUITE_P(
    Answers, Rx,
    ::testing::Values(
        RxCase{"a plain answer", 1000, byte_periods(0x85), 0x85},
        RxCase{"all ones", 1000, byte_periods(0xFF), 0xFF},
        RxCase{"all zeros", 1000, byte_periods(0x00), 0x00},
        RxCase{"750 us is still a 0", 1000, with(byte_periods(0x00), 0, 750.5), 0x00},
        RxCase{"751 us is a 1", 1000, with(byte_periods(0x00), 0, 751.5), 0x80},
        RxCase{"2000 us is accepted", 1000, with(byte_periods(0x00), 3, 2000.5), 0x10},
        RxCase{"2001 us is too long", 1000, with(byte_periods(0x00), 3, 2001.5), CZ8RL1_ERR_BITLEN},
        RxCase{"too long while LOW", 1000, with(byte_periods(0x00), 7, 2300), CZ8RL1_ERR_BITLEN},
        RxCase{"header just under 750 us", 749.5, byte_periods(0x12), CZ8RL1_ERR_HEADERLEN},
        RxCase{"header of 750 us", 750.5, byte_periods(0x12), 0x12},
        RxCase{"header just under 1250 us", 1249.5, byte_periods(0x12), 0x12},
        RxCase{"header of 1250 us", 1250.5, byte_periods(0x12), CZ8RL1_ERR_HEADERLEN},
        RxCase{"answer stops after the header", 1000, {}, CZ8RL1_ERR_BITLEN}));

TEST(Rx, NoBusyAtAll)
{
    Machine m(fine_costs());
    m.init_lines();
    sim_script_input({{0, STATUS}});
    disable();
    uint64_t t0 = sim_now_ns();
    EXPECT_EQ(cz8rl1_rx(), CZ8RL1_ERR_NOBUSY);
    enable();
    EXPECT_NEAR(static_cast<double>(sim_now_ns() - t0), 2e9, 1e4) << "gives up after 2 s";
    for (const auto &e : testkit::only(m.stop(), "out"))
        EXPECT_EQ(e.value, "7f") << "the strobe was never raised";
}

TEST(Rx, BusyStaysHighAfterTheStrobe)
{
    Machine m(fine_costs());
    m.init_lines();
    // The final false keeps BUSY from falling, so the receiver gets as far as the strobe and then
    // waits in vain for BUSY to drop.
    sim_script_input(answer(sim_now_ns(), 1000, {}, false));
    disable();
    EXPECT_EQ(cz8rl1_rx(), CZ8RL1_BUSY_AFTER_STB);
    enable();
    auto outs = testkit::only(m.stop(), "out");
    // The last two writes are the strobe and the return to idle; the size check also keeps the
    // index size() - 2 valid.
    ASSERT_GE(outs.size(), 3u);
    EXPECT_EQ(outs[outs.size() - 2].value, "ff");
    EXPECT_EQ(outs.back().value, "7f");
    EXPECT_NEAR(static_cast<double>(outs.back().t - outs[outs.size() - 2].t), 2000e3, 100)
        << "2000 us after the strobe's deadline";
}

TEST(Rx, NoHeader)
{
    Machine m(fine_costs());
    m.init_lines();
    uint64_t t0 = sim_now_ns();
    sim_script_input({{t0, BUSY | STATUS}, {t0 + 1100000, STATUS}});
    disable();
    EXPECT_EQ(cz8rl1_rx(), CZ8RL1_ERR_NOHEADER);
    enable();
    EXPECT_EQ(testkit::only(m.stop(), "out").back().value, "7f");
}

TEST(Rx, StrobeFollowsBusyByOneMillisecond)
{
    Machine m(fine_costs());
    m.init_lines();
    uint64_t t0 = sim_now_ns() + 300000; /* BUSY comes 300 us into the wait */
    auto s = answer(t0, 1000, byte_periods(0x02));
    s.insert(s.begin(), {0, STATUS});
    sim_script_input(s);
    disable();
    EXPECT_EQ(cz8rl1_rx(), 0x02);
    enable();
    auto outs = testkit::only(m.stop(), "out");
    const Event *strobe = nullptr;
    for (const auto &e : outs)
        if (e.value == "ff")
            strobe = &e;
    ASSERT_NE(strobe, nullptr);
    // The delay counts from the BUSY edge, not from the call, which came 300 us earlier. The 100
    // ns on top allow for a few port accesses at 10 ns each.
    EXPECT_GE(strobe->t, t0 + 1000000);
    EXPECT_LE(strobe->t, t0 + 1000100);
}

/* The frame as the recorder sees it: every edge at its exact offset from
 * the first, whatever the port writes cost. */
TEST(Tx, FrameEdgesAtExactOffsets)
{
    for (uint8_t code : {0x00, 0x80, 0xFF, 0x5A}) {
        Machine m;
        m.init_lines();
        size_t before = 0;
        cz8rl1_tx(code);
        auto outs = testkit::only(m.stop(), "out");
        before = 1; /* the idle write of the line set-up */
        ASSERT_EQ(outs.size(), before + 18) << "start pulse and eight bit pulses";
        uint64_t t0 = outs[before].t;
        std::vector<uint64_t> expect = {0, 1000};
        uint64_t t = 1000;
        // Each bit is a stretch at idle, 750 us for a 1 and 250 us for a 0, closed by a 250 us
        // pulse. For 0x5A (01011010) the first bit gives edges at 1250 and 1500, the second at
        // 2250 and 2500, and the frame ends at 5000 + 4 * 500 = 7000 us.
        for (int b = 7; b >= 0; b--) {
            t += (code >> b) & 1 ? 750 : 250;
            expect.push_back(t);
            t += 250;
            expect.push_back(t);
        }
        for (size_t i = 0; i < expect.size(); i++) {
            EXPECT_EQ(outs[before + i].t - t0, expect[i] * 1000) << "code " << int(code) << " edge " << i;
            EXPECT_EQ(outs[before + i].value, i % 2 ? "7f" : "3f");
        }
        EXPECT_EQ(t, 5000u + 500u * __builtin_popcount(code));
    }
}

TEST(Lines, DefaultWiringAndRest)
{
    Machine m;
    uint64_t t0 = sim_now_ns();
    EXPECT_EQ(CZ8RL1_init(0x378, 0x3F, 0x20, 0x40, 0x80, 0x379, 0x00, 0x40, 0x20, 0x10), 1);
    EXPECT_EQ(cz8rl1_wp_idle, 0x7F);
    EXPECT_EQ(cz8rl1_wp_cmdon, 0x3F);
    EXPECT_EQ(cz8rl1_wp_stbon, 0xFF);
    EXPECT_EQ(cz8rl1_wp_wrdh, 0x5F);
    EXPECT_EQ(cz8rl1_wp_wrdl, 0x7F);
    EXPECT_EQ(cz8rl1_wp_break, 0xBF);
    EXPECT_GE(sim_now_ns() - t0, 100000000u) << "100 ms at rest";
    auto outs = testkit::only(m.stop(), "out");
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].value, "7f");
}

// The four bytes on the first line go to CZ8RL1_init in that order; the second line holds the
// patterns expected from them. The write-data low pattern has no field because it must equal idle.
struct WiringCase {
    const char *why;
    uint8_t wd, ww, wc, ws;
    uint8_t idle, cmd, stb, wrdh, brk;
};

TEST(Lines, PatternsFollowTheWiring)
{
    // The expected patterns are toggles, not ORs. By default idle is 0x3F ^ 0x40 = 0x7F, and break
    // flips both the command and strobe bits: 0x7F ^ 0x40 ^ 0x80 = 0xBF. In the last row these are
    // the same bit, so the two flips cancel and break equals idle, 0xBF.
    const WiringCase cases[] = {
        {"default", 0x3F, 0x20, 0x40, 0x80, 0x7F, 0x3F, 0xFF, 0x5F, 0xBF},
        {"all lines active high", 0x01, 0x04, 0x01, 0x02, 0x00, 0x01, 0x02, 0x04, 0x03},
        {"no write-data bit drives nothing", 0x3F, 0x00, 0x40, 0x80, 0x7F, 0x3F, 0xFF, 0x7F, 0xBF},
        {"command bit equal to strobe bit", 0x3F, 0x20, 0x80, 0x80, 0xBF, 0x3F, 0x3F, 0x9F, 0xBF},
    };
    for (const auto &c : cases) {
        Machine m(sim::Options(), false);
        CZ8RL1_init(0x278, c.wd, c.ww, c.wc, c.ws, 0x279, 0xFF, 0x01, 0x02, 0x04);
        EXPECT_EQ(cz8rl1_wp_idle, c.idle) << c.why;
        EXPECT_EQ(cz8rl1_wp_cmdon, c.cmd) << c.why;
        EXPECT_EQ(cz8rl1_wp_stbon, c.stb) << c.why;
        EXPECT_EQ(cz8rl1_wp_wrdh, c.wrdh) << c.why;
        EXPECT_EQ(cz8rl1_wp_wrdl, c.idle) << c.why;
        EXPECT_EQ(cz8rl1_wp_break, c.brk) << c.why;
        EXPECT_EQ(cz8rl1_wport, 0x278);
        EXPECT_EQ(cz8rl1_rport, 0x279);
        EXPECT_EQ(cz8rl1_rp_base, 0xFF);
    }
}

TEST(Search, LowStatusIsASearchOnlyForTwoMilliseconds)
{
    struct Case {
        const char *why;
        uint64_t low_ns; /* STATUS LOW this long, then HIGH again */
        int want;
    } cases[] = {
        {"short LOW STATUS: no search", 1500000, 0},
        {"LOW STATUS for two milliseconds: a search", 2100000, 1},
    };
    for (const Case &c : cases) {
        Machine m(fine_costs());
        m.init_lines();
        uint64_t t0 = sim_now_ns();
        // BUSY stays high throughout and only STATUS changes, so the result hangs on how long
        // STATUS is low: 1.5 ms and 2.1 ms lie on either side of the 2 ms limit.
        sim_script_input({{t0, BUSY}, {t0 + c.low_ns, BUSY | STATUS}});
        disable();
        EXPECT_EQ(cz8rl1_is_apss(), c.want) << c.why;
        enable();
    }
}

TEST(Search, BreakThatIsNotAnsweredLeavesThePortIdle)
{
    Machine m(fine_costs());
    m.init_lines();
    // STATUS low for good makes the check report a search, and BUSY that never falls leaves the
    // break unanswered. Both waits therefore run out in full, 2 ms and then 1 s.
    sim_script_input({{0, BUSY}});
    uint64_t t0 = sim_now_ns();
    disable();
    EXPECT_EQ(cz8rl1_apss_break(), 0);
    enable();
    EXPECT_NEAR(static_cast<double>(sim_now_ns() - t0), 1.002e9, 1e5) << "check 2 ms, then BUSY for 1 s";
    auto outs = testkit::only(m.stop(), "out");
    ASSERT_GE(outs.size(), 3u);
    EXPECT_EQ(outs[outs.size() - 2].value, "bf");
    EXPECT_EQ(outs.back().value, "7f");
}

} // namespace
