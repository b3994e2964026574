/*
 * What the recorder writes into the trace: its decisions as rec events,
 * and every change of its lines as an in event.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"
#include "line_driver.h"

using namespace simtest;

namespace
{

struct Event {
    uint64_t t;
    std::string ev, value;
};

std::vector<Event> read_trace(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::vector<Event> out;
    std::getline(in, line);
    EXPECT_EQ(line, "time_ns,event,value");
    while (std::getline(in, line)) {
        size_t a = line.find(','), b = line.find(',', a + 1);
        // The value runs from the second comma to the end of the line. stoull throws if the time
        // is not a number, which fails the test.
        out.push_back({std::stoull(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

std::string decisions(const std::vector<Event> &trace)
{
    std::string out;
    for (const Event &e : trace)
        if (e.ev == "rec")
            out += (out.empty() ? "" : ";") + e.value;
    return out;
}

TEST(Trace, InEventsAreEveryChangeOfTheLines)
{
    testkit::TempDir tmp;
    std::string path = tmp.file("in.csv");
    recorder_model::Trace trace;
    ASSERT_TRUE(trace.open(path));
    LineDriver d(sim::Options{}, &trace);
    d.exchange(128);
    d.exchange(2);
    d.after(1500 * ms);
    trace.close();
    std::vector<Change> want;
    for (const Event &e : read_trace(path))
        if (e.ev == "in")
            want.push_back({e.t, uint8_t(std::stoul(e.value, nullptr, 16))});
    // The driver's log opens with the line state at time 0, so for the counts to match, the trace
    // has to hold that initial state as an in event too.
    ASSERT_EQ(want.size(), d.log().size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(want[i].t, d.log()[i].t) << i;
        EXPECT_EQ(want[i].in, d.log()[i].in) << i;
    }
}

TEST(Trace, DecisionsOfPlayToTheEndAndOfABrokenSearch)
{
    testkit::TempDir tmp;
    std::string path = tmp.file("rec.csv");
    recorder_model::Trace trace;
    ASSERT_TRUE(trace.open(path));
    LineDriver d(blank_tape(1), &trace);
    d.exchange(2);
    d.after(2 * sec);
    d.exchange(6);
    ASSERT_TRUE(d.wait_for(LineDriver::BUSY, false, d.now() + sec));
    // A bit pulse of 50 us is too short, so this single bit leaves a bad-frame event and no
    // answer.
    d.frame_raw(1000, {{250, 50}});
    d.after(10 * ms);
    // The recorder is already stopped, which is why frame 01 is followed by its answer with no
    // state event between them.
    d.exchange(1);
    trace.close();
    EXPECT_EQ(decisions(read_trace(path)),
              "frame 02;state PLAY;answer 02;stop end;state STOP;frame 06;state AREW;answer 06;search;"
              "stop end;state STOP;bad-frame;frame 01;answer 01");

    recorder_model::Trace t2;
    // The same path is opened again while the expected text holds just the second run, so open()
    // has to start the file anew.
    ASSERT_TRUE(t2.open(path));
    LineDriver s(blank_tape(600), &t2);
    s.exchange(5);
    ASSERT_TRUE(s.searching());
    ASSERT_TRUE(s.break_search());
    EXPECT_EQ(s.receive(), 255);
    t2.close();
    EXPECT_EQ(decisions(read_trace(path)), "frame 05;state AFF;answer 05;search;break;state STOP;answer ff");
}

} // namespace
