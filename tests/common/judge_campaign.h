/*
 * The judge's campaign: the comparison through a tape held against tapes
 * whose truth is known because they are written here. A recording of
 * X1-like runs (blank tape, a lead-in tone of 0 bits, bytes of 250 and
 * 500 us cycles, maybe a second program), played at a speed within the
 * limit with wow and jitter, captured at 8000 to 200000 Hz with a guest's
 * timer tick holding the capture up every 2 to 10 ms for 1 to 3 samples
 * (and a few longer hold-ups): the capture's map lists every stretch.
 * The copy is the recording itself or has one edit, at a random place or
 * right beside a stretch, never in one: two bits swapped, a pulse taken
 * out, a pulse put in, or one run stretched beyond the tolerance. The
 * reference is the recording as written (an image), a clean capture, or
 * a capture with ticks of its own.
 *
 * What the comparison may answer: for a copy without an edit, within
 * tolerance; for an edited one, a difference. Each edit lies clear of
 * every stretch in both signals, so that the capture saw it. Shared by
 * the campaign's test (a fixed set of seeds) and its bench (as many
 * seeds as asked for).
 */
#ifndef MAGNO_TESTS_JUDGE_CAMPAIGN_H
#define MAGNO_TESTS_JUDGE_CAMPAIGN_H

#include <cstdint>
#include <string>
#include <vector>

#include "compare_tape.h"
#include "gapmap.h"
#include "tapsignal.h"

namespace judge
{

enum Edit { unedited, swapped, removed, added, stretched };
const char *const edit_names[] = {"unedited", "swapped", "removed", "added", "stretched"};

enum RefKind { as_written, clean_capture, ticked_capture };
const char *const ref_names[] = {"image", "clean", "ticked"};

struct Trial {
    uint32_t seed = 0;
    Edit edit = unedited;
    RefKind ref_kind = as_written;
    bool beside = false; /* the edit right beside a stretch of the copy */
    uint32_t rate = 44100, ref_rate = 8000;
    double speed = 1, wow = 0, jitter_us = 0, tick_ms = 4;
    Signal ref, other;
    TapeCompareOptions opt;
    double edit_at = 0; /* seconds of the reference where the edit begins */
    std::string what;   /* the trial in a line */
};

Trial make_trial(uint32_t seed);

enum Verdict { right, false_within, false_difference };
const char *const verdict_names[] = {"right", "false within tolerance", "false difference"};

Verdict judge_trial(const Trial &t, const TapeComparison &c);

/* The trial run through the comparison, and its verdict. */
Verdict run_trial(const Trial &t, TapeComparison &c);

} // namespace judge

#endif
