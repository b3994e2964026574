/*
 * The recorder's transport as the PC sees it through the command link:
 * states and refusals, winding, program search and its break, and the
 * recorder stopping by itself.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "demo_tape.h"
#include "line_driver.h"

using namespace simtest;

namespace
{

constexpr uint64_t wind = 30;

/* PLAY, then how long until the first signal comes off the tape. */
uint64_t signal_after_play(LineDriver &d)
{
    d.frame(2);
    // Time counts from the end of the frame, where the tape starts to move, so the time the answer
    // takes is included. PLAY runs at normal speed, which makes the result the tape distance in ns
    // from the resting place to the signal.
    uint64_t t = d.now();
    EXPECT_EQ(d.receive(), 2);
    EXPECT_TRUE(d.wait_for(LineDriver::RDATA, true, t + 100 * sec));
    return d.now() - t;
}

/* A command whose answer starts a search: returns the time the strobe was
 * released, when the search begins. */
uint64_t start_search(LineDriver &d, uint8_t code)
{
    d.frame(code);
    EXPECT_EQ(d.receive(), code);
    return d.now();
}

// The steps run in order on one recorder, so an answer can depend on the commands before it.
struct Refusal {
    const char *why;
    sim::Options opt;
    std::vector<std::pair<uint8_t, int>> steps; /* command, answer */
};
std::ostream &operator<<(std::ostream &os, const Refusal &c)
{
    return os << c.why;
}

sim::Options no_tape()
{
    sim::Options o;
    o.source = recorder_model::TapeSource::none;
    return o;
}

sim::Options protect()
{
    sim::Options o = blank_tape(60);
    o.protect = true;
    return o;
}

sim::Options at_end()
{
    sim::Options o = blank_tape(60);
    o.position_sec = 60;
    return o;
}

class Commands : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(Commands, AnswerTheNewStateOrRefuse)
{
    LineDriver d(GetParam().opt);
    int i = 0;
    for (auto [code, answer] : GetParam().steps) {
        EXPECT_EQ(d.exchange(code), answer) << "step " << i << " code " << int(code);
        d.after(5 * ms);
        i++;
    }
}

// 128 reads the sensors and 129 the state. The sensor byte is 0x80 without a cassette and 0x81
// with one, plus 2 when write-protected (0x83) or plus 4 at the far end (0x85). A refused command
// is answered with the state that stays, such as 1 for REC on a protected tape. Once command 4 has
// wound back from the end, 128 gives 0x81 again.
INSTANTIATE_TEST_SUITE_P(
    States, Commands,
    ::testing::Values(
        Refusal{"no cassette: EJECT, nothing moves",
                no_tape(),
                {{129, 0}, {128, 0x80}, {2, 0}, {10, 0}, {3, 0}, {5, 0}}},
        Refusal{
            "write-protected: REC refused, PLAY taken", protect(), {{128, 0x83}, {10, 1}, {2, 2}, {129, 2}}},
        Refusal{"at the far end: tape-end sensor, PLAY and REC refused",
                at_end(),
                {{128, 0x85}, {2, 1}, {10, 1}, {3, 1}, {4, 4}, {128, 0x81}}},
        Refusal{"eject takes the cassette out", blank_tape(60), {{0, 0}, {128, 0x80}, {2, 0}, {1, 0}}},
        Refusal{
            "unknown codes answer the state", blank_tape(60), {{7, 1}, {2, 2}, {0x42, 2}, {9, 2}, {1, 1}}},
        Refusal{
            "every transport command", blank_tape(60), {{2, 2}, {10, 10}, {3, 3}, {4, 4}, {1, 1}, {129, 1}}}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Winding, FastForwardAndRewindAt30Times)
{
    LineDriver d(blank_tape(60));
    d.frame(3);
    uint64_t t = d.now();
    EXPECT_EQ(d.receive(), 3);
    // 60 s of tape at 30 times last 2 s. An exchange of 128 takes about 15 ms, so the one begun 20
    // ms ahead is over before the end is reached, and the next begins 10 ms after it.
    d.run_to(t + 2 * sec - 20 * ms);
    EXPECT_EQ(d.exchange(128), 0x81);
    d.run_to(t + 2 * sec + 10 * ms);
    EXPECT_EQ(d.exchange(128), 0x85);
    EXPECT_EQ(d.exchange(129), 1);
    EXPECT_FALSE(d.busy()) << "winding to the end is no stop by itself";
    EXPECT_EQ(d.exchange(4), 4);
    d.after(2 * sec);
    EXPECT_EQ(d.exchange(129), 1);
    EXPECT_EQ(d.exchange(128), 0x81);
}

TEST(Search, ForwardStopsAheadOfEachProgram)
{
    recorder_model::DemoLayout l = recorder_model::demo_layout();
    LineDriver d(sim::Options{});
    uint64_t t = start_search(d, 5);
    ASSERT_TRUE(d.searching());
    uint64_t target = l.start[0] - recorder_model::search_lead_ns;
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, t + 10 * sec));
    // Distance over speed, rounded up because the stop comes at the first whole nanosecond at
    // which the target is reached: 61 ns of tape would take 3 ns.
    EXPECT_EQ(d.now(), t + (target + wind - 1) / wind);
    EXPECT_TRUE(d.status());
    EXPECT_EQ(d.exchange(129), 1);
    EXPECT_EQ(signal_after_play(d), recorder_model::search_lead_ns);

    // PLAY has run up to the first signal, so STOP leaves the tape inside the program and the next
    // search has to find the one after it.
    EXPECT_EQ(d.exchange(1), 1);
    start_search(d, 5);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, d.now() + 10 * sec));
    EXPECT_EQ(signal_after_play(d), recorder_model::search_lead_ns) << "the second program";

    EXPECT_EQ(d.exchange(1), 1);
    start_search(d, 5);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, d.now() + 100 * sec));
    EXPECT_EQ(d.exchange(128), 0x85) << "no program left: the search ends at the tape's end";
}

