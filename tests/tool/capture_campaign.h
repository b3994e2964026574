/*
 * A randomized campaign against R's promise: a capture that exits 0 is the
 * tape within the tolerant comparison, and one that exits 4 is the tape
 * outside the stretches its map calls lost.
 *
 * Each trial is one simulated tape (the demo cassette at one of five
 * rates, with wow, jitter and a speed error) and a set of hold-ups of the
 * virtual processor, from a fraction of a sample period to tens of
 * milliseconds, some in the leading silence and some in the passes that
 * -g3 reads again. The same tape is captured without hold-ups (the ground
 * truth), then with them by R, R -g and R -g3; each result is judged by
 * `x1tap compare --tolerance` and by a checker of its own here, which
 * pairs the level changes run by run.
 */
#ifndef MAGNO_TESTS_CAPTURE_CAMPAIGN_H
#define MAGNO_TESTS_CAPTURE_CAMPAIGN_H

#include <cstdint>
#include <string>
#include <vector>

#include "gapmap.h"
#include "tapsignal.h"

struct CampaignTrial {
    uint32_t seed = 0;
    uint32_t rate = 8000;
    double wow_pct = 0, jitter_us = 0, speed_pct = 0;
    std::vector<std::pair<double, double>> stalls; /* (ms of virtual time, us) */
    /* the timer ticks of a guest, each series as magno-sim's --tick takes
     * it ("MS:US:SPREAD"): held up with the stalls */
    std::vector<std::string> ticks;
    std::string tape; /* the cassette's recording; "": the demo */
    /* the simulator's options for the tape and its faults */
    std::vector<std::string> sim_options(bool with_stalls) const;
    std::string describe() const;
};

/* The trial of a seed: reproducible. */
CampaignTrial campaign_trial(uint32_t seed);

/* A trial of the quiet stretches: the tape of campaign_quiet_tape (odd
 * seeds) or the demo cassette (even ones), the hold-ups in its leading
 * silence and in the blank between its programs, in every pass that -g3
 * may read. */
CampaignTrial campaign_quiet_trial(uint32_t seed, const std::string &tape);

/* A trial of a guest's timer ticks: at 22050, 44100, 48000 or 200000 Hz
 * with wow, jitter and speed as campaign_trial draws them, the loop held
 * 15-40 us every 2-10 ms (some trials a second series besides, as a
 * guest's other timers give), in every pass; in some trials a few longer
 * hold-ups too. */
CampaignTrial campaign_tick_trial(uint32_t seed);

/* What the checker found: 0 errors, or the first one in words. */
struct CampaignCheck {
    uint64_t errors = 0;
    uint64_t paired = 0;
    std::string first;
};

/* The level changes of `got` against those of `clean` (both at one
 * rate, from the same start of the same tape), outside the stretches of
 * `map` that are lost or disputed: every change of one must have a
 * partner in the other, and every run between two changes that both lie
 * clear of those stretches must be within 25 % of the clean run's length
 * or one sample period and 2 %, whichever is more. */
CampaignCheck campaign_check(const Signal &clean, const Signal &got, const GapMap &map);

struct CampaignResult {
    std::string mode; /* "R", "R -g", "R -g3" */
    int status = -1;
    bool x1tap_within = false; /* x1tap compare --tolerance against the clean capture */
    std::string x1tap_line;
    CampaignCheck check;
    bool exit0_outside = false;     /* exit 0, and either judge found it outside the tolerance */
    bool wrong_outside_map = false; /* exit 0 or 4, and the checker found errors outside the map */
    int further = 0, refused = 0;   /* -gN: further passes read, refused as another tape */
    int left = 0;                   /* lost or disputed stretches in the final map */
};

struct CampaignTools {
    std::string sim, x1tap;
    std::string dir; /* a folder of the trial's own, emptied by the caller */
};

/* The demo cassette's recording with lone pulses of 250 to 750 us in its
 * leading silence and in the blank between its programs, a few in every
 * second, as clicks and dust leave them on an old tape: a hold-up there may
 * hide one. Written to `path` (made with the simulator of `tools`); false
 * when it could not be made. */
bool campaign_quiet_tape(const CampaignTools &tools, const std::string &path);

/* The clean capture, then R, R -g and R -g3 of the trial. */
std::vector<CampaignResult> campaign_run(const CampaignTrial &t, const CampaignTools &tools);

#endif
