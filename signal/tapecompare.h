/*
 * A reference signal (an image, or one capture of a tape) compared with
 * a signal that went through a recorder. A recorder plays at its own
 * speed, a few percent off, drifts slowly about it (wow) and moves every
 * level change a little (jitter); a capture begins and ends with other
 * stretches of silence than the reference, and its first change may come
 * anywhere in its first seconds.
 *
 * The speed is found, not given: first where the two signals begin, then
 * followed along them from the level changes already paired. The signals
 * agree when they hold the same sequence of levels and every run between
 * two level changes has the reference's length at that speed within the
 * tolerance: a share of the run, or one sample period of the coarser
 * signal where that is more (a run measured on a sample grid is off by
 * up to one period), with room for the speed found being 2 % off. Before its first change a signal is taken
 * to be LOW, as blank tape is: one that begins HIGH rises at its start.
 *
 * Where they disagree the comparison says what it found and where, in
 * the time of each signal from its start: a run out of tolerance, a
 * missing pulse (two changes of the reference with nothing in the
 * other), an extra pulse, a dropout (the other silent over several runs),
 * and picks the pair of level changes up again behind it. It works in
 * one pass over the level changes, each looked at a bounded number of
 * times.
 */
#ifndef MAGNO_SIGNAL_TAPECOMPARE_H
#define MAGNO_SIGNAL_TAPECOMPARE_H

#include <cstdint>
#include <vector>

#include "tapsignal.h"

enum TapeDifferenceKind {
    TAPE_DIFF_RUN,        /* a run (or one change between two) out of tolerance */
    TAPE_DIFF_MISSING,    /* pulses of the reference not in the other */
    TAPE_DIFF_EXTRA,      /* pulses in the other that the reference has not */
    TAPE_DIFF_DROPOUT,    /* the other silent over several runs of the reference */
    TAPE_DIFF_NO_START,   /* no place where both begin alike */
    TAPE_DIFF_LOST,       /* no agreement found again behind a difference */
    TAPE_DIFF_ENDS_EARLY, /* the other ends before the reference's changes do */
};

struct TapeDifference {
    TapeDifferenceKind kind;
    uint64_t ref_ns;      /* where, in the reference, from its start */
    uint64_t other_ns;    /* the same place in the other signal */
    double deviation_pct; /* TAPE_DIFF_RUN: how far off the run was */
};

struct TapeComparison {
    bool match = false;
    uint64_t matched = 0;              /* level changes of the reference found in the other */
    uint64_t ref_changes = 0;          /* level changes of the reference */
    double speed = 1.0;                /* how fast the other plays: 1.04 is 4 % fast */
    double worst_pct = 0.0;            /* the largest run deviation, percent of the run */
    uint64_t differences = 0;          /* how many were found */
    std::vector<TapeDifference> first; /* the first of them, in order */
};

/* The first this many differences are kept with their places; after a
 * thousand the signals are too unlike to go on. */
constexpr size_t tape_keep_differences = 8;
constexpr uint64_t tape_max_differences = 1000;

/* The default tolerance, percent of a run. */
constexpr double tape_default_tolerance = 25.0;

TapeComparison compare_through_tape(const Signal &ref, const Signal &other,
                                    double tolerance_pct = tape_default_tolerance);

#endif
