/*
 * The command link of the recorder model: frames it takes and drops, the
 * timing of its answers, and the faults that bend them.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "line_driver.h"

using namespace simtest;

namespace
{

using Bits = std::vector<std::pair<uint64_t, uint64_t>>;

// Durations in us for the eight bits of a command, most significant first. A 1 is a gap of 750, a
// 0 a gap of 250, and a 250 pulse ends both, so 0x80 gives {750, 250} and then seven times {250,
// 250}.
Bits tool_bits(uint8_t code)
{
    Bits b;
    for (int i = 7; i >= 0; i--)
        b.push_back({(code >> i) & 1 ? 750 : 250, 250});
    return b;
}

// Puts one odd gap and pulse into a frame. The list is taken by value, so the caller's stays as it
// was; i counts in sending order, 0 being bit 7 of the code, and must be below b.size().
Bits with(Bits b, size_t i, uint64_t gap, uint64_t pulse)
{
    b[i] = {gap, pulse};
    return b;
}

/* The recorder's decisions of kinds `kinds` from a trace, joined by ';'. */
std::string rec_events(const std::string &path, const std::vector<std::string> &kinds)
{
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) {
        // The text between the first two commas has to be exactly rec. Lines with fewer commas are
        // skipped, and later commas stay part of the value.
        size_t a = line.find(',');
        size_t b = line.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos || line.compare(a + 1, b - a - 1, "rec"))
            continue;
        std::string v = line.substr(b + 1);
        // A kind has to match at the start of the value, so "frame" picks "frame 00" but not
        // "bad-frame".
        for (const std::string &k : kinds)
            if (v.compare(0, k.size(), k) == 0)
                out += (out.empty() ? "" : ";") + v;
    }
    return out;
}

struct FrameCase {
    const char *why;
    uint64_t start_us;
    Bits bits;
    const char *decided; /* frame and bad-frame events */
};
std::ostream &operator<<(std::ostream &os, const FrameCase &c)
{
    return os << c.why;
}

class FrameDecode : public ::testing::TestWithParam<FrameCase>
{
};

// Judges the frame twice: by BUSY, which must rise for a frame that is taken and stay LOW for 10
// ms after one that is dropped, and by the decisions left in the trace. The trace is declared
// before the driver, so it outlives the recorder that writes to it.
TEST_P(FrameDecode, TakesOrDropsTheFrame)
{
    testkit::TempDir tmp;
    const FrameCase &c = GetParam();
    std::string path = tmp.file("frames.csv");
    recorder_model::Trace trace;
    ASSERT_TRUE(trace.open(path));
    LineDriver d(sim::Options{}, &trace);
    d.after(1 * ms);
    d.frame_raw(c.start_us, c.bits);
    uint64_t end = d.now();
    /* a frame taken is answered: BUSY HIGH 500 us after its last pulse */
    bool taken = std::string(c.decided).rfind("frame", 0) == 0;
    bool busy = d.wait_for(LineDriver::BUSY, true, end + 10 * ms);
    EXPECT_EQ(busy, taken);
    if (taken) {
        EXPECT_EQ(d.now(), end + 500 * us);
    }
    d.after(10 * ms);
    trace.close();
    EXPECT_EQ(rec_events(path, {"frame", "bad-frame"}), c.decided);
}

