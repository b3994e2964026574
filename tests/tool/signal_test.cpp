// Stop signals delivered at exact virtual times (magno-sim --signal-at):
// inside the capture and playback loops the first one is a break and the
// command ends normally, keeping the samples and stopping the recorder;
// outside the loops, or a second one, ends the run as killed by the
// signal with the lines at rest. Real signals from outside are taken the
// same way, at the virtual time the processor notices them.
#include <algorithm>
#include <csignal>
#include <dirent.h>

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

/* The last cli before t: where the loop running at t started. */
uint64_t last_cli_before(const std::vector<Event> &all, uint64_t t)
{
    uint64_t at = 0;
    for (const auto &e : all)
        if (e.ev == "cli" && e.t <= t)
            at = e.t;
    return at;
}

/* The recorder was told STOP (frame 01) after time t. */
bool stop_sent_after(const std::vector<Event> &all, uint64_t t)
{
    for (const auto &e : all)
        if (e.t > t && e.ev == "rec" && e.value == "frame 01")
            return true;
    return false;
}

uint32_t le32(const std::string &b)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
                                 static_cast<uint8_t>(b[2]) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24);
}

TEST(SignalAt, InACaptureIsABreakThatKeepsEverySampleAtItsRate)
{
    const struct {
        const char *why;
        uint32_t rate;
        const char *at;
        int status; /* a stop before the first level change captured no signal */
    } cases[] = {
        {"Ctrl-C at the default rate, in the demo's leading blank", 8000, "1000:INT", 3},
        {"kill at 44100 Hz, in the demo's first program", 44100, "2500:TERM", 0},
        {"terminal closed, in the silent gap after the first program: nothing trimmed", 8000, "4000:HUP", 0},
    };
    for (const auto &c : cases) {
        TempDir d;
        std::string trace = d.file("t.csv");
        std::vector<std::string> tool = {"R", "-c1000", "-t1", "-k3", "-i1", "-s" + std::to_string(c.rate)};
        std::vector<std::string> args = {"--trace", trace, "--signal-at", c.at};
        args.insert(args.end(), tool.begin(), tool.end());
        args.push_back("r.tap");
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("中断されました\n"), std::string::npos) << c.why << "\n" << r.out;
        EXPECT_NE(r.out.find(c.status ? "信号がありませんでした（エッジ0）\n" : "完了！\n"),
                  std::string::npos)
            << c.why;

        auto all = testkit::read_trace(trace);
        auto sigs = testkit::only(all, "signal");
        ASSERT_EQ(sigs.size(), 1u) << c.why;
        EXPECT_TRUE(stop_sent_after(all, sigs[0].t)) << c.why << ": the recorder goes on playing";

        std::string img = testkit::read_file(d.file("r.tap"));
        ASSERT_GE(img.size(), 4u) << c.why << ": no image";
        EXPECT_EQ(le32(img), c.rate) << c.why;
        /* every sample from the loop's start to the signal, none trimmed
         * (the grid's moves at edges shift the count a little) */
        uint64_t ns = sigs[0].t - last_cli_before(all, sigs[0].t);
        double bytes = static_cast<double>(ns) * c.rate / 8e9;
        EXPECT_NEAR(static_cast<double>(img.size() - 4), bytes, 1.0 + bytes * 0.005) << c.why;

        /* and exactly the samples the same capture took without the stop */
        tool.push_back("full.tap");
        SimRun full = testkit::run_sim(tool, d.path());
        ASSERT_EQ(full.status, 0) << c.why << "\n" << full.out;
        std::string whole = testkit::read_file(d.file("full.tap"));
        ASSERT_GE(whole.size(), img.size()) << c.why;
        EXPECT_TRUE(whole.compare(0, img.size(), img) == 0) << c.why << ": the kept samples differ";
    }
}

