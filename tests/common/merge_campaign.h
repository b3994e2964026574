/*
 * A randomized campaign of merges against a ground truth: the simulated
 * recorder's demo cassette captured once without hold-ups (the truth) and
 * two or three more times with random hold-ups (-g), each merged by x1tap
 * and judged against the truth by `x1tap compare --tolerance` and by a
 * checker of its own. One seed is one trial: the rate (8000, 22050, 44100,
 * 48000 or 200000 Hz), the recorder's speed, wow and jitter, and the
 * hold-ups of every capture follow from it.
 *
 * The truth shares the first capture's speed, wow, jitter and their seed:
 * the simulated tape plays alike while the loop is held up, so outside
 * its hold-ups the first capture is the truth to the sample, and a merge,
 * on the first capture's time line, must be the truth outside the
 * stretches its map leaves.
 */
#ifndef MAGNO_TESTS_MERGE_CAMPAIGN_H
#define MAGNO_TESTS_MERGE_CAMPAIGN_H

#include <cstdint>
#include <string>
#include <vector>

#include "gapmap.h"
#include "tapsignal.h"

struct CampaignTools {
    std::string sim;   /* magno-sim */
    std::string x1tap; /* x1tap */
    std::string dir;   /* a folder for the trial's files */
};

/* What one merge came to. */
struct MergeVerdict {
    std::string what;             /* the command, for the report */
    int status = -1;              /* x1tap merge's (or R's) exit status */
    bool refused = false;         /* exit 2: called another tape */
    bool different = false;       /* the other capture is of another tape: refused is right */
    bool zero_left_wrong = false; /* exit 0 and not the truth within the tolerance */
    uint64_t wrong_outside = 0;   /* stretches outside the result's map that differ from the truth */
    std::string detail;
};

struct TrialResult {
    unsigned seed = 0;
    uint32_t rate = 0;
    std::string options;              /* the recorder's, for the report */
    std::vector<MergeVerdict> merges; /* of 2 captures, of 3 */
    bool skipped = false;             /* a capture failed to run: nothing judged */
    std::string why_skipped;
};

/* The wrong stretches of `got` (on the truth's time line, with its map)
 * against `truth`: between the map's lost and disputed stretches, the
 * same count of level changes, and each run between two of them as long
 * as the truth's within a few samples and the jitter, or a quarter of
 * the run. */
uint64_t campaign_wrong_outside(const Signal &truth, const Signal &got, const GapMap &map, double jitter_us,
                                std::string &detail);

/* One trial; `three`: also the merge of three captures; `passes`: also
 * R -g3 with the hold-ups spread over its passes; `other`: also the merge
 * of the first with a capture of another tape (two bits of the second
 * program's data swapped), which must be refused. */
TrialResult campaign_trial(const CampaignTools &tools, unsigned seed, bool three = true, bool passes = true,
                           bool other = false);

#endif
