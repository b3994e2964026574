// Image -> playback onto a simulated cassette -> capture -> image: the
// same levels and run lengths come back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "testkit.h"

using testkit::SimRun;
using testkit::TempDir;

namespace
{

std::vector<uint32_t> inner(const std::string &payload)
{
    auto r = testkit::runs_of(payload, payload.size() * 8);
    if (r.size() < 2)
        return {};
    return std::vector<uint32_t>(r.begin() + 1, r.end() - 1);
}

struct Case {
    const char *why;
    bool ttune_format;
    double jitter_us;
    uint32_t rate = 8000;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

class RoundTrip : public ::testing::TestWithParam<Case>
{
};

TEST_P(RoundTrip, LevelsAndRunsComeBack)
{
    const Case &c = GetParam();
    TempDir d;
    auto runs = testkit::random_runs(4001, 10, 5); /* odd: the lead-out is LOW */
    std::vector<uint32_t> all = {4000};
    all.insert(all.end(), runs.begin(), runs.end());
    all.push_back(4000);
    std::string payload = testkit::bits_from_runs(all);
    std::string in = "in.tap", tape = d.file("t.tap"), out = "out.tap";
    testkit::write_file(d.file(in),
                        c.ttune_format
                            ? testkit::ttune_bytes(c.rate, static_cast<uint32_t>(payload.size() * 8), payload)
                            : testkit::x1emu_bytes(c.rate, payload));

    /* the cassette is kept on a grid finer than the samples */
    SimRun w = testkit::run_sim(
        {"--blank", "120", "--save-tape", tape, "--save-rate", "200000", "W", "-c1000", "-i5", in}, d.path());
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    ASSERT_NE(w.out.find("書き込み終了\n"), std::string::npos) << w.out;

    SimRun r = testkit::run_sim({"--tape", tape, "--jitter-us", std::to_string(c.jitter_us), "R", "-c1000",
                                 "-s" + std::to_string(c.rate), "-k2", "-i1", "-t2", out},
                                d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string got = testkit::read_file(d.file(out));
    ASSERT_GT(got.size(), 4u);
    auto back = inner(got.substr(4));
    if (c.rate == 8000) {
        EXPECT_EQ(back, runs) << c.why;
        return;
    }
    /* at rates that do not divide a second into whole microseconds, every
     * run comes back within one sample, and the whole stretch keeps its
     * length: a
     * playback a few per cent fast shows there, not in runs this short */
    ASSERT_EQ(back.size(), runs.size()) << c.why;
    int64_t sent = 0, got_back = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        int64_t diff = static_cast<int64_t>(back[i]) - static_cast<int64_t>(runs[i]);
        EXPECT_LE(diff * diff, 1) << c.why << " run " << i;
        sent += runs[i];
        got_back += back[i];
    }
    EXPECT_LE(std::abs(got_back - sent), sent / 1000) << c.why << ": " << got_back << " of " << sent;
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values(Case{"X1EMU", false, 0}, Case{"XMIL T-TUNE", true, 0},
                                           Case{"X1EMU with jitter", false, 15},
                                           Case{"XMIL T-TUNE with jitter", true, 15},
                                           Case{"X1EMU at 44100 Hz", false, 0, 44100},
                                           Case{"X1EMU at 48000 Hz", false, 0, 48000},
                                           Case{"XMIL T-TUNE at 44100 Hz with jitter", true, 3, 44100}));

TEST(RoundTrip, RecordingStoppedByTheUserKeepsWhatWasRecorded)
{
    /* STOP pressed 3 s into recording: the first 2.8 s of the image (after
     * the 200 ms lead-in) are on the tape, nothing after them */
    TempDir d;
    auto runs = testkit::random_runs(8001, 10, 9);
    std::vector<uint32_t> all = {4000};
    all.insert(all.end(), runs.begin(), runs.end());
    all.push_back(4000);
    std::string in = "in.tap", tape = d.file("t.tap"), out = "out.tap";
    testkit::write_file(d.file(in), testkit::x1emu_bytes(8000, testkit::bits_from_runs(all)));
    SimRun w = testkit::run_sim(
        {"--blank", "60", "--save-tape", tape, "--stop-after", "3", "W", "-c1000", in}, d.path());
    ASSERT_EQ(w.status, 0);
    ASSERT_NE(w.out.find("ブレークされました\n"), std::string::npos) << w.out;
    SimRun r = testkit::run_sim({"--tape", tape, "R", "-c1000", "-k2", "-i1", "-t2", out}, d.path());
    ASSERT_EQ(r.status, 0);
    std::string got = testkit::read_file(d.file(out));
    ASSERT_GT(got.size(), 4u);
    auto back = inner(got.substr(4));
    ASSERT_GT(back.size(), 100u);
    /* every run but the cut-off last one comes back unchanged */
    std::vector<uint32_t> kept(back.begin(), back.end() - 1);
    std::vector<uint32_t> prefix(runs.begin(), runs.begin() + static_cast<long>(kept.size()));
    EXPECT_EQ(kept, prefix);
    uint64_t samples = 4000;
    for (uint32_t x : back)
        samples += x;
    EXPECT_NEAR(static_cast<double>(samples), 2.8 * 8000, 0.02 * 8000) << "recorded up to the stop";
}

} // namespace