TEST(Search, ForwardCountsTheQuietStretchFromWhereItStarts)
{
    /* 300 ms before program 2 the quiet tape left is too short to tell a
     * gap: the search passes program 2 and finds no other */
    recorder_model::DemoLayout l = recorder_model::demo_layout();
    sim::Options o;
    o.position_sec = double(l.start[1] - 300 * ms) / 1e9;
    LineDriver d(o);
    start_search(d, 5);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, d.now() + 100 * sec));
    EXPECT_EQ(d.exchange(128), 0x85);
}

TEST(Search, BackwardStopsAheadOfTheProgramStart)
{
    recorder_model::DemoLayout l = recorder_model::demo_layout();
    const uint64_t lead = recorder_model::search_lead_ns;
    uint64_t from = l.start[1] + 300 * ms; /* inside program 2 */
    sim::Options o;
    o.position_sec = double(from) / 1e9;
    LineDriver d(o);
    /* to the start of the program it is in, then the one before, then the
     * tape's start */
    for (uint64_t to : {l.start[1] - lead, l.start[0] - lead, uint64_t(0)}) {
        uint64_t t = start_search(d, 6);
        ASSERT_TRUE(d.searching());
        ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, t + 10 * sec));
        EXPECT_EQ(d.now(), t + (from - to + wind - 1) / wind) << to;
        EXPECT_EQ(d.exchange(129), 1);
        // The next search starts where this one stopped, since the query 129 leaves the tape at
        // rest.
        from = to;
    }
    EXPECT_EQ(signal_after_play(d), l.start[0]);
}

TEST(Search, BreakStopsItAndIsAnsweredWithBreak)
{
    LineDriver d(blank_tape(600));
    start_search(d, 5);
    d.after(5 * ms);
    ASSERT_TRUE(d.searching());
    d.put(d.brk());
    uint64_t t = d.now();
    d.clear_log();
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, t + sec));
    // The break byte has to stand for 100 us to count, and the search takes another 10 ms to stop.
    // BUSY and STATUS then change at the same moment.
    EXPECT_EQ(d.now(), t + 100 * us + 10 * ms);
    EXPECT_EQ(d.changes(LineDriver::STATUS), std::vector<uint64_t>{d.now()});
    d.after(3 * us);
    d.put(d.idle());
    uint64_t rest = d.now();
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, rest + sec));
    // The answer to the break waits until the byte is taken back: BUSY rises 500 us after the
    // release, as it does after a frame.
    EXPECT_EQ(d.now(), rest + 500 * us);
    EXPECT_EQ(d.receive(), 255);
    d.after(1 * ms);
    EXPECT_EQ(d.exchange(129), 1);
    EXPECT_EQ(d.exchange(128), 0x81);
}