// Limits come in pairs 1 us apart: start pulse 600 and 599, bit pulse 100 and 99, gap 500 for a 0
// and 501 for a 1, longest gap 3000 and 3001. Cutting the first gap of 0x80 to 500 turns the code
// into 00; stretching the last gap of 0x00 to 3000 makes it 01.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDecode,
    ::testing::Values(FrameCase{"all zeros, 5000 us", 1000, tool_bits(0x00), "frame 00"},
                      FrameCase{"all ones, 9000 us", 1000, tool_bits(0xFF), "frame ff"},
                      FrameCase{"bit order, most significant first", 1000, tool_bits(0x80), "frame 80"},
                      FrameCase{"mixed bits", 1000, tool_bits(0xA5), "frame a5"},
                      FrameCase{"shortest start pulse", 600, tool_bits(0x81), "frame 81"},
                      FrameCase{"start pulse too short: no frame at all", 599, tool_bits(0x81), ""},
                      FrameCase{"shortest bit pulse", 1000, with(tool_bits(0x00), 3, 250, 100), "frame 00"},
                      FrameCase{"bit pulse too short", 1000, with(tool_bits(0x00), 3, 250, 99), "bad-frame"},
                      FrameCase{"longest bit pulse", 1000, with(tool_bits(0x00), 3, 250, 600), "frame 00"},
                      FrameCase{"gap of 500 us is a 0", 1000, with(tool_bits(0x80), 0, 500, 250), "frame 00"},
                      FrameCase{"gap of 501 us is a 1", 1000, with(tool_bits(0x00), 0, 501, 250), "frame 80"},
                      FrameCase{"longest gap", 1000, with(tool_bits(0x00), 7, 3000, 250), "frame 01"},
                      FrameCase{"gap too long", 1000, with(tool_bits(0x00), 7, 3001, 250), "bad-frame"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The third pulse lasts 1000 us, too long for a bit but long enough for a start pulse. What came
// before is given up as one bad frame, and the eight bits that follow are read as a frame of their
// own, 0x42.
TEST(FrameDecode, LongPulseInsideAFrameStartsANewOne)
{
    testkit::TempDir tmp;
    std::string path = tmp.file("restart.csv");
    recorder_model::Trace trace;
    ASSERT_TRUE(trace.open(path));
    LineDriver d(sim::Options{}, &trace);
    Bits bits = {{250, 250}, {750, 250}, {250, 1000}};
    Bits rest = tool_bits(0x42);
    bits.insert(bits.end(), rest.begin(), rest.end());
    d.frame_raw(1000, bits);
    d.after(10 * ms);
    trace.close();
    EXPECT_EQ(rec_events(path, {"frame", "bad-frame"}), "bad-frame;frame 42");
}

// A 50 us pulse spoils the third bit, and five more bits still follow it. They must not leak into
// the next frame: the query 129 sent 20 ms later gets its normal answer, 1.
TEST(FrameDecode, DroppedFrameLeavesTheNextOneIntact)
{
    LineDriver d(sim::Options{});
    d.frame_raw(1000, with(tool_bits(0x81), 2, 250, 50));
    d.after(20 * ms);
    EXPECT_FALSE(d.busy());
    EXPECT_EQ(d.exchange(129), 1);
}

/* The answer handshake of one exchange, edge by edge. */
TEST(Answer, HandshakeAndBitTiming)
{
    LineDriver d(sim::Options{});
    d.after(1 * ms);
    d.frame(0x81);
    uint64_t end = d.now();
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, end + 2 * sec));
    EXPECT_EQ(d.now(), end + 500 * us);
    d.after(1000 * us);
    uint64_t strobe = d.now();
    d.put(d.stbon());
    d.clear_log();
    d.after(20 * ms);
    EXPECT_EQ(d.changes(LineDriver::BUSY), std::vector<uint64_t>{strobe + 100 * us});
    /* header 1000 us from 500 us after BUSY dropped; answer 0x01: seven
     * 0 bits (250 HIGH + 250 LOW) and a 1 (750 HIGH + 250 LOW) */
    std::vector<uint64_t> want;
    // BUSY drops 100 us after the strobe and the header begins 500 us later, hence 600 us. With
    // the header, seven bits of 500 us and one of 1000 us, the last edge comes 6100 us after the
    // strobe, well within the 20 ms run.
    uint64_t t = strobe + 600 * us;
    want.push_back(t);
    want.push_back(t += 1000 * us);
    for (int i = 0; i < 8; i++) {
        want.push_back(t += (i == 7 ? 750 : 250) * us);
        want.push_back(t += 250 * us);
    }
    EXPECT_EQ(d.changes(LineDriver::STATUS), want);
    EXPECT_TRUE(d.status()) << "STATUS rests HIGH while the strobe is held";
    d.put(d.idle());
    d.after(5 * ms);
    EXPECT_FALSE(d.busy());
    EXPECT_TRUE(d.status());
}

// With the strobe already held, BUSY still rises 500 us after the frame and then drops 100 us
// later, without waiting for a new strobe edge.
TEST(Answer, StrobeBeforeTheAnswerIsReady)
{
    LineDriver d(sim::Options{});
    d.frame(0x81);
    uint64_t end = d.now();
    d.put(d.stbon());
    d.after(5 * ms);
    EXPECT_EQ(d.changes(LineDriver::BUSY, end), (std::vector<uint64_t>{end + 500 * us, end + 600 * us}));
}

TEST(Answer, StrobeReleasedEarlyCutsTheAnswerOff)
{
    LineDriver d(sim::Options{});
    d.frame(0x81);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, d.now() + sec));
    d.put(d.stbon());
    d.after(1200 * us); /* inside the header */
    ASSERT_FALSE(d.status());
    d.put(d.idle());
    // Cleared after put() has noted the release: no later change together with STATUS HIGH shows
    // that the line came back at the release itself.
    d.clear_log();
    d.after(20 * ms);
    EXPECT_TRUE(d.status());
    EXPECT_FALSE(d.busy());
    EXPECT_TRUE(d.changes(LineDriver::STATUS).empty());
    EXPECT_EQ(d.exchange(129), 1);
}

struct FaultCase {
    const char *fault;
    std::vector<int> results; /* of three status queries (129) in a row */
};
std::ostream &operator<<(std::ostream &os, const FaultCase &c)
{
    return os << c.fault;
}

class Faults : public ::testing::TestWithParam<FaultCase>
{
};

// Goes through the option parser, so the tests spell faults as the command line does. EXPECT is
// used because a gtest ASSERT needs a function returning void; if no fault was parsed, a default
// one is returned rather than indexing an empty list.
recorder_model::Fault parse(const char *s)
{
    sim::Options o;
    const char *argv[] = {"magno-sim", "--fault", s, "C"};
    int argi = 0;
    std::string err;
    EXPECT_EQ(sim::parse_options(4, const_cast<char **>(argv), o, argi, err), 0) << err;
    return o.faults.empty() ? recorder_model::Fault{} : o.faults[0];
}

