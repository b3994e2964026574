/*
 * Captures of one tape merged into one.
 *
 * Each capture may have lost stretches (its gap map). The runs of the
 * first capture are kept; each of its lost stretches is filled from a
 * capture that has that stretch clean, aligned by the level changes
 * around it and scaled to the first capture's time line (the captures
 * may start at other places on the tape and play at slightly other
 * speeds). With three or more captures a stretch where the clean ones
 * disagree takes the majority's runs and is left in the result's map as
 * disputed.
 */
#ifndef MAGNO_SIGNAL_MERGE_H
#define MAGNO_SIGNAL_MERGE_H

#include <string>
#include <vector>

#include "gapmap.h"
#include "tapfile.h"
#include "tapsignal.h"

class TimeLine;

struct MergeInput {
    std::string name; /* how the report names it */
    Signal signal;
    GapMap map; /* its gaps, in samples of its own rate; empty: nothing lost */
    /* Instead of the signal's changes: its time line, read as the merge
     * needs it (an image read a window at a time, timeline.h); `signal`
     * then holds only its rate, length and first level. With `has_id`,
     * the image's identity (two of other identities hold other samples). */
    TimeLine *line = nullptr;
    bool has_id = false;
    ImageId id;
};

enum MergeStatus {
    MERGE_CLEAN = 0,     /* nothing left lost or disputed */
    MERGE_LEFT = 1,      /* stretches left: the result and its map are still whole */
    MERGE_TROUBLE = 2,   /* not the same tape, or rates that cannot share one time line */
    MERGE_NO_MEMORY = 3, /* the work did not fit in memory */
    MERGE_READ_ERROR = 4 /* an input's time line could not be read again */
};

/* Why captures cannot be merged (MERGE_TROUBLE). */
enum MergeTroubleKind {
    MERGE_WHY_NONE,
    MERGE_WHY_NO_INPUT,     /* nothing to merge */
    MERGE_WHY_NO_RATE,      /* input `input` has sample rate 0 */
    MERGE_WHY_MAP_RATE,     /* input `input`'s map is at `rate` Hz, its image at another */
    MERGE_WHY_FIRST_FEW,    /* the first has `changes` level changes: nothing to pair `input` by */
    MERGE_WHY_OTHER_FEW,    /* input `input` has `changes` level changes */
    MERGE_WHY_NO_COMMON,    /* input `input` has no stretch of level changes in common with the first */
    MERGE_WHY_DIFFERENT,    /* input `input` differs from the first outside the gaps, at `first_at` */
    MERGE_WHY_DIFFERENT_AT, /* the same, at `first_at` and `other_at` in input `input` */
    MERGE_WHY_TOO_SHORT,    /* `changes` runs of the others vanish on the first's grid of `rate` Hz */
};

struct MergeTrouble {
    MergeTroubleKind kind = MERGE_WHY_NONE;
    size_t input = 0;
    uint64_t changes = 0;
    uint32_t rate = 0;
    double first_at = 0, other_at = 0; /* seconds from each one's start */
};

struct MergeResult {
    Signal signal;     /* at the first input's rate */
    GapMap map;        /* what is left: lost and disputed (and bridged kept from the first) */
    uint64_t left = 0; /* stretches left lost or disputed */
    /* what came from where: the first's lost stretches, how many of them
     * were filled (from each input), how many stretches were disputed;
     * for each further input whether it was paired and its speed against
     * the first (1.02: 2 % fast) */
    uint64_t lost_first = 0, filled = 0, disputed = 0;
    std::vector<uint64_t> filled_from;
    std::vector<bool> paired;
    std::vector<double> speed;
    MergeTrouble why; /* MERGE_TROUBLE */

    /* merge_report's words for the above */
    std::vector<std::string> lines; /* e.g. "a.tap: 1 lost, filled from b.tap; 0 left" */
    std::string trouble;            /* MERGE_TROUBLE: why */
};

/* Where a merge puts the level changes of its result, once everything
 * else about it is decided: in order, settled as signal_settle settles
 * them (two on one sample cancel; one at 0 or at the end is lost). */
class MergeSink
{
  public:
    virtual ~MergeSink() = default;
    /* The result but its changes (out.signal has its rate, length and
     * first level): false to be given none of them. */
    virtual bool begin(const MergeResult &out) = 0;
    /* The next n of them. */
    virtual void add(const uint64_t *pos, size_t n) = 0;
    /* After the last: how many were lost on settling. The merge is then
     * MERGE_TROUBLE (MERGE_WHY_TOO_SHORT) unless none were. */
    virtual uint64_t end() = 0;
};

/* The changes of the fills taken that are kept, in all, while the merge
 * decides (8 MB); beyond, a fill is made again from its capture as the
 * result's changes are handed out: the same changes, for a fill depends
 * only on the captures and their pairing. */
extern size_t merge_kept_fill_changes;

/* Merge: the status, the result in out (its changes in out.signal).
 * Never throws. */
MergeStatus signal_merge(const std::vector<MergeInput> &inputs, MergeResult &out) noexcept;
/* The same, the result's changes handed to `sink` as they are made
 * (out.signal keeps none). */
MergeStatus signal_merge(const std::vector<MergeInput> &inputs, MergeResult &out, MergeSink &sink) noexcept;

/* The report of a merge in words, into out.lines (what came from where)
 * and, for MERGE_TROUBLE, out.trouble; the inputs named as they are. */
void merge_report(const std::vector<MergeInput> &inputs, MergeResult &out);

#endif
