// A fixed set of the capture campaign's seeds (bench_capture_campaign runs
// more): for each, the clean capture of a simulated tape and R, R -g and
// R -g3 of it over random hold-ups. No result that exits 0 lies outside the
// tolerance and none that exits 0 or 4 is wrong outside its map. (Further
// passes refused as another tape are counted by the bench tool: the pairing
// of passes still refuses some where the tape's jitter is large.)
#include <gtest/gtest.h>

#include "capture_campaign.h"
#include "testkit.h"

namespace
{

/* A signal of the given runs (the first LOW), from sample 100 on. */
Signal of_runs(const std::vector<uint64_t> &runs)
{
    Signal s;
    s.rate = 8000;
    uint64_t t = 100;
    for (uint64_t r : runs) {
        s.edges.push_back(t);
        t += r;
    }
    s.samples = t + 100;
    return s;
}

std::vector<uint64_t> tone_then_data()
{
    std::vector<uint64_t> r(200, 2);
    for (int i = 0; i < 100; i++)
        r.push_back(i % 3 == 0 ? 4 : 2);
    return r;
}

struct CheckCase {
    const char *why;
    std::vector<uint64_t> got;
    std::vector<Gap> lost;
    bool wrong;
};

/* The campaign's own judge: it must find what is wrong outside a map and
 * let pass what a lost stretch explains. */
TEST(CaptureCampaign, TheCheckerFindsWhatIsWrongOutsideTheMap)
{
    const std::vector<uint64_t> clean = tone_then_data();
    /* the clean runs with `n` of them from `at` on replaced */
    auto with = [&](size_t at, size_t n, std::vector<uint64_t> runs) {
        std::vector<uint64_t> r = clean;
        r.erase(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + n));
        r.insert(r.begin() + static_cast<long>(at), runs.begin(), runs.end());
        return r;
    };
    const std::vector<CheckCase> cases = {
        {"the clean capture itself", clean, {}, false},
        {"two runs of the data one sample off", with(249, 2, {3, 1}), {}, false},
        {"a run 4 samples long came out 2 (changes moved beyond the tolerance)",
         with(250, 3, {4, 2, 4}),
         {},
         true},
        {"a pulse missing (two changes), no map", with(240, 3, {8}), {}, true},
        {"the same pulse missing inside a lost stretch", with(240, 3, {8}), {{609, 6, GAP_LOST}}, false},
        {"the same pulse missing, the lost stretch elsewhere", with(240, 3, {8}), {{409, 6, GAP_LOST}}, true},
        {"the tone four samples longer, no map", with(50, 1, {6}), {}, true},
        {"a change put on the first sample of a one-sample stretch, where the clean one is a sample later",
         with(203, 2, {3, 3}),
         {{511, 1, GAP_LOST}},
         false},
        {"a pulse missing beside a one-sample stretch", with(201, 3, {8}), {{505, 1, GAP_LOST}}, true},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.why);
        GapMap map;
        map.rate = 8000;
        map.gaps = c.lost;
        EXPECT_EQ(campaign_check(of_runs(clean), of_runs(c.got), map).errors > 0, c.wrong);
    }
    /* the tone behind a lost stretch four samples later than the clean
     * capture's (a stretch filled by time where the clean one rounded
     * its runs): the runs all agree once paired by the data behind it */
    GapMap map;
    map.rate = 8000;
    map.gaps.push_back({100 + 2 * 50, 6, GAP_LOST});
    EXPECT_EQ(campaign_check(of_runs(clean), of_runs(with(50, 1, {6})), map).errors, 0u);
    /* five cycles later behind a long stretch, and a short one further
     * in the tone before the data tells which cycle is which: the pick
     * behind the first is a guess that the second may move (seed 858 at
     * 22050 Hz: two cycles, 16 samples behind 323 lost) */
    /* the first change 20 samples early behind stretches in the leading
     * silence that hold 40 samples (each counted to a sample: a tick
     * every few ms at 200000 Hz) */
    {
        Signal early = of_runs(clean);
        for (uint64_t &e : early.edges)
            e -= 20;
        GapMap silence;
        silence.rate = 8000;
        silence.gaps = {{10, 20, GAP_LOST}, {40, 20, GAP_LOST}};
        EXPECT_EQ(campaign_check(of_runs(clean), early, silence).errors, 0u);
    }
    map.gaps = {{100 + 2 * 50, 60, GAP_LOST}, {100 + 2 * 150 + 20, 2, GAP_LOST}};
    const CampaignCheck five = campaign_check(of_runs(clean), of_runs(with(50, 1, {22})), map);
    EXPECT_EQ(five.errors, 0u) << five.first;
}