TEST_P(Faults, BendTheAnswerAsTheToolSeesIt)
{
    sim::Options o;
    o.faults.push_back(parse(GetParam().fault));
    LineDriver d(o);
    d.after(1 * ms);
    std::vector<int> got;
    for (int i = 0; i < 3; i++) {
        got.push_back(d.exchange(129));
        d.after(5 * ms);
        EXPECT_FALSE(d.busy()) << "lines at rest after exchange " << i;
    }
    EXPECT_EQ(got, GetParam().results);
}

// The header window is 750 to 1250 us, which 500 us (short) and 1500 us (long) both miss, and a
// slow bit of 2500 us exceeds the 2000 us allowed. A suffix @n bends the nth exchange alone:
// mute@2 gives 1, no_busy, 1.
INSTANTIATE_TEST_SUITE_P(Shapes, Faults,
                         ::testing::Values(FaultCase{"mute", {no_busy, no_busy, no_busy}},
                                           FaultCase{"no-header", {no_header, no_header, no_header}},
                                           FaultCase{"short-header", {bad_header, bad_header, bad_header}},
                                           FaultCase{"long-header", {bad_header, bad_header, bad_header}},
                                           FaultCase{"slow-bit", {bad_bit, bad_bit, bad_bit}},
                                           FaultCase{"busy-stuck", {still_busy, still_busy, still_busy}},
                                           FaultCase{"answer=e7", {0xE7, 0xE7, 0xE7}},
                                           FaultCase{"mute@2", {1, no_busy, 1}},
                                           FaultCase{"short-header@3", {1, 1, bad_header}},
                                           FaultCase{"answer=07@1", {7, 1, 1}}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Faults, HeaderLengths)
{
    struct {
        const char *fault;
        uint64_t header_us;
    } rows[] = {{"short-header", 500}, {"long-header", 1500}};
    for (auto &r : rows) {
        sim::Options o;
        o.faults.push_back(parse(r.fault));
        LineDriver d(o);
        d.frame(0x81);
        ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, d.now() + sec));
        d.put(d.stbon());
        d.clear_log();
        d.after(5 * ms);
        auto s = d.changes(LineDriver::STATUS);
        ASSERT_GE(s.size(), 2u) << r.fault;
        EXPECT_EQ(s[1] - s[0], r.header_us * us) << r.fault;
    }
}

TEST(Faults, SlowBitIsTheFirstBitAt2500us)
{
    sim::Options o;
    o.faults.push_back(parse("slow-bit"));
    LineDriver d(o);
    d.frame(0x81);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, d.now() + sec));
    d.put(d.stbon());
    d.clear_log();
    d.after(20 * ms);
    auto s = d.changes(LineDriver::STATUS);
    ASSERT_GE(s.size(), 6u);
    // s[1] ends the header, and after it come two changes per bit, a fall and a rise. So s[3] -
    // s[1] is the whole first bit and s[5] - s[3] the second, a normal 0 of 250 + 250 us.
    EXPECT_EQ(s[3] - s[1], 2500 * us);
    EXPECT_EQ(s[5] - s[3], 500 * us);
}

TEST(Faults, SearchThatYieldsIsBrokenAndAnsweredWithBreak)
{
    sim::Options o;
    o.faults.push_back(parse("search"));
    LineDriver d(o);
    // No command is sent first, as the fault has the recorder searching from the start. The break
    // leaves an answer of 255 to be collected without a frame; the exchange after it is normal,
    // and then the search is on again for the second round.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(d.searching()) << "exchange " << i;
        ASSERT_TRUE(d.break_search());
        EXPECT_EQ(d.receive(), 255);
        EXPECT_EQ(d.exchange(129), 1);
    }
}

TEST(Faults, SearchStartsAfterTheAnswerBeforeTheNthFrame)
{
    sim::Options o;
    // The search appears once the second answer is over, ahead of the third frame. After that
    // frame it does not come back, unlike the fault without a number.
    o.faults.push_back(parse("search@3"));
    LineDriver d(o);
    EXPECT_FALSE(d.searching());
    EXPECT_EQ(d.exchange(129), 1);
    EXPECT_FALSE(d.searching());
    EXPECT_EQ(d.exchange(129), 1);
    ASSERT_TRUE(d.searching());
    ASSERT_TRUE(d.break_search());
    EXPECT_EQ(d.receive(), 255);
    EXPECT_EQ(d.exchange(129), 1);
    EXPECT_FALSE(d.searching());
}

// break_search() holds the break byte for its full second and gives up; the lines still show a
// search after the byte is taken back.
TEST(Faults, StuckSearchIgnoresTheBreak)
{
    sim::Options o;
    o.faults.push_back(parse("stuck-search"));
    LineDriver d(o);
    ASSERT_TRUE(d.searching());
    EXPECT_FALSE(d.break_search());
    EXPECT_TRUE(d.searching());
}

} // namespace
