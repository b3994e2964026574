/*
 * The comparison through a tape: a reference signal (an image, or one
 * capture of a tape) compared with a signal that went through a recorder
 * (two signals that should be the same to the sample are compared by
 * compare_exact.h). A recorder plays at its own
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
 * The speed may be off by up to 6 % (`tape_max_speed_pct`) either way,
 * where the signals begin and all along them; wow may move it about, not
 * beyond. A capture rounds every change to a whole sample period, so a
 * stretch of n periods may be anything from n-1 to n+1 periods of tape:
 * the speed is judged beyond the limit only where even the most
 * favourable rounding of both ends of the stretch leaves it beyond.
 * The reference must be covered: level changes of the other after the
 * reference's last (but the fall that ends a last HIGH, as a recorder
 * writing the reference leaves its line LOW) are extra pulses.
 *
 * Where they disagree the comparison says what it found and where, in
 * the time of each signal from its start: a run out of tolerance, a
 * missing pulse (two changes of the reference with nothing in the
 * other), an extra pulse, a dropout (the other silent over several runs),
 * and picks the pair of level changes up again behind it. Where it cannot
 * go on (no agreement found again, or too many differences) it says
 * where it stopped and why.
 *
 * Both signals are read as they are needed, a block of level changes at
 * a time, and dropped behind the comparison: memory is bounded by a
 * window of changes, whatever the signals' length.
 */
#ifndef MAGNO_SIGNAL_COMPARE_TAPE_H
#define MAGNO_SIGNAL_COMPARE_TAPE_H

#include <cstdint>
#include <string>
#include <vector>

#include "gapmap.h"
#include "stream.h"
#include "tapsignal.h"

enum TapeDifferenceKind {
    TAPE_DIFF_RUN,        /* a run (or one change between two) out of tolerance */
    TAPE_DIFF_MISSING,    /* pulses of the reference not in the other */
    TAPE_DIFF_EXTRA,      /* pulses in the other that the reference has not */
    TAPE_DIFF_DROPOUT,    /* the other silent over several runs of the reference */
    TAPE_DIFF_NO_START,   /* no place where both begin alike */
    TAPE_DIFF_LOST,       /* no agreement found again behind a difference */
    TAPE_DIFF_ENDS_EARLY, /* the other ends before the reference's changes do */
    TAPE_DIFF_SPEED,      /* the other plays beyond the speed limit here */
};

struct TapeDifference {
    TapeDifferenceKind kind;
    uint64_t ref_ns;      /* where, in the reference, from its start */
    uint64_t other_ns;    /* the same place in the other signal */
    double deviation_pct; /* TAPE_DIFF_RUN: how far off the run was;
                             TAPE_DIFF_SPEED: the speed, percent fast (+) or slow (-) */
};

/* Why a comparison did not reach the end of the signals. */
enum TapeStop {
    TAPE_STOP_NONE,     /* it went through to the end */
    TAPE_STOP_LOST,     /* no agreement found again behind a difference */
    TAPE_STOP_TOO_MANY, /* `tape_max_differences` differences */
};

struct TapeComparison {
    bool match = false;
    uint64_t matched = 0;              /* level changes of the reference found in the other */
    uint64_t ref_changes = 0;          /* level changes of the reference */
    bool speed_known = false;          /* false: nothing paired to measure a speed by */
    double speed = 1.0;                /* how fast the other plays: 1.04 is 4 % fast */
    double worst_pct = 0.0;            /* the largest run deviation, percent of the run */
    uint64_t differences = 0;          /* how many were found */
    std::vector<TapeDifference> first; /* the first of them, in order */
    TapeStop stop = TAPE_STOP_NONE;    /* where it stopped short of the end, and why */
    uint64_t stop_ref_ns = 0, stop_other_ns = 0;
    uint64_t skipped_stretches = 0;   /* gaps left out (TapeCompareOptions) */
    uint64_t skipped_ref_changes = 0; /* level changes of the reference in them */
    /* The speed as the runs compared can tell it: a run measured on a
     * sample grid is off by its rounding, which in a short run is a large
     * share and in a long one (the blank between two programs) next to
     * none. `speed` kept within the speeds that the most runs allow with
     * their rounding and the spread of their counts (their middle where
     * they pin it down), and on a match within the limit the comparison
     * enforces (the runs did not show more). */
    double speed_shown = 1.0;
    /* The reference's shortest run between two level changes, 0 when it
     * has fewer than two. */
    uint64_t ref_shortest_ns = 0;
    /* The other's bridged gaps taken as loose (TapeCompareOptions) whose
     * runs were not compared:
     * the change placed in them is too uncertain for the runs around it
     * to be told within the tolerance. */
    uint64_t loose_left_out = 0;
    /* Stretches left out behind which the time could not tell where to
     * pair again and another pairing agreed over many runs as well (a
     * hold-up in the blank before a lead-in tone): the runs behind are
     * compared, but not how many alike cycles there are. */
    uint64_t uncounted_stretches = 0;
};

