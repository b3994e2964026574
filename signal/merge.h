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
#include "tapsignal.h"

struct MergeInput {
    std::string name; /* how the report names it */
    Signal signal;
    GapMap map; /* its gaps, in samples of its own rate; empty: nothing lost */
};

enum MergeStatus {
    MERGE_CLEAN = 0,    /* nothing left lost or disputed */
    MERGE_LEFT = 1,     /* stretches left: the result and its map are still whole */
    MERGE_TROUBLE = 2,  /* not the same tape, or rates that cannot share one time line */
    MERGE_NO_MEMORY = 3 /* the work did not fit in memory */
};

struct MergeResult {
    Signal signal; /* at the first input's rate */
    GapMap map;    /* what is left: lost and disputed (and bridged kept from the first) */
    std::vector<std::string>
        lines;           /* what came from where, e.g. "a.tap: 1 lost, filled from b.tap; 0 left" */
    std::string trouble; /* MERGE_TROUBLE: why */
    uint64_t left = 0;   /* stretches left lost or disputed */
};

/* Merge: the status, the result in out. Never throws. */
MergeStatus signal_merge(const std::vector<MergeInput> &inputs, MergeResult &out) noexcept;

#endif
