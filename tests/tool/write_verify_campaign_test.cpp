// W -v's "written and verified" against the cassette it left: random
// images, random hold-ups and imperfect playback, a fixed set of seeds
// (more with bench_write_verify).
#include <gtest/gtest.h>

#include "testkit.h"
#include "write_verify_campaign.h"

namespace
{

/* A recording of runs (in samples of rate) as a cassette saved at 200000
 * Hz would hold it: begun `lead` seconds in, each change moved by moved[i]
 * seconds, the period scaled by `speed`. */
std::string saved_of(const std::vector<uint32_t> &runs, uint32_t rate, double lead, double speed,
                     const std::vector<std::pair<size_t, double>> &moved = {})
{
    std::vector<double> at;
    double t = lead;
    for (size_t i = 0; i + 1 < runs.size(); i++) {
        t += runs[i] / double(rate) * speed;
        at.push_back(t);
    }
    for (auto [i, d] : moved)
        at[i] += d;
    std::vector<uint32_t> out;
    uint64_t last = 0;
    for (double a : at) {
        uint64_t s = uint64_t(a * 200000 + 0.5);
        out.push_back(uint32_t(s - last));
        last = s;
    }
    out.push_back(200000);
    return testkit::x1emu_bytes(200000, testkit::bits_from_runs(out));
}

TEST(WriteVerifyCampaign, TheCheckerTellsARecordingFromAnotherSignal)
{
    const std::vector<uint32_t> runs = {8000, 3, 5, 2, 8, 4, 4, 2, 8000};
    std::vector<uint32_t> missing = runs;
    missing.erase(missing.begin() + 3, missing.begin() + 5); /* a pulse gone, its time kept */
    missing[2] += 10;
    struct Case {
        const char *why;
        std::string saved;
        bool good;
    } cases[] = {
        {"the recording, begun later", saved_of(runs, 8000, 1.3, 1.0), true},
        {"played a whole-nanosecond period fast", saved_of(runs, 8000, 0.2, 0.99997), true},
        {"one change a fifth of a period late", saved_of(runs, 8000, 0.2, 1.0, {{4, 25e-6}}), true},
        {"one change half a period late", saved_of(runs, 8000, 0.2, 1.0, {{4, 62.5e-6}}), false},
        {"a run a period short", saved_of(runs, 8000, 0.2, 1.0, {{5, -125e-6}, {6, -125e-6}, {7, -125e-6}}),
         false},
        {"a pulse missing", saved_of(missing, 8000, 0.2, 1.0), false},
        {"1 % fast", saved_of(runs, 8000, 0.2, 0.99), false},
        {"blank", testkit::x1emu_bytes(200000, std::string(1000, '\0')), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(campaign::check_recording(runs, 8000, c.saved).empty(), c.good)
            << c.why << ": " << campaign::check_recording(runs, 8000, c.saved);
}

TEST(WriteVerifyCampaign, NoTapeSaidVerifiedThatIsNotTheImage)
{
    testkit::TempDir d;
    bool first = false, again = false;
    for (uint32_t seed : {3u, 7u, 11u, 19u, 23u, 42u, 57u, 64u, 77u, 91u, 101u, 118u}) {
        campaign::Trial t = campaign::run(seed, MAGNO_SIM_PATH, X1TAP_PATH, d.path());
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + t.command);
        EXPECT_TRUE(t.status == 0 || t.status == 3) << t.status;
        if (t.status == 0) {
            EXPECT_TRUE(t.tape_good) << t.judged;
            first = first || t.writes == 1;
            again = again || t.writes > 1;
        }
    }
    /* the seeds cover a tape verified at once and one verified after
     * another write */
    EXPECT_TRUE(first);
    EXPECT_TRUE(again);
}

} // namespace