TEST(SignalAt, InAPlaybackIsABreakThatSaysWhatIsOnTheTapeAndStopsTheRecorder)
{
    TempDir d;
    testkit::write_file(d.file("w.tap"), testkit::x1emu_bytes(8000, std::string(16000, '\x0f')));
    std::string trace = d.file("t.csv");
    SimRun r = testkit::run_sim(
        {"--blank", "60", "--trace", trace, "--signal-at", "2000:HUP", "W", "-c1000", "w.tap"}, d.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("終了するまでロックします。ＣＭＴを停止でブレークします。\n"
                         "ブレークされました\n"
                         "書き込み済み:00:01 / 00:16\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("無音部分を"), std::string::npos) << "no idle stretch after a break";

    auto all = testkit::read_trace(trace);
    auto sigs = testkit::only(all, "signal");
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_TRUE(stop_sent_after(all, sigs[0].t)) << "the recorder goes on recording";
    /* the loop ends at its next bit: no data bit (5f) is written more
     * than one bit period (125 us) after the signal */
    for (const auto &e : testkit::only(all, "out")) {
        if (e.t > sigs[0].t + 125000) {
            EXPECT_NE(e.value, "5f") << "a bit played at " << e.t;
        }
    }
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

/* Every name in a folder. */
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct RealCase {
    const char *why;
    std::vector<std::string> tool;
    std::vector<int> signals;
    const char *says;              /* on the console after the break; nullptr: killed */
    std::vector<std::string> left; /* the folder's files afterwards */
};

TEST(RealSignal, InALoopIsTheBreakAtTheVirtualTimeItIsNoticed)
{
    /* walked pass by pass, an hour of tape takes the simulator far longer
     * than the signals take to arrive, so they come inside the loop */
    const char *const looping = "ＣＭＴを停止でブレークします。\n";
    const RealCase cases[] = {
        {"Ctrl-C in a capture keeps the samples and writes the image",
         {"--tape", "w.tap", "R", "-c1000", "-t60", "-k3600", "-i1", "r.tap"},
         {SIGINT},
         "中断されました\nCZ8RL1ステータス code=01h(STOP)\n",
         {"r.tap", "t.csv", "w.tap"}},
        {"kill in a capture is the same break",
         {"--tape", "w.tap", "R", "-c1000", "-t60", "-k3600", "-i1", "r.tap"},
         {SIGTERM},
         "中断されました\n",
         {"r.tap", "t.csv", "w.tap"}},
        {"a closed terminal in a playback ends it with what is on the tape",
         {"--blank", "3600", "W", "-c1000", "-i1", "w.tap"},
         {SIGHUP},
         "ブレークされました\n書き込み済み:",
         {"t.csv", "w.tap"}},
        {"a second signal before the first is noticed ends the run, nothing half written left",
         {"--tape", "w.tap", "R", "-c1000", "-t60", "-k3600", "-i1", "r.tap"},
         {SIGINT, SIGTERM},
         nullptr,
         {"w.tap"}},
    };
    for (const auto &c : cases) {
        TempDir d;
        /* ten minutes of pulses, to capture or to play */
        testkit::write_file(d.file("w.tap"), testkit::x1emu_bytes(8000, std::string(600000, '\x0f')));
        std::vector<std::string> args = {"--pass-by-pass", "--trace", "t.csv"};
        args.insert(args.end(), c.tool.begin(), c.tool.end());
        SimRun r = testkit::run_sim_signalled(args, d.path(), looping, c.signals);
        EXPECT_EQ(names_in(d.path()), c.left) << c.why;
        if (!c.says) {
            EXPECT_EQ(r.signal, c.signals.back()) << c.why << ": status " << r.status << "\n" << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.why << "\n" << r.out << r.err;
        size_t said = r.out.find(c.says);
        EXPECT_TRUE(said != std::string::npos && said > r.out.find(looping)) << c.why << "\n" << r.out;
        auto all = testkit::read_trace(d.file("t.csv"));
        auto sigs = testkit::only(all, "signal");
        ASSERT_EQ(sigs.size(), 1u) << c.why;
        EXPECT_TRUE(stop_sent_after(all, sigs[0].t)) << c.why << ": the recorder goes on";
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
