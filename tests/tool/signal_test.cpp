// Stop signals delivered at exact virtual times (magno-sim --signal-at):
// outside the capture and playback loops they end the run as killed by
// the signal with the lines at rest.
#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit.h"

using testkit::Event;
using testkit::SimRun;
using testkit::TempDir;

namespace
{

/* Whether the gate was masked at time t, by the trace's cli/sti events. */
bool masked_at(const std::vector<Event> &all, uint64_t t)
{
    bool masked = false;
    for (const auto &e : all) {
        if (e.t > t)
            break;
        if (e.ev == "cli")
            masked = true;
        else if (e.ev == "sti")
            masked = false;
    }
    return masked;
}

struct KillCase {
    const char *why;
    std::vector<std::string> tool; /* the tool's command line */
    const char *at;                /* --signal-at value */
    int sig;
    const char *name;
    bool masked; /* the gate is masked at that moment */
};

TEST(SignalAt, OutsideTheLoopsEndsTheRunAsKilledWithTheLinesAtRest)
{
    const KillCase cases[] = {
        {"lines at rest after set-up", {"C", "-c1000", "1"}, "50:INT", SIGINT, "INT", false},
        {"in the middle of a status exchange", {"C", "-c1000", "1"}, "105:TERM", SIGTERM, "TERM", true},
        {"lead-in before the playback", {"W", "-c1000", "-i1", "w.tap"}, "200:HUP", SIGHUP, "HUP", false},
        {"idle stretch after the playback",
         {"W", "-c1000", "-i1", "w.tap"},
         "1500:INT",
         SIGINT,
         "INT",
         false},
        {"lead-in before the capture", {"R", "-c1000", "-t1", "r.tap"}, "200:TERM", SIGTERM, "TERM", false},
    };
    for (const auto &c : cases) {
        TempDir d;
        testkit::write_file(d.file("w.tap"), testkit::x1emu_bytes(8000, std::string(1000, '\x0f')));
        std::string trace = d.file("t.csv");
        std::vector<std::string> args = {"--blank", "60", "--trace", trace, "--signal-at", c.at};
        args.insert(args.end(), c.tool.begin(), c.tool.end());
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.signal, c.sig) << c.why << ": status " << r.status << "\n" << r.err;

        auto all = testkit::read_trace(trace);
        auto sigs = testkit::only(all, "signal");
        ASSERT_EQ(sigs.size(), 1u) << c.why;
        EXPECT_EQ(sigs[0].value, c.name) << c.why;
        uint64_t at_ns = std::stoull(c.at) * 1000000;
        EXPECT_GE(sigs[0].t, at_ns) << c.why << ": delivered early";
        EXPECT_EQ(masked_at(all, sigs[0].t), c.masked) << c.why << ": not the moment the case is about";
        auto outs = testkit::only(all, "out");
        ASSERT_FALSE(outs.empty());
        EXPECT_EQ(outs.back().value, "7f") << c.why << ": lines not at rest at the end";
        EXPECT_GE(outs.back().t, sigs[0].t) << c.why << ": no idle byte written for the signal";
        EXPECT_NE(access(d.file("r.tap").c_str(), F_OK), 0) << c.why;
    }
}

TEST(SignalAt, SignalsAreDeliveredInTimeOrderAtTheirOwnTimes)
{
    /* given out of order; the earlier one ends the run */
    TempDir d;
    std::string trace = d.file("t.csv");
    SimRun r = testkit::run_sim(
        {"--trace", trace, "--signal-at", "90:TERM", "--signal-at", "60:HUP", "C", "-c1000"}, d.path());
    EXPECT_EQ(r.signal, SIGHUP);
    auto sigs = testkit::only(testkit::read_trace(trace), "signal");
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].value, "HUP");
    EXPECT_EQ(sigs[0].t, 60000000u) << "taken at its own time, not at the end of the 100 ms rest";
}

} // namespace