/* The first this many differences are kept with their places; after a
 * thousand the signals are too unlike to go on. */
constexpr size_t tape_keep_differences = 8;
constexpr uint64_t tape_max_differences = 1000;

/* The default tolerance, percent of a run. */
constexpr double tape_default_tolerance = 25.0;

/* How far off its speed the other may play, percent. */
constexpr double tape_max_speed_pct = 6.0;

/* Whether a capture at `rate` can tell a run of `shortest_ns` within the
 * tolerance: the allowance for that run (one period of the rate and the
 * share for the speed followed) is no more than the tolerance itself.
 * Where it is more, a run off by more than the tolerance can pass. */
bool tape_rate_tells(uint64_t shortest_ns, uint32_t rate, double tolerance_pct);
/* The lowest rate that does, in Hz (0 when none up to 10 MHz does). */
uint32_t tape_rate_needed(uint64_t shortest_ns, double tolerance_pct);

/* A level change of the reference and its partner in the other. */
struct TapePair {
    uint64_t ref_index, other_index; /* 0-based, as in Signal::edges */
    uint64_t ref_ns, other_ns;
};

struct TapeCompareOptions {
    double tolerance_pct = tape_default_tolerance;
    /* The reference is what went onto the tape (an image as W plays it,
     * every run a whole number of its periods, exactly): only the other's
     * sample grid rounds a run, so the allowance is one period of the
     * other's rate, not of the coarser of the two. */
    bool ref_as_written = false;
    /* The gaps of a capture among the two (gapmap.h: in that signal's own
     * samples, as its map holds them), ascending and apart. A run that
     * reaches into one that is not the tape (lost, disputed) is not
     * compared; behind it the changes are paired again (by time at the
     * speed followed, confirmed by the runs behind) without counting a
     * difference. A bridged gap is compared as any run, but for the
     * other's where `loose_bridged` says so. */
    std::vector<Gap> gaps_ref, gaps_other;
    /* The other's bridged gaps are where a change lies somewhere inside,
     * not where it is (the hold-up bridged by one change put in its
     * middle): a run with an end in one is off by up to half the gap more.
     * It is compared where the tolerance can still tell it with that;
     * elsewhere it is paired without being compared, and the gap counted
     * in `loose_left_out`. */
    bool loose_bridged = false;
    /* Told of every pair of level changes, in order. */
    void (*on_pair)(const TapePair &pair, void *arg) = nullptr;
    void *arg = nullptr;
};

/* One signal as the comparison reads it: its changes, its rate and its
 * length in samples. */
struct TapeInput {
    ChangeSource *src;
    uint32_t rate;
    uint64_t samples;
};

enum TapeCompareStatus {
    TAPE_COMPARE_DONE = 0,       /* out holds the comparison */
    TAPE_COMPARE_NO_MEMORY = 1,  /* the window did not fit in memory */
    TAPE_COMPARE_READ_ERROR = 2, /* a source failed: err says why */
};

/* The comparison of two streamed signals. Never throws. */
TapeCompareStatus compare_through_tape_stream(const TapeInput &ref, const TapeInput &other,
                                              const TapeCompareOptions &opt, TapeComparison &out,
                                              std::string &err) noexcept;

/* The level changes of a sample bit stream (earliest sample in bit 7),
 * as signal_from_bits finds them, a block at a time. */
class BitsChanges : public ChangeSource
{
  public:
    BitsChanges(const uint8_t *bits, size_t bytes, uint64_t samples)
        : bits_(bits), bytes_(bytes), samples_(samples)
    {
    }
    bool next(std::vector<uint64_t> &out) override;
    bool first_high() const override { return first_high_; }
    bool failed(std::string &) const override { return false; }

  private:
    const uint8_t *bits_;
    size_t bytes_;
    uint64_t samples_, done_ = 0;
    bool first_high_ = false, last_ = false, started_ = false;
};

/* An image on disk against a capture held as a sample bit stream, both
 * read a block at a time: the tool's V. Never throws; TAPE_COMPARE_READ_ERROR
 * when the image cannot be read. */
TapeCompareStatus compare_image_with_bits(const char *image, const uint8_t *bits, size_t bytes,
                                          uint64_t samples, uint32_t rate, TapeComparison &out) noexcept;
/* The same with options (V -g: the capture's lost stretches left out). */
TapeCompareStatus compare_image_with_bits(const char *image, const uint8_t *bits, size_t bytes,
                                          uint64_t samples, uint32_t rate, const TapeCompareOptions &opt,
                                          TapeComparison &out) noexcept;

/* Whole signals in memory. */
TapeComparison compare_through_tape(const Signal &ref, const Signal &other, const TapeCompareOptions &opt);
TapeComparison compare_through_tape(const Signal &ref, const Signal &other,
                                    double tolerance_pct = tape_default_tolerance);

#endif
