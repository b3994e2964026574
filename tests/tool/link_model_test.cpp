// The command exchange against the recorder model, and what the virtual
// machine's trace tells about the gate and the console.
#include <gtest/gtest.h>

#include <ostream>

#include "cz8rl1.h"
#include "magno.h"
#include "osdepend.h"
#include "sim_machine.h"
#include "testkit.h"

using testkit::Event;
using testkit::Machine;

namespace
{

// Runs recorder commands and gate calls on a simulated machine and judges them by the return code
// and by the events recorded on the way. A table row gives the recorder's faults, one command byte
// and the expected result, which the parameterized test plays through a fresh Machine. Where the
// recorder is addressed directly, init_lines comes first, and stop() then hands over the events to
// be filtered by kind or walked in order. The last test starts the whole tool instead and reads
// its events from a trace file.
struct FaultCase {
    const char *why;
    std::vector<recorder_model::Fault> faults;
    uint8_t code;
    int expect;
};
// GoogleTest prints a parameter through this operator, so a failing row shows its description
// instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const FaultCase &c)
{
    return os << c.why;
}

class Exchange : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(Exchange, ResultPortAndGate)
{
    const FaultCase &c = GetParam();
    sim::Options o;
    o.faults = c.faults;
    Machine m(o);
    m.init_lines();
    EXPECT_EQ(cz8rl1_write(c.code), c.expect) << c.why;
    EXPECT_FALSE(sim_gate_masked()) << c.why;
    auto all = m.stop();
    auto outs = testkit::only(all, "out");
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back().value, "7f") << "the port rests at idle: " << c.why;
    EXPECT_TRUE(testkit::only(all, "warn").empty()) << c.why;
    // Running count of closed gates: each cli adds one, each sti takes one off. Staying within 0
    // and 1 and ending at 0 proves strict pairs, on the fault paths too.
    int depth = 0;
    for (const auto &e : all) {
        if (e.ev == "cli")
            depth++;
        if (e.ev == "sti")
            depth--;
        EXPECT_GE(depth, 0);
        EXPECT_LE(depth, 1);
    }
    EXPECT_EQ(depth, 0);
}

// With nth set to 2 the single exchange of a row comes back healthy, which is how the table shows
// that a fault hits just the frame it names.
recorder_model::Fault f(recorder_model::FaultKind k, int nth = 0, uint8_t answer = 0)
{
    recorder_model::Fault x;
    x.kind = k;
    x.nth = nth;
    x.answer = answer;
    return x;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Exchange,
    ::testing::Values(
        FaultCase{"a healthy recorder answers its state", {}, 129, 1},
        FaultCase{"sensor byte", {}, 128, 0x81}, FaultCase{"PLAY", {}, 2, 2},
        FaultCase{"mute", {f(recorder_model::FaultKind::mute)}, 129, CZ8RL1_ERR_NOBUSY},
        FaultCase{"stuck search", {f(recorder_model::FaultKind::stuck_search)}, 129, CZ8RL1_ERR_APSS},
        FaultCase{"search that yields", {f(recorder_model::FaultKind::search)}, 129, 1},
        FaultCase{"no header", {f(recorder_model::FaultKind::no_header)}, 129, CZ8RL1_ERR_NOHEADER},
        FaultCase{"short header", {f(recorder_model::FaultKind::short_header)}, 129, CZ8RL1_ERR_HEADERLEN},
        FaultCase{"long header", {f(recorder_model::FaultKind::long_header)}, 129, CZ8RL1_ERR_HEADERLEN},
        FaultCase{"slow bit", {f(recorder_model::FaultKind::slow_bit)}, 129, CZ8RL1_ERR_BITLEN},
        FaultCase{"BUSY stuck", {f(recorder_model::FaultKind::busy_stuck)}, 129, CZ8RL1_BUSY_AFTER_STB},
        FaultCase{"a fixed answer", {f(recorder_model::FaultKind::answer, 0, 0x5a)}, 129, 0x5a},
        FaultCase{"a fault on another frame", {f(recorder_model::FaultKind::mute, 2)}, 129, 1}));

TEST(Exchange, ClosingPauseEndsAMillisecondAfterTheAnswer)
{
    Machine m;
    m.init_lines();
    EXPECT_EQ(cz8rl1_write(129), 1);
    uint64_t end = sim_now_ns();
    auto ins = testkit::only(m.stop(), "in");
    ASSERT_FALSE(ins.empty());
    /* the last line change before the strobe went off: STATUS back HIGH
     * at the end of the last answer bit */
    uint64_t last = 0;
    // Changes in the final 0.9 ms are skipped, since the strobe's own end falls there. If the
    // command returns at 5,000,000 ns, the newest change before 4,100,000 ns is taken.
    for (const auto &e : ins)
        if (e.t < end - 900000)
            last = e.t;
    EXPECT_GE(end - last, 999000u);
    EXPECT_LE(end - last, 1003000u);
}

// The gate does not nest: one sti opens it after two cli calls. The key read therefore brings no
// warning, while the second sti finds the gate open already and is warned about. A warning is
// recorded ahead of the cli or sti that caused it.
TEST(Trace, GateKeyAndConsoleWhileMasked)
{
    Machine m;
    plat_cli();
    con_printf("x");
    plat_cli();
    plat_sti();
    plat_getkey();
    plat_sti();
    con_flush();
    auto all = m.stop();
    std::vector<std::string> evs;
    for (const auto &e : all)
        if (e.ev != "in")
            evs.push_back(e.ev);
    std::vector<std::string> expect = {"cli", "warn", "warn", "cli", "sti", "key", "warn", "sti"};
    EXPECT_EQ(evs, expect);
    auto warns = testkit::only(all, "warn");
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_NE(warns[0].value.find("print"), std::string::npos);
    EXPECT_NE(warns[1].value.find("masked"), std::string::npos);
    EXPECT_NE(warns[2].value.find("unmasked"), std::string::npos);
}

TEST(Trace, CaptureRunHasNoWarningAndOneKey)
{
    testkit::TempDir d;
    std::string trace = d.file("t.csv");
    testkit::SimRun r = testkit::run_sim({"--trace", trace, "R", "-c1000", "-t1", "-k2", "-i1"}, d.path());
    ASSERT_EQ(r.status, 0);
    auto all = testkit::read_trace(trace);
    EXPECT_TRUE(testkit::only(all, "warn").empty());
    EXPECT_EQ(testkit::only(all, "key").size(), 1u);
    EXPECT_EQ(testkit::only(all, "cli").size(), testkit::only(all, "sti").size());
    bool play = false;
    for (const auto &e : all)
        play = play || (e.ev == "rec" && e.value == "state PLAY");
    EXPECT_TRUE(play);
}

} // namespace
