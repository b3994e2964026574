/*
 * The judge's campaign (tests/common/judge_campaign.h) on a fixed set of
 * seeds: tapes written here, captured under a guest's timer tick, with
 * and without one edit clear of every stretch. An edit compared within
 * tolerance is a difference the comparison let through; a copy without
 * one called different is a false alarm. More seeds: bench_judge_campaign.
 */
#include <gtest/gtest.h>

#include "judge_campaign.h"

TEST(JudgeCampaign, EveryEditOutsideTheMapsIsADifferenceAndNoCopyWithoutOneIs)
{
    /* seeds 1 to 300: 121 of them compared an edit within tolerance
     * where it lay beside or between a tick's stretches (bits swapped
     * behind one: 82; a pulse put in beside one: 4; a pulse missing across
     * one: 54, 98; a run
     * stretched across one: 27, 34) */
    for (uint32_t seed = 1; seed <= 300; seed++) {
        const judge::Trial t = judge::make_trial(seed);
        TapeComparison c;
        const judge::Verdict v = judge::run_trial(t, c);
        EXPECT_EQ(v, judge::right) << t.what << ": " << judge::verdict_names[v];
    }
}
