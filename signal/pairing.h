/*
 * What pairs the level changes of two signals of one tape, shared by the
 * comparison through a tape (compare_tape.cpp) and the merge of captures
 * (merge.cpp): when a run of one is the same run as a run of the other,
 * and how fast the other plays here.
 *
 * A run is the time between two level changes. Played at a speed s
 * (seconds of the other per second of the first), a run of the first of
 * x seconds is s * x of the other, within the run tolerance: a share of
 * the run, or one sample period of the coarser grid (a run measured on a
 * sample grid is off by up to a period) and what the speed followed may
 * be off by, whichever is more.
 *
 * The speed is followed along the signals from the pairs already made:
 * one pair is kept every `pair_speed_step` seconds of the first, the last
 * `pair_speed_pairs` of them, so that the speed spans an eighth of a
 * second or more however dense the pulses, and it is measured once they
 * span `pair_speed_min_span` (a run measured on a grid is off by up to a
 * period at either end, so a short span tells the speed badly).
 */
#ifndef MAGNO_SIGNAL_PAIRING_H
#define MAGNO_SIGNAL_PAIRING_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "gapmap.h"

/* How far the speed followed may be off a run's own: a capture rounds
 * every run to whole periods and so hides a speed difference of up to
 * half a period a run; two percent of the run covers that and slow wow. */
constexpr double pair_speed_slack = 0.02;

/* The speed followed over the last pairs: one kept every 2 ms, 64 of
 * them, measured once they span 20 ms. */
constexpr size_t pair_speed_pairs = 64;
constexpr double pair_speed_step = 0.002;
constexpr double pair_speed_min_span = 0.020;

/* A pairing picked up behind a difference or damage stands when this
 * many runs after it agree; the first of the other's (or the first's)
 * changes tried as its first pair, this many. */
constexpr size_t pair_confirm_runs = 8;
constexpr size_t pair_resync_edges = 24;

/* A stretch of one signal's time line, [a, b) in seconds from its start:
 * where a capture lost the tape, or bridged a hold-up with one change put
 * in its middle. The pairing's own view of a capture's gap (span_of): the
 * two signals it pairs have rates of their own, so it reads both in
 * seconds; what is kept and handed between the modules is the Gap. */
struct Span {
    double a, b;
};

/* Of stretches v, ascending and apart (so that their ends ascend too),
 * the first that ends after x; v.end() where none does. Whether it holds
 * or touches a time is each caller's own bound. */
inline std::vector<Span>::const_iterator first_ending_after(const std::vector<Span> &v, double x)
{
    return std::upper_bound(v.begin(), v.end(), x, [](double t, const Span &s) { return t < s.b; });
}

/* A capture's gap (gapmap.h: in the capture's samples, as its map holds
 * it) on the capture's time line, `period` seconds a sample: each end the
 * time of its sample as the time line gives a change's time, so that a
 * change on the gap's first sample, or on the first one behind it, lies
 * exactly on an end. The loop's hold-up record becomes a Gap where it is
 * taken (cmt_capture_gaps); this is the one way from a Gap to seconds. */
inline Span span_of(const Gap &g, double period)
{
    return Span{double(g.start) * period, double(g.start + g.length) * period};
}

/* Where a pairing is picked up behind damage, the partner of a change is
 * looked for this many periods of the coarser grid around where the
 * speed puts it (a period at each end of the stretch, and one more) ... */
constexpr double pair_grid_periods = 3;
/* ... and this share of the stretch more: what the speed followed may be
 * off by over it (the recorder's limit is 6 %). */
constexpr double pair_resync_speed_share = 0.06;
/* The damage behind a pair grows by a stretch of either capture at a
 * time (the first's damage reaches into the other's, and on): at most
 * this many times. */
constexpr int pair_damage_rounds = 64;

/* The run tolerance: a share of the run, or the coarser grid's period
 * and what the speed followed may be off by. */
struct RunTolerance {
    double share; /* of a run, e.g. 0.25 */
    double floor; /* seconds: one period of the coarser grid */

    double of(double expect) const { return std::max(share * expect, floor + pair_speed_slack * expect); }
    /* a run of `got` seconds is one of `expect` */
    bool agrees(double expect, double got) const
    {
        const double d = got - expect;
        return (d < 0 ? -d : d) <= of(expect);
    }
};

/* The speed followed along two signals from their pairs (times in
 * seconds, the first's ascending). */
class SpeedFollower
{
  public:
    /* Keep the pair (ta, tb) when it is due: the first one, then one
     * every `pair_speed_step` seconds of the first. True when kept. */
    bool keep(double ta, double tb)
    {
        if (fill_ != 0 && !(ta - a_[(next_ + pair_speed_pairs - 1) % pair_speed_pairs] >= pair_speed_step))
            return false;
        a_[next_] = ta;
        b_[next_] = tb;
        next_ = (next_ + 1) % pair_speed_pairs;
        if (fill_ < pair_speed_pairs)
            fill_++;
        return true;
    }

    /* The speed from the oldest pair kept to (ta, tb), into s, once they
     * span `pair_speed_min_span`; s as it was before that. */
    void measure(double ta, double tb, double &s) const
    {
        const size_t oldest = fill_ < pair_speed_pairs ? 0 : next_;
        const double span = ta - a_[oldest];
        if (span >= pair_speed_min_span)
            s = (tb - b_[oldest]) / span;
    }

    /* When the next pair is due (0 before the first). */
    double next_due() const
    {
        return fill_ ? a_[(next_ + pair_speed_pairs - 1) % pair_speed_pairs] + pair_speed_step : 0.0;
    }
    bool empty() const { return fill_ == 0; }

  private:
    double a_[pair_speed_pairs] = {}, b_[pair_speed_pairs] = {};
    size_t next_ = 0, fill_ = 0;
};

#endif