TEST(Search, TooShortABreakIsNoBreak)
{
    LineDriver d(blank_tape(600));
    start_search(d, 5);
    d.after(5 * ms);
    d.put(d.brk());
    // 1 us short of the 100 us that make a break.
    d.after(99 * us);
    d.put(d.idle());
    d.after(20 * ms);
    EXPECT_TRUE(d.searching());
    /* strobe alone is no break either */
    d.put(d.stbon());
    // Ten times as long as a break needs, yet without the command line, which brk() drives
    // together with the strobe, the search goes on.
    d.after(1 * ms);
    d.put(d.idle());
    d.after(20 * ms);
    EXPECT_TRUE(d.searching());
}

TEST(StopByItself, TapeEndWhilePlayingHoldsBusyUntilTheNextAnswer)
{
    LineDriver d(blank_tape(2));
    d.frame(2);
    uint64_t t = d.now();
    EXPECT_EQ(d.receive(), 2);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, t + 10 * sec));
    EXPECT_EQ(d.now(), t + 2 * sec);
    d.after(3 * sec);
    EXPECT_TRUE(d.busy());
    d.frame(128);
    EXPECT_TRUE(d.busy()) << "through the next frame";
    // BUSY is HIGH already, so receive() goes on at once and strobes 1 ms after the frame, by
    // which time the answer, due after 500 us, is ready. Taking it lets the line drop.
    EXPECT_EQ(d.receive(), 0x85);
    d.after(1 * ms);
    EXPECT_FALSE(d.busy());
}

TEST(StopByItself, StopAfterWhilePlayingOrRecording)
{
    for (uint8_t code : {2, 10}) {
        sim::Options o = blank_tape(60);
        o.stop_after_sec = 1.5;
        LineDriver d(o);
        d.frame(code);
        uint64_t t = d.now();
        EXPECT_EQ(d.receive(), code);
        ASSERT_TRUE(d.wait_for(LineDriver::BUSY, true, t + 10 * sec));
        // The 1.5 s count from the end of the frame that started the tape, for PLAY and REC alike.
        EXPECT_EQ(d.now(), t + 1500 * ms) << int(code);
        EXPECT_EQ(d.exchange(1), 1);
        EXPECT_FALSE(d.busy());
    }
}

TEST(StopByItself, StopAfterLeavesWindingAlone)
{
    sim::Options o = blank_tape(600);
    o.stop_after_sec = 1;
    LineDriver d(o);
    EXPECT_EQ(d.exchange(3), 3);
    // Three times the limit goes by, and 600 s of tape need 20 s at 30 times, so neither the limit
    // nor the tape's end stops the winding here.
    d.after(3 * sec);
    EXPECT_FALSE(d.busy());
    EXPECT_EQ(d.exchange(129), 3);
}

TEST(NoControlLines, FramesIgnoredBusyAndStatusLowKeyPressesPlay)
{
    sim::Options o;
    o.no_control = true;
    LineDriver d(o);
    EXPECT_FALSE(d.busy());
    EXPECT_FALSE(d.status());
    EXPECT_EQ(d.exchange(2), no_busy);
    d.rec().key(d.now());
    uint64_t t = d.now();
    ASSERT_TRUE(d.wait_for(LineDriver::RDATA, true, t + 10 * sec));
    // The signal takes the whole way from the tape's start, which shows that the PLAY frame sent
    // before the key press did not move the tape.
    EXPECT_EQ(d.now(), t + recorder_model::demo_layout().start[0]);
}

} // namespace