/* The clean capture of the trial's tape, then R, R -g and R -g3 of it
 * (their results in res): each exits 0, 3 or 4, none that exits 0 lies
 * outside the tolerance and none is wrong outside its map. */
void run_right_or_say_so(const CampaignTrial &t, std::vector<CampaignResult> &res)
{
    testkit::TempDir d;
    CampaignTools tools{MAGNO_SIM_PATH, X1TAP_PATH, d.path()};
    res = campaign_run(t, tools);
    ASSERT_EQ(res.size(), 3u) << "the clean capture failed";
    for (const CampaignResult &r : res) {
        SCOPED_TRACE(r.mode);
        EXPECT_TRUE(r.status == 0 || r.status == 3 || r.status == 4) << r.status;
        EXPECT_FALSE(r.exit0_outside) << r.check.first << "; " << r.x1tap_line;
        EXPECT_FALSE(r.wrong_outside_map) << r.check.first;
    }
}

TEST(CaptureCampaign, FixedSeedsRightOrSaySo)
{
    /* 458: 48000 Hz, 13 us of jitter; R -g3 filled 103 runs of a tone
     * from the second pass and kept a run of 13 samples where the clean
     * capture has 10 (30 %), exit 0: the fill's bounds took the first's
     * lengths only where the other showed 13, never 10 (827 alike at
     * 19 us); 858: R -g at 22050 Hz, right outside its map, counted wrong
     * by the checker behind two lost stretches in a tone; 888: 48000 Hz,
     * 18 us of jitter, R -g3 exit 0 with a tone cycle too many: pass 1
     * lost a stretch of the leading tone and the pairing picked the tone
     * up behind it a cycle off, down to pass 3's first change, while both
     * captures' first change is the tone's start */
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 458u, 827u, 858u, 888u}) {
        const CampaignTrial t = campaign_trial(seed);
        SCOPED_TRACE(t.describe());
        std::vector<CampaignResult> res;
        ASSERT_NO_FATAL_FAILURE(run_right_or_say_so(t, res));
    }
}

TEST(CaptureCampaign, QuietFixedSeedsRightOrSaySo)
{
    /* hold-ups in the leading silence and the blank of every pass: R -g3
     * reads the tape again until each stretch is told by a pass that saw
     * the line there (seeds 16 to 30 on the demo itself, where before the
     * stretches of every pass overlapped and -g3 ended with them lost; 3
     * and 5 on the demo with lone pulses in its silences) */
    testkit::TempDir tape_dir;
    CampaignTools make{MAGNO_SIM_PATH, X1TAP_PATH, tape_dir.path()};
    const std::string tape = tape_dir.path() + "/quiet.tap";
    ASSERT_TRUE(campaign_quiet_tape(make, tape));
    for (uint32_t seed : {16u, 22u, 28u, 30u, 3u, 5u}) {
        const CampaignTrial t = campaign_quiet_trial(seed, tape);
        SCOPED_TRACE(t.describe());
        std::vector<CampaignResult> res;
        ASSERT_NO_FATAL_FAILURE(run_right_or_say_so(t, res));
        EXPECT_EQ(res[2].status, 0) << res[2].left << " stretches left";
    }
}

TEST(CaptureCampaign, TickFixedSeedsRightOrSaySo)
{
    /* a guest's timer tick in every pass, 15-40 us every 2-10 ms: the
     * further passes of R -g3 are the tape (seeds 4, 11, 13, 15 and 17
     * were refused as another tape, "合いません"), and what they fill is
     * within the tolerance of the clean capture (in 85 a fill put a change
     * in a tone at the far end of the first's lost samples: a run of 7
     * where the clean capture has 5; in 72 R -g, right outside its map,
     * was counted wrong by the checker beside a tick's one-sample stretch,
     * in 144 at 200000 Hz behind the ticks of the leading silence) */
    for (uint32_t seed : {4u, 11u, 13u, 15u, 17u, 85u, 72u, 144u}) {
        const CampaignTrial t = campaign_tick_trial(seed);
        SCOPED_TRACE(t.describe());
        std::vector<CampaignResult> res;
        ASSERT_NO_FATAL_FAILURE(run_right_or_say_so(t, res));
        EXPECT_EQ(res[2].refused, 0);
        EXPECT_GE(res[2].further, 1);
    }
}

} // namespace
