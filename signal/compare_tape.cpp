#include "compare_tape.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "pairing.h"
#include "timeline.h"

namespace
{

/* The speed where the signals begin is measured over up to this many
 * runs, before it can be followed along them. */
constexpr size_t start_runs = 32;
/* Pairings of the first changes are tried skipping up to `start_near` on
 * either side, each followed over the reference's first `trial_runs`
 * changes (longer than a lead-in tone); where none agree, up to
 * `start_skip`. */
constexpr size_t start_near = 6;
constexpr size_t trial_runs = 100000;
constexpr size_t start_skip = 64;
/* Where a stretch left out cuts the first runs short after fewer than
 * this many, the start is tried at the nominal speed. */
constexpr size_t cut_runs = 4;
/* A run at the start may be this far off before the speed is known. */
constexpr double start_run_slack = 0.10;
/* The limit of the speed, as a fraction; where the signals begin, a
 * pairing at a speed beyond `start_speed_off` is no pairing at all. */
constexpr double max_speed_off = tape_max_speed_pct / 100.0;
constexpr double start_speed_off = 0.15;
/* A run tells a speed beyond the limit when it does so by more than its
 * rounding, the jitter of its two changes and a share for the speed
 * measured on tape being no better than the recorder's own. */
constexpr double speed_jitter = 20e-6;
constexpr double speed_margin = 0.002;
/* A pairing found behind a difference stands when `pair_confirm_runs`
 * runs agree after it (pairing.h); one found far behind, when
 * `far_confirm_runs` do. */
constexpr size_t far_confirm_runs = 32;
/* Behind a difference the other's next changes are tried up to
 * `pair_resync_edges`, each against the reference's changes around the
 * same time; where that finds nothing, up to `far_edges`. */
constexpr size_t far_edges = 4096;
constexpr size_t far_candidates = 64;
/* Behind a stretch left out, the speed may be off by this much over the
 * stretch (the limit, and the speed followed being off by its rounding);
 * where the time cannot tell the candidates apart, each is followed over
 * this many changes of the reference. */
constexpr double cross_speed_off = 0.08;
/* A capture counts each run in whole samples, up to a period off and the
 * same way along a tone, while a hold-up's samples count true time: behind
 * a stretch lost in a tone the time lines part by up to a period of each
 * grid for every run hidden in it, the runs as short as the shortest of
 * the last `drift_runs` before it. */
constexpr size_t drift_runs = 8;
constexpr size_t cross_trial_changes = 16384;
/* No search reaches further than this many changes ahead of the pair it
 * starts from: the bound of the window each signal is held in. */
constexpr size_t search_reach = size_t(1) << 18;
/* The speed is followed over the paired changes of the last stretch
 * (SpeedFollower, pairing.h). It is judged over this many runs at least, or one long run. */
constexpr size_t speed_runs = 64;
/* The speed shown is what the runs compared allow (RunCounts): up to
 * `count_lengths` lengths of the reference under `count_longest` of its
 * samples, each counted over `count_bins` counts of the other's samples,
 * and `count_long` longer runs; the spread of the counts of one length
 * is judged once `count_least` of its runs were compared. */
constexpr size_t count_lengths = 32, count_bins = 64, count_longest = 256, count_long = 64;
constexpr uint32_t count_least = 16;
/* Where this share of the runs allows one speed with the rounding alone
 * (and `speed_late`, the loop's lateness in seeing a change), the tape's
 * jitter is below the grid. */
constexpr double speed_agree = 0.99;
/* Where what they allow is narrower than this, its middle is the speed
 * shown; else the speed over the span, kept within it. */
constexpr double speed_pinned = 0.02;
constexpr double speed_late = 1e-6;
uint64_t to_ns(double seconds)
{
    return seconds > 0 ? uint64_t(std::llround(seconds * 1e9)) : 0;
}

/* A capture's gaps gaps[0..n) that are not the tape (or, `bridged`, the
 * bridged ones) on its time line (span_of). Stretches that touch are one:
 * a hold-up that begins on the change ending the stretch before it moved
 * that change to its own first sample, so the change lies somewhere in the
 * second stretch, and the one before has no end that was seen. */
std::vector<Span> stretches(const std::vector<Gap> &gaps, double period, bool bridged)
{
    std::vector<Span> v;
    for (const Gap &g : gaps) {
        if ((g.cls == GAP_BRIDGED) != bridged || g.length == 0)
            continue;
        const Span k = span_of(g, period);
        if (!v.empty() && k.a <= v.back().b)
            v.back().b = std::max(v.back().b, k.b);
        else
            v.push_back(k);
    }
    return v;
}

/* The runs compared, for the speed shown: by the length of each in the
 * reference's samples (the first `count_lengths` lengths met, each under
 * `count_longest` samples), how many took each count of the other's
 * samples, over `count_bins` counts around the first one met; the first
 * `count_long` longer runs one by one. */
struct RunCounts {
    struct Length {
        uint32_t ref = 0;  /* samples of the reference */
        uint64_t base = 0; /* the count of bin 0 */
        uint32_t runs = 0;
        uint32_t n[count_bins] = {};
    };
    struct Run {
        uint64_t ref, other;
    };
    uint8_t slot[count_longest] = {}; /* 1 + the length's index, 0: none yet */
    size_t used = 0, longs = 0;
    Length len[count_lengths];
    Run runs[count_long];

    void add(uint64_t la, uint64_t lb)
    {
        if (la >= count_longest) {
            if (longs < count_long)
                runs[longs++] = Run{la, lb};
            return;
        }
        if (!slot[la]) {
            if (used == count_lengths)
                return;
            len[used].ref = uint32_t(la);
            len[used].base = lb > count_bins / 2 ? lb - count_bins / 2 : 0;
            slot[la] = uint8_t(++used);
        }
        Length &g = len[slot[la] - 1];
        if (lb >= g.base && lb - g.base < count_bins) {
            g.runs++;
            g.n[lb - g.base]++;
        }
    }

    /* The counts the runs of length g took, bins [lo, hi], leaving out
     * the few furthest (a change a hold-up put in its middle) of a length
     * met often. */
    void kept(size_t g, size_t &lo, size_t &hi) const
    {
        const Length &l = len[g];
        lo = 0;
        hi = count_bins - 1;
        const uint64_t cut = l.runs >= count_least ? l.runs / 100 : 0;
        for (uint64_t below = l.n[lo]; below <= cut && lo < hi; below += l.n[lo])
            lo++;
        for (uint64_t above = l.n[hi]; above <= cut && hi > lo; above += l.n[hi])
            hi--;
    }

    /* How many counts apart the runs of one length lie (kept), the most
     * of all lengths met often: 0 where each always took one count. */
    uint64_t spread() const
    {
        uint64_t most = 0;
        for (size_t g = 0; g < used; g++) {
            size_t lo, hi;
            kept(g, lo, hi);
            if (len[g].runs >= count_least)
                most = std::max<uint64_t>(most, hi - lo);
        }
        return most;
    }
};

struct Pairing {
    TimeLine &a, &b;
    const double share; /* of a run */
    const double floor; /* one period of the coarser signal */
    const std::vector<Span> &skip_a, &skip_b;
    const std::vector<Span> &loose_b; /* the other's bridged gaps, TapeCompareOptions::loose_bridged */
    const TapeCompareOptions *observer = nullptr; /* told of each pair */
    bool ref_exact = false;                       /* TapeCompareOptions::ref_as_written */
    TapeComparison r;

    double s = 1.0;      /* seconds of the other per second of the reference, here */
    size_t i = 0, j = 0; /* the last pair of changes */
    bool paired = false;
    double first_a = 0, first_b = 0;
    size_t next_skip_a = 0, next_skip_b = 0;
    size_t next_loose = 0, loose_counted = 0;
    double lost_a = 0, lost_b = 0; /* where no agreement was found again */
    /* A trial start with more differences than this cannot be the best */
    uint64_t give_up_after = UINT64_MAX;
    uint64_t matched_before = 0;             /* changes paired before the first difference */
    bool in_trial = false;                   /* a trial behind a stretch left out: no trials of its own */
    bool trial_ended = false;                /* it reached a stretch where the time cannot tell */
    bool too_fast = false, too_slow = false; /* beyond the speed limit, now */
    size_t runs_seen = 0;                    /* since the speed was last judged */
    double seen_time = 0, fast_time = 0, slow_time = 0; /* their length, and of those beyond */

    SpeedFollower ring;
    const RunTolerance tolerance;
    RunCounts counts; /* the runs compared, for the speed shown */

    Pairing(TimeLine &wa, TimeLine &wb, double pct, double least, const std::vector<Span> &sa,
            const std::vector<Span> &sb, const std::vector<Span> &lb)
        : a(wa), b(wb), share(pct / 100.0), floor(least), skip_a(sa), skip_b(sb),
          loose_b(lb), tolerance{share, floor}
    {
    }

    double tol(double expect) const { return tolerance.of(expect); }

    bool run_agrees(size_t ia, size_t jb, double sp) const
    {
        double ex = sp * a.len(ia);
        return std::fabs(b.len(jb) - ex) <= tol(ex);
    }

    /* The runs behind the pair (ia, jb) agree, as far as both go. */
    bool confirm(size_t ia, size_t jb, size_t runs = pair_confirm_runs)
    {
        for (size_t k = 0; k < runs && a.has(ia + k + 1) && b.has(jb + k + 1); k++) {
            /* a run reaching into a stretch left out tells nothing: the
             * confirmation goes as far as the next one */
            if (reaches(skip_b, b.t(jb + k), b.t(jb + k + 1), b.period) ||
                reaches(skip_a, a.t(ia + k), a.t(ia + k + 1), a.period))
                break;
            if (!run_agrees(ia + k, jb + k, s))
                return false;
        }
        return true;
    }

    /* Times of a signal against the stretches left out of it, each end of
     * a stretch the time of a sample of the signal (span_of), so that half
     * a period tells which side of it a sample lies on.
     * The run (t0, t1] reaches into one (as skipped_stretch() tells it: a
     * run ending on a stretch's first sample does, one beginning on its
     * end, the first sample behind it, does not). */
    static bool reaches(const std::vector<Span> &skips, double t0, double t1, double period)
    {
        const double half = period / 2;
        auto z = first_ending_after(skips, t0 + half);
        return z != skips.end() && z->a < t1 + half;
    }

    /* A change at t lies in one, not on its end (the first change seen
     * behind it). */
    static bool unseen(const std::vector<Span> &skips, double t, double period)
    {
        const double half = period / 2;
        auto z = first_ending_after(skips, t + half);
        return z != skips.end() && z->a <= t + half;
    }

    /* Time t (of the signal or not) lies in one, within half a period. */
    static bool left_out(const std::vector<Span> &skips, double t, double period)
    {
        const double half = period / 2;
        auto z = first_ending_after(skips, t - half);
        return z != skips.end() && z->a <= t + half;
    }

    /* Whether a run of `la` seconds of the reference, `lb` of the other,
     * shows the other beyond the speed limit however the other was
     * rounded: a run captured as n samples lies between n-1 and n+1
     * periods of tape (+1 too fast, -1 too slow, 0 not). */
    int run_beyond(double la, double lb) const
    {
        const double limit = max_speed_off;
        const double round = b.period + speed_jitter;
        if ((lb + round) * (1.0 + limit) * (1.0 + speed_margin) < la)
            return 1;
        if ((lb - round) * (1.0 - limit) * (1.0 - speed_margin) > la)
            return -1;
        return 0;
    }

    /* The runs of the stretch followed since the speed was last judged
     * (agreeing() counts its own the same way). */
    void count_run(double la, double lb)
    {
        int off = run_beyond(la, lb);
        runs_seen++;
        seen_time += la;
        fast_time += off > 0 ? la : 0;
        slow_time += off < 0 ? la : 0;
    }

    /* A run compared, for the speed shown: its length in samples of each
     * signal. */
    void weigh_run(uint64_t la, uint64_t lb) { counts.add(la, lb); }

    /* The stretch of speeds that the most runs compared allow (RunCounts),
     * each run of la seconds of the reference counted as lb of the other
     * allowing la / (lb + u) to la / (lb - u): of those so allowed, the one
     * holding `near` or nearest it, into [lo, hi]; the share of the runs
     * (by their length) that allow it. 0 when no run was counted. */
    double most_allowed(double u, double near, double &lo, double &hi) const
    {
        struct Edge {
            double at;
            int64_t by;
            /* a speed where one allowance ends and another begins is in
             * neither */
            bool operator<(const Edge &e) const { return at < e.at || (at == e.at && by < e.by); }
        };
        std::vector<Edge> edges;
        int64_t all = 0;
        /* each run weighs by its length (in the reference's samples): a
         * long one tells the speed as well as as many short ones */
        auto allow = [&](uint64_t ra, double lb, int64_t n) {
            const double la = double(ra) * a.period;
            const int64_t w = n * int64_t(ra);
            edges.push_back(Edge{la / (lb + u), w});
            edges.push_back(Edge{lb > u ? la / (lb - u) : HUGE_VAL, -w});
            all += w;
        };
        for (size_t g = 0; g < counts.used; g++) {
            size_t first, last;
            counts.kept(g, first, last);
            for (size_t k = first; k <= last; k++)
                if (counts.len[g].n[k])
                    allow(counts.len[g].ref, double(counts.len[g].base + k) * b.period, counts.len[g].n[k]);
        }
        for (size_t k = 0; k < counts.longs; k++)
            allow(counts.runs[k].ref, double(counts.runs[k].other) * b.period, 1);
        if (edges.empty())
            return 0;
        std::sort(edges.begin(), edges.end());
        int64_t cover = 0, most = 0;
        for (const Edge &e : edges)
            most = std::max(most, cover += e.by);
        double best_off = HUGE_VAL, from = 0;
        cover = 0;
        for (const Edge &e : edges) {
            const bool was = cover == most;
            cover += e.by;
            if (!was && cover == most)
                from = e.at;
            if (was && cover != most && e.at < HUGE_VAL) {
                const double off = near >= from && near <= e.at
                                       ? 0
                                       : std::min(std::fabs(from - near), std::fabs(e.at - near));
                if (off < best_off) {
                    best_off = off;
                    lo = from;
                    hi = e.at;
                }
            }
        }
        return best_off < HUGE_VAL ? double(most) / double(all) : 0;
    }

    /* The speed the runs compared tell, into v. A capture counts each run
     * to the nearest sample of its grid (half a sample either way; the
     * reference's half a sample too where it is a capture), the loop's
     * own lateness a little more: where nearly every run allows one
     * speed so, the tape's jitter moved no change by as much, and the
     * speed shown is the middle of what they allow where runs of many
     * lengths or a long one (the blank between two programs) pin it down
     * to `speed_pinned`, else `near` (the speed over the whole span) kept
     * within it.
     * Where they do not, the jitter spread the counts of one length of
     * run: each run then allows half a sample more for every count they
     * spread over, and the speed shown is `near` (whose rounding the
     * jitter averages out) kept within what the most runs allow. False
     * when no run was counted. */
    bool told_speed(double near, double &v) const
    {
        const double ra = ref_exact ? 0 : a.period / 2;
        double lo = 0, hi = 0;
        const double share = most_allowed(b.period / 2 + speed_late + ra, near, lo, hi);
        if (share >= speed_agree && hi - lo <= speed_pinned) {
            v = (lo + hi) / 2;
            return true;
        }
        if (share < speed_agree &&
            most_allowed(b.period / 2 * double(1 + counts.spread()) + ra, near, lo, hi) <= 0)
            return false;
        v = std::min(std::max(near, lo), hi);
        return true;
    }

    /* The speed judged over the runs counted: beyond the limit where runs
     * that each show it by themselves make up most of the time (a single
     * run of a fraction of a second, as between two recordings, tells it
     * precisely; jitter moves a few runs, not most). */
    void judge_speed(double ta, double tb, double speed)
    {
        if (runs_seen < speed_runs && seen_time < pair_speed_min_span)
            return;
        const bool fast = 2 * fast_time > seen_time, slow = 2 * slow_time > seen_time;
        if ((fast && !too_fast) || (slow && !too_slow))
            note(TAPE_DIFF_SPEED, ta, tb, (speed - 1.0) * 100.0);
        too_fast = fast;
        too_slow = slow;
        runs_seen = 0;
        seen_time = fast_time = slow_time = 0;
    }

    void pair(size_t ia, size_t jb)
    {
        i = ia;
        j = jb;
        const double ta = a.t(ia), tb = b.t(jb);
        if (!paired) {
            first_a = ta;
            first_b = tb;
            paired = true;
        }
        if (ia >= a.lead) {
            r.matched++;
            if (observer && jb >= b.lead)
                observer->on_pair(TapePair{ia - a.lead, jb - b.lead, to_ns(ta), to_ns(tb)}, observer->arg);
        }
        if (ring.keep(ta, tb)) {
            ring.measure(ta, tb, s);
            judge_speed(ta, tb, 1.0 / s);
        }
    }

    void deviation(double pct)
    {
        if (pct > r.worst_pct)
            r.worst_pct = pct;
    }

    /* Note a difference; false once there are too many to go on. */
    bool note(TapeDifferenceKind kind, double ta, double tb, double pct = 0)
    {
        if (r.differences == 0)
            matched_before = r.matched;
        r.differences++;
        if (r.first.size() < tape_keep_differences)
            r.first.push_back(TapeDifference{kind, to_ns(ta), to_ns(tb), pct});
        if (kind == TAPE_DIFF_RUN)
            deviation(pct);
        return r.differences < tape_max_differences && r.differences <= give_up_after;
    }

    bool found(TapeDifferenceKind kind, double ta, double tb, double pct, size_t ia, size_t jb)
    {
        bool go_on = note(kind, ta, tb, pct);
        pair(ia, jb);
        return go_on;
    }

    /* The signals paired at (a0, b0): the speed over the first runs,
     * measured loosely; false when not even the first run agrees or the
     * speed over them is beyond any recorder's, even with both ends of
     * the stretch rounded the most favourable way. (Beyond the limit but
     * not that far the signals begin here, and the speed is told as a
     * difference.) */
    bool first_runs(size_t a0, size_t b0, double &sp)
    {
        sp = 1.0;
        /* a change in a stretch left out was not seen where it lies */
        if (unseen(skip_b, b.t(b0), b.period) || unseen(skip_a, a.t(a0), a.period))
            return false;
        size_t q = 0;
        bool cut = false;
        for (; q < start_runs && a.has(a0 + q + 1) && b.has(b0 + q + 1); q++) {
            /* a run cut short by a stretch left out tells no speed: the
             * pairing is tried at the speed measured so far (none at all
             * where the first run already is: the nominal speed, the
             * stretch crossed within the limit) */
            cut = reaches(skip_b, b.t(b0 + q), b.t(b0 + q + 1), b.period) ||
                  reaches(skip_a, a.t(a0 + q), a.t(a0 + q + 1), a.period);
            if (cut)
                break;
            double ex = sp * a.len(a0 + q);
            if (std::fabs(b.len(b0 + q) - ex) > tol(ex) + start_run_slack * ex)
                break;
            sp = (b.t(b0 + q + 1) - b.t(b0)) / (a.t(a0 + q + 1) - a.t(a0));
        }
        if (q == 0)
            return cut;
        const bool ok = plausible(a.t(a0 + q) - a.t(a0), b.t(b0 + q) - b.t(b0));
        /* a stretch cut a run or two in: so few runs tell a speed no
         * better than their rounding (a sample of 48000 Hz is 8 % of a
         * 250 us pulse), the nominal one is nearer */
        if (ok && cut && q < cut_runs)
            sp = 1.0;
        return ok;
    }

    /* A stretch of `span_a` seconds of the reference that took `span_b`
     * of the other is within `start_speed_off` of the same speed, its
     * ends rounded to whole periods in both. */
    bool plausible(double span_a, double span_b) const
    {
        const double round = a.period + b.period;
        if (span_a <= 0 || span_b <= 0)
            return false;
        const double fastest = (span_a + round) / std::max(span_b - round, 1e-12);
        const double slowest = (span_a - round) / (span_b + round);
        return slowest <= 1.0 + start_speed_off && fastest >= 1.0 - start_speed_off;
    }

    /* Begin at the pair (a0, b0) at speed sp; the changes before it have
     * no partner. */
    void begin(size_t a0, size_t b0, double sp)
    {
        s = sp;
        /* changes before the start that lie in a stretch left out (a
         * capture held up before or over the tape's first changes) are
         * no difference: only those outside */
        bool missing = false, extra = false;
        for (size_t k = 0; k < a0 && !missing; k++)
            missing = !left_out(skip_a, a.t(k), a.period) &&
                      !left_out(skip_b, b.t(b0) - sp * (a.t(a0) - a.t(k)), b.period);
        for (size_t k = 0; k < b0 && !extra; k++)
            extra = !left_out(skip_b, b.t(k), b.period) &&
                    !left_out(skip_a, a.t(a0) - (b.t(b0) - b.t(k)) / sp, a.period);
        if (missing)
            note(TAPE_DIFF_MISSING, a.t(0), b.t(b0) - sp * (a.t(a0) - a.t(0)));
        if (extra)
            note(TAPE_DIFF_EXTRA, a.t(a0) - (b.t(b0) - b.t(0)) / sp, b.t(0));
        pair(a0, b0);
    }

    /* Pair the changes up to the reference's change `limit`, or to the
     * end; false when the comparison cannot go on. */
    bool follow(size_t limit)
    {
        const bool skips = !skip_a.empty() || !skip_b.empty() || !loose_b.empty();
        while (i < limit) {
            if (!a.has(i + 1)) {
                ref_ends();
                return false;
            }
            if (!b.has(j + 1)) {
                other_ends();
                return false;
            }
            if (skips) {
                int k = skipped_stretch();
                if (k < 0)
                    return false;
                if (k > 0)
                    continue;
            }
            if (!skips && !observer && i >= a.lead && j >= b.lead && agreeing(limit))
                continue;
            const double ex = s * a.len(i), dev = std::fabs(b.len(j) - ex);
            if (!loose_b.empty() && !loose_told(ex)) {
                /* paired, not compared */
                pair(i + 1, j + 1);
                continue;
            }
            if (dev <= tol(ex)) {
                deviation(dev / ex * 100.0);
                count_run(a.len(i), b.len(j));
                if (i >= a.lead && j >= b.lead)
                    weigh_run(a.at()[i + 1] - a.at()[i], b.at()[j + 1] - b.at()[j]);
                pair(i + 1, j + 1);
                continue;
            }
            if (!difference()) {
                stopped();
                return false;
            }
        }
        return true;
    }

    /* The plain case, as fast as it goes: runs that agree, paired as far
     * as both signals are read, up to `limit`, while the speed needs no
     * new measurement. False where there was nothing to pair. */
    bool agreeing(size_t limit)
    {
        const uint64_t *pa = a.at(), *pb = b.at();
        const double qa = a.period, qb = b.period;
        const size_t end = std::min({limit, a.avail() - 1, i + (b.avail() - 1 - j)});
        const double ring_due = ring.next_due();
        /* the first sample index at or beyond it */
        uint64_t due = !ring.empty() ? uint64_t(std::ceil(ring_due / qa)) : 0;
        while (due > 0 && double(due - 1) * qa >= ring_due)
            due--;
        while (double(due) * qa < ring_due)
            due++;
        const double fastest = (1.0 + max_speed_off) * (1.0 + speed_margin);
        const double slowest = (1.0 - max_speed_off) * (1.0 - speed_margin), round = qb + speed_jitter;
        size_t ii = i, jj = j;
        double fast = 0, slow = 0;
        double worst = r.worst_pct, worst_share = worst / 100.0;
        while (ii < end) {
            if (pa[ii + 1] >= due)
                break;
            const double la = double(pa[ii + 1] - pa[ii]) * qa, lb = double(pb[jj + 1] - pb[jj]) * qb;
            const double ex = s * la;
            const double dev = std::fabs(lb - ex);
            if (dev > tol(ex))
                break;
            if (dev > worst_share * ex) {
                worst = std::max(worst, dev / ex * 100.0);
                worst_share = worst / 100.0;
            }
            /* as count_run and weigh_run */
            fast += (lb + round) * fastest < la ? la : 0;
            slow += (lb - round) * slowest > la ? la : 0;
            weigh_run(pa[ii + 1] - pa[ii], pb[jj + 1] - pb[jj]);
            ii++;
            jj++;
        }
        const double seen = double(pa[ii] - pa[i]) * qa;
        const size_t n = ii - i;
        runs_seen += n;
        seen_time += seen;
        fast_time += fast;
        slow_time += slow;
        r.worst_pct = worst;
        r.matched += n;
        i = ii;
        j = jj;
        return n > 0;
    }

    /* Where and why the comparison stopped short of the end. */
    void stopped()
    {
        if (r.stop != TAPE_STOP_NONE)
            return;
        r.stop = r.differences >= tape_max_differences ? TAPE_STOP_TOO_MANY : TAPE_STOP_LOST;
        r.stop_ref_ns = to_ns(r.stop == TAPE_STOP_LOST ? lost_a : a.t(i));
        r.stop_other_ns = to_ns(r.stop == TAPE_STOP_LOST ? lost_b : b.t(j));
    }

    /* Whether the run j of the other, expected `ex` long, can be told
     * within the tolerance where an end of it lies in a loose stretch:
     * the change there may be off by half the stretch. */
    bool loose_told(double ex)
    {
        const double t0 = b.t(j), t1 = b.t(j + 1), half = b.period / 2;
        while (next_loose < loose_b.size() && loose_b[next_loose].b + half <= t0)
            next_loose++;
        double unsure = 0;
        bool touched = false;
        size_t which = 0;
        for (size_t k = next_loose; k < loose_b.size() && loose_b[k].a <= t1 + half; k++) {
            const Span &z = loose_b[k];
            for (double t : {t0, t1})
                if (t + half >= z.a && t < z.b + half) {
                    unsure += (z.b - z.a) / 2;
                    touched = true;
                    which = k;
                }
        }
        if (!touched)
            return true;
        if (floor + unsure + pair_speed_slack * ex <= share * ex)
            return true;
        if (loose_counted != which + 1) {
            loose_counted = which + 1;
            r.loose_left_out++;
        }
        return false;
    }

    /* The stretch left out of either signal that the next run reaches
     * into: 1 when it was crossed, 0 when there is none, -1 when the
     * signals were not found again behind it. */
    int skipped_stretch()
    {
        /* A run that ends on the first sample of a stretch reaches into
         * it: where the line changed while a capture was held up, the
         * missed samples take the level behind the hold-up, so that the
         * change there is the hold-up's, and the run before it is cut
         * short. A run that begins on a stretch's last sample's successor
         * is whole. The stretch's ends are times of its signal's samples
         * (span_of), compared with sample times within half a period. */
        const double half_b = b.period / 2, half_a = a.period / 2;
        while (next_skip_b < skip_b.size() && skip_b[next_skip_b].b <= b.t(j) + half_b)
            next_skip_b++;
        if (next_skip_b < skip_b.size() && skip_b[next_skip_b].a < b.t(j + 1) + half_b) {
            const Span &k = skip_b[next_skip_b++];
            return cross(b, k.a, k.b, false) ? 1 : -1;
        }
        while (next_skip_a < skip_a.size() && skip_a[next_skip_a].b <= a.t(i) + half_a)
            next_skip_a++;
        if (next_skip_a < skip_a.size() && skip_a[next_skip_a].a < a.t(i + 1) + half_a) {
            const Span &k = skip_a[next_skip_a++];
            return cross(a, k.a, k.b, true) ? 1 : -1;
        }
        return 0;
    }

    /* Pair the signals again behind a stretch of one of them (`in_ref`:
     * the reference's), [begin, until): its first changes from there
     * against the other's changes of the same level where the runs
     * behind agree.
     *
     * The other's candidates are its changes from where the stretch
     * begins (those before it the signal was seen to lack) to where the
     * speed followed puts the change behind it, with room for the speed
     * being off by as much as the limit over a long stretch. Where one
     * candidate lies within the tolerance of that time it is the partner.
     * Where the time cannot tell (a hold-up in the blank between two
     * programs puts the change behind it a second or more from the last
     * pair, and the speed followed over short runs is no better than
     * their rounding: the next program's lead-in tone offers a cycle
     * every half millisecond), each candidate is followed on, as far as
     * the reference's next `cross_trial_changes` changes, and the one that
     * meets the fewest differences is the partner: one a cycle off goes
     * wrong where the tone ends. */
    bool cross(TimeLine &w, double begin, double until, bool in_ref)
    {
        TimeLine &o = in_ref ? b : a;
        const size_t from = in_ref ? i : j, o_from = in_ref ? j : i;
        const double rate = in_ref ? s : 1.0 / s; /* seconds of o per second of w */
        size_t k0 = from + 1;
        /* the first change behind the stretch, where it is one that was
         * seen: where it lies in a further stretch (a hold-up over the
         * first change of a tone, behind one in the blank before it), the
         * stretches up to that one are crossed as one */
        const std::vector<Span> &own = in_ref ? skip_a : skip_b;
        size_t &next_own = in_ref ? next_skip_a : next_skip_b;
        for (;;) {
            while (w.has(k0) && w.t(k0) < until - w.period / 2 && k0 - from < search_reach)
                k0++;
            if (!w.has(k0))
                break;
            /* those between (no change in them) are crossed with it */
            const double seen = w.t(k0) + w.period / 2;
            while (next_own < own.size() && own[next_own].b <= seen)
                next_own++;
            if (next_own >= own.size() || own[next_own].a > seen)
                break;
            until = std::max(until, own[next_own++].b);
        }
        /* where the stretch begins, on o's time line, at the earliest */
        const double quiet = std::max(0.0, begin - w.t(from)) * rate;
        const double o_begin = o.t(o_from) + quiet * (1.0 - cross_speed_off);
        struct Candidate {
            size_t k, m;
            double off;
        };
        std::vector<Candidate> pool;
        bool told = false; /* one partner within the tolerance of its time */
        /* one within the tolerance of the time, others only further */
        bool near_alone = false;
        Candidate nearest{0, 0, 0};
        double shortest = HUGE_VAL;
        for (size_t q = o_from; q > 0 && o_from - q < drift_runs && q > o.lead; q--)
            shortest = std::min(shortest, o.len(q - 1));
        /* an image taken as written rounds no run */
        const double o_round = !in_ref && ref_exact ? 0 : o.period,
                     w_round = in_ref && ref_exact ? 0 : w.period;
        const double drift =
            shortest < HUGE_VAL ? (o_round + w_round * rate) / std::max(shortest, o.period) : 0;
        for (size_t k = k0; w.has(k) && k < k0 + pair_resync_edges && pool.empty(); k++) {
            const double elapsed = (w.t(k) - w.t(from)) * rate;
            const double to = o.t(o_from) + elapsed;
            /* near the time: the changes around it */
            size_t oi = o_from;
            while (o.has(oi + 1) && o.t(oi + 1) <= to && oi - o_from < search_reach)
                oi++;
            for (size_t m = std::max(o_from + 1, oi > 2 ? oi - 2 : 0); o.has(m) && m <= oi + 3; m++) {
                if ((m - o_from + k - from) & 1)
                    continue;
                const double off = std::fabs(o.t(m) - to);
                const double run = o.has(m + 1) ? o.len(m) : o.len(m - 1);
                if (off > tol(run) + 0.01 * elapsed)
                    continue;
                const size_t ia = in_ref ? k : m, jb = in_ref ? m : k;
                if (confirm(ia, jb))
                    pool.push_back(Candidate{k, m, off});
            }
            const bool near_one = pool.size() == 1;
            const Candidate near = near_one ? pool[0] : Candidate{0, 0, 0};
            near_alone = near_one;
            nearest = near;
            pool.clear();
            /* every change from where the stretch begins to as far as the
             * speed may put it, a run's tolerance beyond (across a hold-up
             * the loop counts true time, while the speed followed is that
             * of runs rounded to whole samples: a few percent off at
             * 22050 Hz) */
            const double wide =
                tol(o.has(o_from + 1) ? o.len(o_from) : 0) + (cross_speed_off + drift) * elapsed;
            size_t m = o_from + 1;
            while (o.has(m) && (o.t(m) < o_begin - tol(quiet) || o.t(m) < to - wide) &&
                   m - o_from < search_reach)
                m++;
            if (((m - o_from + k - from) & 1) != 0)
                m++;
            bool near_in = false;
            size_t tried = 0;
            for (; o.has(m) && o.t(m) <= to + wide && tried < far_candidates; m += 2, tried++) {
                const size_t ia = in_ref ? k : m, jb = in_ref ? m : k;
                if (confirm(ia, jb)) {
                    pool.push_back(Candidate{k, m, std::fabs(o.t(m) - to)});
                    near_in |= near_one && m == near.m;
                }
            }
            /* a window wider than the candidates walked from its start
             * (a long stretch in a tone, where the time lines may part by
             * a large share of it): those around the time followed too,
             * where the true one lies unless the lines parted that far */
            if (tried == far_candidates && o.has(m) && o.t(m) <= to + wide) {
                /* half of them before it (every second change, of the
                 * direction of those walked) and half behind */
                size_t at = m;
                while (o.has(at + 2) && o.t(at + 2) <= to && at + 2 - o_from < search_reach)
                    at += 2;
                const size_t lo = at >= m + far_candidates ? at - far_candidates : m;
                for (size_t q = lo, n = 0;
                     o.has(q) && o.t(q) <= to + wide && n < far_candidates && q - o_from < search_reach;
                     q += 2, n++) {
                    const size_t ia = in_ref ? k : q, jb = in_ref ? q : k;
                    if (confirm(ia, jb)) {
                        pool.push_back(Candidate{k, q, std::fabs(o.t(q) - to)});
                        near_in |= near_one && q == near.m;
                    }
                }
            }
            /* one partner near the time is the partner only where no other
             * fits as far as the time lines may part: behind a long hold-up
             * in a tone the true one can lie a cycle or more from the time
             * followed, and a wrong one near it */
            if (near_one && (pool.empty() || (pool.size() == 1 && near_in))) {
                pool.assign(1, near);
                told = true;
                break;
            }
            if (near_one && !near_in)
                pool.push_back(near);
        }
        if (pool.empty()) {
            if (!w.has(k0) || !o.has(o_from + 1))
                return false; /* one ends inside the stretch: nothing to say of it */
            first_unpaired(lost_a, lost_b);
            note(TAPE_DIFF_LOST, lost_a, lost_b);
            stopped();
            return false;
        }
        size_t pick = 0;
        for (size_t c = 1; c < pool.size(); c++)
            if (pool[c].off < pool[pick].off)
                pick = c;
        /* A trial takes the one near the time where there is one (a
         * short hold-up: the time lines have not parted by a cycle), and
         * goes no further than a stretch where nothing lies near it (a
         * hold-up in the blank): what it would pick there is a guess of
         * its own, and the differences behind a guess would judge the
         * guess, not the candidate on trial. */
        if (!told && pool.size() > 1 && in_trial) {
            if (!near_alone) {
                trial_ended = true;
                return false;
            }
            pool.assign(1, nearest);
            pick = 0;
        }
        if (!told && pool.size() > 1 && !in_trial) {
            /* followed on, each: the fewest differences, then the nearest */
            uint64_t best_cost = UINT64_MAX;
            bool best_whole = false;
            std::vector<uint64_t> agreed(pool.size());
            for (size_t c = 0; c < pool.size(); c++) {
                const size_t ia = in_ref ? pool[c].k : pool[c].m, jb = in_ref ? pool[c].m : pool[c].k;
                Pairing t(*this);
                t.in_trial = true;
                t.observer = nullptr;
                t.r = TapeComparison();
                t.give_up_after = best_cost;
                t.pair(ia, jb);
                const size_t end = ia + cross_trial_changes;
                t.follow(end);
                const size_t reach = t.lost() ? t.i : end;
                const uint64_t cost = t.r.differences + (end > reach ? end - reach : 0);
                agreed[c] = t.r.differences ? t.matched_before : t.r.matched;
                /* among as few differences, one followed to its end before
                 * one that met a stretch it could not tell */
                const bool whole = !t.trial_ended;
                if (cost < best_cost ||
                    (cost == best_cost && (whole != best_whole ? whole : pool[c].off < pool[pick].off))) {
                    best_cost = cost;
                    best_whole = whole;
                    pick = c;
                }
            }
            /* another candidate that agreed over many runs before it went
             * wrong was as good until there: the cycles of a tone behind
             * the stretch are compared, but how many there are is not (one
             * more or less could have been lost in the stretch) */
            for (size_t c = 0; c < pool.size(); c++)
                if (c != pick && agreed[c] >= far_confirm_runs) {
                    r.uncounted_stretches++;
                    break;
                }
        }
        const size_t ia = in_ref ? pool[pick].k : pool[pick].m, jb = in_ref ? pool[pick].m : pool[pick].k;
        r.skipped_stretches++;
        r.skipped_ref_changes += ia - i - 1;
        /* A stretch of a few samples, or shorter than half the shortest
         * run before it (a guest's timer tick), hides one change at most,
         * and the loop counts its samples in true time: behind it the
         * time lines go on as before it. */
        const bool brief =
            shortest < HUGE_VAL && ((until - begin) * rate < shortest / 2 || until - begin < 4.5 * w.period);
        /* changes of w behind the stretch passed over without a partner
         * (the first one seen behind it did not confirm: a pulse missing,
         * added or far off in the runs behind it) are a difference, unless
         * a stretch left out lies there: of o's, where their partners
         * would be; of w's own, where they are, or behind a long stretch
         * also where the runs that confirmed the partner found are. Behind
         * a brief one only where they are, and o's from the first one's
         * time on o (as far off as the speed may put it): a guest's timer
         * tick leaves a stretch every few milliseconds, and the runs
         * between two are clean tape, compared as any. */
        const double k0_elapsed = (w.t(k0) - w.t(from)) * rate;
        const double k0_on_o = o.t(o_from) + k0_elapsed,
                     k0_wide =
                         tol(o.has(o_from + 1) ? o.len(o_from) : 0) + (cross_speed_off + drift) * k0_elapsed;
        const bool passed_over =
            pool[pick].k > k0 &&
            (brief ? !o_skipped(in_ref, k0_on_o - k0_wide, o.t(pool[pick].m)) &&
                         !o_skipped(!in_ref, w.t(k0) + w.period / 2, w.t(pool[pick].k) - w.period / 2)
                   : !o_skipped(in_ref, o.t(o_from), o.t(pool[pick].m)) &&
                         !o_skipped(!in_ref, w.t(k0) - w.period / 2,
                                    w.t(pool[pick].k) + pair_confirm_runs * w.len(k0)));
        TapeDifferenceKind kind = TAPE_DIFF_RUN;
        double wa = 0, wb = 0;
        if (passed_over) {
            /* as many of o's changes from where the stretch ends on its
             * time line: fewer there, w has pulses o has not */
            const double o_end = o.t(o_from) + (w.t(k0) - w.t(from)) * rate;
            size_t oi_end = o_from + 1;
            while (oi_end < pool[pick].m && o.t(oi_end) < o_end - tol(w.len(k0) * rate))
                oi_end++;
            const size_t n_w = pool[pick].k - k0, n_o = pool[pick].m - oi_end;
            const bool w_more = n_w > n_o, o_more = n_o > n_w;
            /* the reference's changes the other has not are missing */
            kind = w_more   ? (in_ref ? TAPE_DIFF_MISSING : TAPE_DIFF_EXTRA)
                   : o_more ? (in_ref ? TAPE_DIFF_EXTRA : TAPE_DIFF_MISSING)
                            : TAPE_DIFF_RUN;
            wa = in_ref ? w.t(k0) : o_end;
            wb = in_ref ? o_end : w.t(k0);
        }
        /* Behind a brief stretch, changes of o between the last pair and
         * the partner found that lie where w was seen (in no stretch of
         * w, as the nearer pair puts them, nor in one of o's own) have no
         * partner either (a pulse w lacks or has more, beside the
         * stretch), and a partner further from its time than a run's
         * tolerance is a run off (one stretched or shortened across the
         * stretch). */
        size_t q = 0;
        bool off_time = false;
        double pct = 0;
        if (brief && !passed_over &&
            unpartnered(w, o, from, o_from, pool[pick].k, pool[pick].m, rate, in_ref, q)) {
            kind = in_ref ? TAPE_DIFF_EXTRA : TAPE_DIFF_MISSING;
            const double on_w = w.t(from) + (o.t(q) - o.t(o_from)) / rate;
            wa = in_ref ? on_w : o.t(q);
            wb = in_ref ? o.t(q) : on_w;
        } else if (brief && !passed_over) {
            const size_t m = pool[pick].m;
            const double elapsed = (w.t(pool[pick].k) - w.t(from)) * rate;
            const double to = o.t(o_from) + elapsed, run = o.len(m - 1);
            const double off = std::fabs(o.t(m) - to);
            off_time = off > tol(run) + o.period + w.period * rate + 0.01 * elapsed;
            pct = off / run * 100.0;
            wa = in_ref ? w.t(pool[pick].k) : o.t(m);
            wb = in_ref ? o.t(m) : w.t(pool[pick].k);
        }
        pair(ia, jb);
        if (off_time && !note(TAPE_DIFF_RUN, wa, wb, pct)) {
            stopped();
            return false;
        }
        if ((passed_over || q) && !note(kind, wa, wb)) {
            stopped();
            return false;
        }
        return true;
    }

    /* The first change q of o between the pairs (from, o_from) and (k, m)
     * across a brief stretch of w that lies where w was seen: in no
     * stretch left out of w, as the nearer of the two pairs puts it on
     * w's time line, with room for both grids' rounding (once more for
     * the one change the stretch may hide), the jitter and the speed
     * being off over the way, nor in one of o's own. */
    bool unpartnered(TimeLine &w, TimeLine &o, size_t from, size_t o_from, size_t k, size_t m, double rate,
                     bool in_ref, size_t &q) const
    {
        /* an image taken as written rounds no change */
        const double o_round = !in_ref && ref_exact ? 0 : o.period,
                     w_round = in_ref && ref_exact ? 0 : w.period;
        const double room = 2 * (o_round + w_round * rate) + speed_jitter;
        const std::vector<Span> &own = in_ref ? skip_a : skip_b, &theirs = in_ref ? skip_b : skip_a;
        for (q = o_from + 1; q < m; q++) {
            if (left_out(theirs, o.t(q), o.period))
                continue;
            const double e1 = o.t(q) - o.t(o_from), e2 = o.t(m) - o.t(q), e = std::min(e1, e2);
            const double at = e1 <= e2 ? w.t(from) + e1 / rate : w.t(k) - e2 / rate;
            if (near_stretch(own, at, (room + cross_speed_off * e) / rate))
                continue;
            return true;
        }
        q = 0;
        return false;
    }

    /* Time t of w lies in a stretch left out of it, or within `slack`
     * and half a period of one. */
    static bool near_stretch(const std::vector<Span> &skips, double t, double slack)
    {
        auto z = first_ending_after(skips, t - slack);
        return z != skips.end() && z->a <= t + slack;
    }

    /* Whether a stretch left out of the other signal (in_ref: of the
     * other than the reference) reaches into [x, y) of its time line. */
    bool o_skipped(bool in_ref, double x, double y) const
    {
        for (const Span &k : in_ref ? skip_b : skip_a)
            if (k.a < y && k.b > x)
                return true;
        return false;
    }

    bool lost() const { return r.stop != TAPE_STOP_NONE; }

    /* Where to begin: the first changes paired, unless a few changes at
     * the start have no partner (a pulse missing at the start of a tone
     * tells only at the tone's end). Each pairing skipping up to
     * `start_near` changes on either side whose first runs agree is
     * followed over the same stretch of the reference, and judged by the
     * whole of it: its differences, and every change of the stretch it
     * did not reach because it gave up counts as one more, so that giving
     * up early never wins; among equals, the one that paired more, then
     * the one that skipped fewer. A trial is given up once it has more
     * differences than the best so far has in all: it cannot be better.
     * Where none agree at all, the pairing that skips the fewest among
     * more changes. */
    bool start(const TapeCompareOptions &opt)
    {
        if (!a.has(0)) {
            if (b.has(0))
                note(TAPE_DIFF_EXTRA, b.t(0), b.t(0));
            return false;
        }
        if (!b.has(0)) {
            note(TAPE_DIFF_NO_START, a.t(0), 0);
            return false;
        }
        const size_t trial_end = start_near + trial_runs;
        bool any = false, best_lost = false;
        uint64_t best_cost = 0, best_matched = 0;
        size_t a0 = 0, b0 = 0;
        double sp = 1.0;
        /* follows the trial pairing a's change x with b's change y at
         * speed sx over the stretch and keeps it if it beats the best so
         * far (among equal costs, by the changes it paired where
         * `by_matched`) */
        auto trial = [&](size_t x, size_t y, double sx, bool by_matched) {
            Pairing t(a, b, share * 100.0, floor, skip_a, skip_b, loose_b);
            t.ref_exact = ref_exact;
            if (any)
                t.give_up_after = best_cost;
            t.begin(x, y, sx);
            if (any && t.r.differences > best_cost)
                return;
            t.follow(trial_end);
            /* one that did not give up reached the stretch's end, or
             * the end of one signal */
            const size_t reach = t.lost() ? t.i : trial_end;
            const uint64_t cost = t.r.differences + (trial_end > reach ? trial_end - reach : 0);
            if (!any || cost < best_cost || (by_matched && cost == best_cost && t.r.matched > best_matched)) {
                any = true;
                best_lost = t.lost();
                best_cost = cost;
                best_matched = t.r.matched;
                a0 = x;
                b0 = y;
                sp = sx;
            }
        };
        for (size_t skipped = 0; skipped <= 2 * start_near; skipped += 2) {
            for (size_t x = 0; x <= skipped; x++) {
                size_t y = skipped - x;
                double sx;
                if (x > start_near || y > start_near || !a.has(x) || !b.has(y) || !first_runs(x, y, sx))
                    continue;
                trial(x, y, sx, true);
            }
        }
        /* A stretch left out of the other before its first changes seen
         * (a hold-up over the start of the lead-in tone, or in the blank
         * just before it) may hide as many of the reference's changes as
         * fit in it: hundreds of a tone's cycles. Where no pairing above
         * went without a difference, the first change seen behind it is
         * tried against every change of the reference as far as the
         * stretch reaches at the speed limit, each followed as above. */
        if ((!any || best_cost > 0) && !skip_b.empty()) {
            size_t y1 = 0;
            while (b.has(y1) && b.t(y1) <= skip_b[0].b + b.period / 2)
                y1++;
            if (y1 > 0 && b.has(y1) && y1 <= start_near + 2) {
                const double hid = (skip_b[0].b - skip_b[0].a) * (1 + start_speed_off) + a.period + b.period;
                for (size_t x = 0; a.has(x) && a.t(x) - a.t(0) <= hid; x++) {
                    double sx;
                    if (((x + y1) & 1) || !first_runs(x, y1, sx))
                        continue;
                    trial(x, y1, sx, false);
                }
            }
        }
        /* a pairing that holds for a few runs only, then is lost, is no
         * common start */
        if (any && best_lost && best_matched < start_runs)
            any = false;
        if (!any && (!a.has(1) || !b.has(1)))
            any = true; /* a single change: nothing to measure */
        if (!any && !wide_start(a0, b0, sp)) {
            note(TAPE_DIFF_NO_START, a.t(0), b.t(0));
            return false;
        }
        if (opt.on_pair)
            observer = &opt;
        begin(a0, b0, sp);
        return true;
    }

    /* The first pairing, by the fewest changes skipped, behind which
     * `start_runs` runs agree at a speed within the limit. */
    bool wide_start(size_t &a0, size_t &b0, double &sp)
    {
        for (size_t skipped = 2; skipped < 2 * start_skip; skipped += 2) {
            for (size_t x = 0; x <= skipped; x++) {
                size_t y = skipped - x;
                if (x >= start_skip || y >= start_skip || !a.has(x + 1) || !b.has(y + 1))
                    continue;
                size_t k = 1;
                while (k < start_runs && a.has(x + k + 1) && b.has(y + k + 1))
                    k++;
                double sk = (b.t(y + k) - b.t(y)) / (a.t(x + k) - a.t(x));
                bool ok = plausible(a.t(x + k) - a.t(x), b.t(y + k) - b.t(y));
                for (size_t m = 0; m < k && ok; m++)
                    ok = run_agrees(x + m, y + m, sk);
                if (ok) {
                    a0 = x;
                    b0 = y;
                    sp = sk;
                    return true;
                }
            }
        }
        return false;
    }

    /* The runs i and j disagree: say how, and pair the changes behind. */
    bool difference()
    {
        const double ex = s * a.len(i), got = b.len(j);
        const double pct = std::fabs(got - ex) / ex * 100.0;
        /* a pulse missing: the other's run spans three of the reference's */
        if (a.has(i + 3)) {
            double ex3 = s * (a.t(i + 3) - a.t(i));
            if (std::fabs(got - ex3) <= tol(ex3) && confirm(i + 3, j + 1))
                return found(TAPE_DIFF_MISSING, a.t(i + 1), b.t(j) + ex, 0, i + 3, j + 1);
        }
        /* a pulse added: three runs of the other span one of the reference */
        if (b.has(j + 3)) {
            double got3 = b.t(j + 3) - b.t(j);
            if (std::fabs(got3 - ex) <= tol(ex) && confirm(i + 1, j + 3))
                return found(TAPE_DIFF_EXTRA, a.t(i) + got / s, b.t(j + 1), 0, i + 1, j + 3);
        }
        /* one change moved: the two runs around it right together */
        if (a.has(i + 2) && b.has(j + 2)) {
            double ex2 = s * (a.t(i + 2) - a.t(i)), got2 = b.t(j + 2) - b.t(j);
            if (std::fabs(got2 - ex2) <= tol(ex2) && confirm(i + 2, j + 2)) {
                double ex1 = s * a.len(i + 1);
                double pct1 = std::fabs(b.len(j + 1) - ex1) / ex1 * 100.0;
                return found(TAPE_DIFF_RUN, a.t(i + 1), b.t(j + 1), std::max(pct, pct1), i + 2, j + 2);
            }
        }
        /* the signals found again where the times agree (behind a dropout,
         * lost or added changes) */
        bool go_on;
        if (resync(go_on, pair_resync_edges, pair_confirm_runs))
            return go_on;
        /* this one run off and those behind it right, the other signal
         * later or earlier by the difference from here on */
        if (confirm(i + 1, j + 1))
            return found(TAPE_DIFF_RUN, a.t(i), b.t(j), pct, i + 1, j + 1);
        /* further on, where more runs agree */
        if (resync(go_on, far_edges, far_confirm_runs))
            return go_on;
        first_unpaired(lost_a, lost_b);
        note(TAPE_DIFF_LOST, lost_a, lost_b);
        return false;
    }

    /* Where the first change without a partner lies, in both signals:
     * the reference's next change or the other's, whichever comes first. */
    void first_unpaired(double &ta, double &tb)
    {
        double b_expected = b.t(j) + s * a.len(i);
        if (b.has(j + 1) && b.t(j + 1) < b_expected) {
            ta = a.t(i) + b.len(j) / s;
            tb = b.t(j + 1);
        } else {
            ta = a.has(i + 1) ? a.t(i + 1) : a.t(i);
            tb = b_expected;
        }
    }

    /* Find the signals again behind a stretch that differs: for each of
     * the other's next changes (up to `edges`), the reference's change of
     * the same direction nearest the same time at the present speed, if
     * `runs` runs behind them agree. True when found (go_on: whether to
     * go on). */
    bool resync(bool &go_on, size_t edges, size_t runs)
    {
        double ta0, tb0;
        first_unpaired(ta0, tb0);
        size_t ia = i, to_i = 0, to_j = 0;
        for (size_t jj = j + 1; b.has(jj) && jj <= j + edges && !to_i; jj++) {
            const double elapsed = b.t(jj) - b.t(j);
            const double ta = a.t(i) + elapsed / s;
            while (a.has(ia + 1) && a.t(ia + 1) <= ta && ia - i < search_reach)
                ia++;
            double best = HUGE_VAL;
            size_t lo = std::max(i + 1, ia > 2 ? ia - 2 : 0), hi = ia + 3;
            if (runs > pair_confirm_runs) {
                /* far behind, the pair it starts from may itself be off:
                 * every change within the time allowed */
                /* the reference may end at ia: the run before it then */
                const double run_a = a.has(ia + 1) ? a.len(ia) : ia > 0 ? a.len(ia - 1) : 0;
                const double slack = (tol(s * run_a) + 0.01 * elapsed) / s;
                while (lo > i + 1 && ia - lo < far_candidates && a.t(lo - 1) >= ta - slack)
                    lo--;
                while (a.has(hi + 1) && hi - ia < far_candidates && a.t(hi + 1) <= ta + slack)
                    hi++;
            }
            for (size_t ii = lo; a.has(ii) && ii <= hi; ii++) {
                if ((ii + jj) & 1)
                    continue;
                double off = std::fabs(a.t(ii) - ta) * s;
                double run = s * (a.has(ii + 1) ? a.len(ii) : a.len(ii - 1));
                if (off > tol(run) + 0.01 * elapsed || off >= best)
                    continue;
                if (confirm(ii, jj, runs)) {
                    best = off;
                    to_i = ii;
                    to_j = jj;
                }
            }
        }
        if (!to_i)
            return false;
        /* what the stretch was: the other silent over several of the
         * reference's runs, changes lost or added, or runs off */
        double longest_a = 0, longest_low_b = 0, pct = 0;
        for (size_t k = i; k < to_i; k++)
            longest_a = std::max(longest_a, a.len(k));
        for (size_t k = j; k < to_j; k++)
            if (k & 1)
                longest_low_b = std::max(longest_low_b, b.len(k));
        TapeDifferenceKind kind;
        if (to_i - i >= 3 && longest_low_b >= 2 * s * longest_a) {
            kind = TAPE_DIFF_DROPOUT;
        } else if (to_i - i > to_j - j) {
            kind = TAPE_DIFF_MISSING;
        } else if (to_i - i < to_j - j) {
            kind = TAPE_DIFF_EXTRA;
        } else {
            /* as many changes on both sides: runs off, each change paired
             * with its partner */
            const size_t i0 = i, j0 = j, n = to_i - i;
            for (size_t k = 0; k < n; k++) {
                double ex = s * a.len(i0 + k);
                pct = std::max(pct, std::fabs(b.len(j0 + k) - ex) / ex * 100.0);
            }
            go_on = note(TAPE_DIFF_RUN, a.t(i0), b.t(j0), pct);
            for (size_t k = 1; k <= n; k++)
                pair(i0 + k, j0 + k);
            return true;
        }
        go_on = found(kind, ta0, tb0, pct, to_i, to_j);
        return true;
    }

    /* The reference has no run left. The other must have none either:
     * but for a fall that closes a HIGH level the reference's recording
     * ends in (a recorder leaves its line LOW behind what it wrote), a
     * change of the other after the reference's last is a pulse the
     * reference has not, however far behind its end. */
    void ref_ends()
    {
        const double rest = s * (a.end - a.t(i));
        const double b_end = b.t(j) + rest;
        size_t k = j + 1;
        if (b.has(k) && (i & 1) == 0 && b.t(k) >= b_end - tol(rest))
            k++;
        /* those that fall in a stretch left out of the reference (as far
         * as it runs) were not seen there: no difference */
        while (b.has(k) && left_out(skip_a, a.t(i) + (b.t(k) - b.t(j)) / s, a.period))
            k++;
        if (b.has(k))
            note(TAPE_DIFF_EXTRA, a.t(i) + (b.t(k) - b.t(j)) / s, b.t(k));
    }

    /* The other has no run left, the reference has changes to come. */
    void other_ends()
    {
        const double run = s * a.len(i);
        const double tb = b.t(j) + run;
        if (!a.has(i + 2) && (j & 1) == 0 && tb >= b.end - tol(run))
            return; /* the other's recording ends in the reference's last HIGH */
        /* the reference's changes that fall in a stretch left out of the
         * other (a capture held up over the tape's last pulses) were not
         * seen there: no difference */
        size_t k = i + 1;
        double tk = tb;
        while (a.has(k) && tk <= b.end && left_out(skip_b, tk, b.period)) {
            k++;
            tk = a.has(k) ? b.t(j) + s * (a.t(k) - a.t(i)) : tk;
        }
        r.skipped_ref_changes += k - (i + 1);
        if (!a.has(k))
            return;
        if (tk > b.end)
            note(TAPE_DIFF_ENDS_EARLY, a.t(k), b.end);
        else
            note(TAPE_DIFF_MISSING, a.t(k), tk);
    }

    /* The whole comparison, dropping the changes behind it as it goes. */
    void run(const TapeCompareOptions &opt)
    {
        if (!start(opt))
            return;
        size_t step = timeline_keep_behind;
        for (;;) {
            bool go_on = follow(i + step);
            a.release(i);
            b.release(j);
            if (!go_on)
                return;
        }
    }
};

/* A signal held whole, handed out as a source. */
class SignalChanges : public ChangeSource
{
  public:
    explicit SignalChanges(const Signal &s) : s_(s) {}
    bool next(std::vector<uint64_t> &out) override
    {
        out.clear();
        size_t n = std::min(s_.edges.size() - at_, timeline_keep_behind);
        out.assign(s_.edges.begin() + std::ptrdiff_t(at_), s_.edges.begin() + std::ptrdiff_t(at_ + n));
        at_ += n;
        return n > 0;
    }
    bool first_high() const override { return s_.first_high; }
    bool failed(std::string &) const override { return false; }

  private:
    const Signal &s_;
    size_t at_ = 0;
};

/* The count of the reference's changes, read through a source that
 * counts what it hands out. */
class Counted : public ChangeSource
{
  public:
    explicit Counted(ChangeSource &in) : in_(in) {}
    bool next(std::vector<uint64_t> &out) override
    {
        bool more = in_.next(out);
        n += out.size();
        for (uint64_t e : out) {
            if (seen && e - last < shortest)
                shortest = e - last;
            last = e;
            seen = true;
        }
        return more;
    }
    bool first_high() const override { return in_.first_high(); }
    bool failed(std::string &err) const override { return in_.failed(err); }
    uint64_t n = 0;
    uint64_t shortest = UINT64_MAX, last = 0; /* samples */
    bool seen = false;

  private:
    ChangeSource &in_;
};

} // namespace

bool BitsChanges::next(std::vector<uint64_t> &out)
{
    out.clear();
    const uint64_t have = std::min<uint64_t>(samples_, uint64_t(bytes_) * 8);
    if (!started_) {
        started_ = true;
        first_high_ = have > 0 && (bits_[0] & 0x80) != 0;
        last_ = first_high_;
    }
    const uint64_t block = uint64_t(timeline_keep_behind) * 8; /* samples at a time */
    while (out.empty()) {
        if (done_ >= have) {
            /* samples beyond the bytes are LOW */
            if (last_ && have < samples_ && done_ == have) {
                out.push_back(have);
                done_++;
            }
            return !out.empty();
        }
        const uint64_t n = std::min(block, have - done_);
        const uint8_t *p = bits_ + done_ / 8;
        const size_t bytes = size_t((n + 7) / 8);
        uint64_t prev = last_ ? 1 : 0;
        signal_scan_changes(p, bytes, n, done_, prev, out);
        last_ = prev != 0;
        done_ += n;
    }
    return true;
}

namespace
{

/* The comparison of the two windows, just opened. */
TapeComparison compare_windows(TimeLine &a, TimeLine &b, const TapeCompareOptions &opt)
{
    const std::vector<Span> sa = stretches(opt.gaps_ref, a.period, false),
                            sb = stretches(opt.gaps_other, b.period, false),
                            lb = opt.loose_bridged ? stretches(opt.gaps_other, b.period, true)
                                                   : std::vector<Span>();
    const double least = opt.ref_as_written ? b.period : std::max(a.period, b.period);
    Pairing p(a, b, opt.tolerance_pct, least, sa, sb, lb);
    p.ref_exact = opt.ref_as_written;
    p.run(opt);
    TapeComparison out = std::move(p.r);
    double span_a = p.paired ? a.t(p.i) - p.first_a : 0, span_b = p.paired ? b.t(p.j) - p.first_b : 0;
    out.speed_known = span_a > 0 && span_b > 0;
    out.speed = out.speed_known ? span_a / span_b : 1.0;
    out.match = out.differences == 0;
    /* the speed the runs tell, and on a match within the limit enforced */
    out.speed_shown = out.speed;
    double v = 0;
    if (out.speed_known && p.told_speed(out.speed, v))
        out.speed_shown = v;
    if (out.speed_known && out.match)
        out.speed_shown = std::min(std::max(out.speed_shown, 1.0 - max_speed_off), 1.0 + max_speed_off);
    return out;
}

TapeComparison no_rate()
{
    TapeComparison r;
    r.differences = 1;
    r.first.push_back(TapeDifference{TAPE_DIFF_NO_START, 0, 0, 0});
    return r;
}

} // namespace

TapeCompareStatus compare_through_tape_stream(const TapeInput &ref, const TapeInput &other,
                                              const TapeCompareOptions &opt, TapeComparison &out,
                                              std::string &err) noexcept
{
    out = TapeComparison();
    try {
        if (ref.rate == 0 || other.rate == 0) {
            out = no_rate();
            return TAPE_COMPARE_DONE;
        }
        Counted ca(*ref.src);
        TimeLine a(ca, ref.rate, ref.samples), b(*other.src, other.rate, other.samples);
        a.open();
        b.open();
        TapeComparison r = compare_windows(a, b, opt);
        if (a.failed(err) || b.failed(err))
            return TAPE_COMPARE_READ_ERROR;
        /* the rest of the reference, to count its changes */
        std::vector<uint64_t> rest;
        while (ca.next(rest)) {
        }
        if (a.failed(err))
            return TAPE_COMPARE_READ_ERROR;
        out = std::move(r);
        out.ref_changes = ca.n;
        out.ref_shortest_ns = ca.shortest == UINT64_MAX ? 0 : signal_index_ns(ca.shortest, ref.rate);
        return TAPE_COMPARE_DONE;
    } catch (const std::bad_alloc &) {
        out = TapeComparison();
        err = "out of memory";
        return TAPE_COMPARE_NO_MEMORY;
    }
}

TapeCompareStatus compare_image_with_bits(const char *image, const uint8_t *bits, size_t bytes,
                                          uint64_t samples, uint32_t rate, TapeComparison &out) noexcept
{
    return compare_image_with_bits(image, bits, bytes, samples, rate, TapeCompareOptions(), out);
}

TapeCompareStatus compare_image_with_bits(const char *image, const uint8_t *bits, size_t bytes,
                                          uint64_t samples, uint32_t rate, const TapeCompareOptions &opt,
                                          TapeComparison &out) noexcept
{
    try {
        std::string err;
        ImageChanges ic;
        TapImage img;
        if (!ic.open(image, img, err))
            return TAPE_COMPARE_READ_ERROR;
        BitsChanges tape(bits, bytes, samples);
        return compare_through_tape_stream(TapeInput{&ic, img.sig.rate, img.sig.samples},
                                           TapeInput{&tape, rate, samples}, opt, out, err);
    } catch (const std::bad_alloc &) {
        out = TapeComparison();
        return TAPE_COMPARE_NO_MEMORY;
    }
}

TapeComparison compare_through_tape(const Signal &ref, const Signal &other, const TapeCompareOptions &opt)
{
    if (ref.rate == 0 || other.rate == 0) {
        TapeComparison r = no_rate();
        r.ref_changes = ref.edges.size();
        return r;
    }
    SignalChanges ca(ref), cb(other);
    TimeLine a(ca, ref.rate, ref.samples), b(cb, other.rate, other.samples);
    a.open(ref);
    b.open(other);
    TapeComparison r = compare_windows(a, b, opt);
    r.ref_changes = ref.edges.size();
    uint64_t shortest = UINT64_MAX;
    for (size_t k = 1; k < ref.edges.size(); k++)
        shortest = std::min(shortest, ref.edges[k] - ref.edges[k - 1]);
    r.ref_shortest_ns = shortest == UINT64_MAX ? 0 : signal_index_ns(shortest, ref.rate);
    return r;
}

bool tape_rate_tells(uint64_t shortest_ns, uint32_t rate, double tolerance_pct)
{
    if (rate == 0)
        return false;
    if (shortest_ns == 0)
        return true; /* no run to tell */
    const double run = double(shortest_ns) * 1e-9;
    return 1.0 / double(rate) + pair_speed_slack * run <= tolerance_pct / 100.0 * run;
}

uint32_t tape_rate_needed(uint64_t shortest_ns, double tolerance_pct)
{
    const double run = double(shortest_ns) * 1e-9, room = (tolerance_pct / 100.0 - pair_speed_slack) * run;
    if (shortest_ns == 0)
        return 1;
    if (room <= 1e-7)
        return 0;
    uint32_t rate = uint32_t(std::ceil(1.0 / room));
    while (!tape_rate_tells(shortest_ns, rate, tolerance_pct))
        rate++;
    return rate;
}

TapeComparison compare_through_tape(const Signal &ref, const Signal &other, double tolerance_pct)
{
    TapeCompareOptions opt;
    opt.tolerance_pct = tolerance_pct;
    return compare_through_tape(ref, other, opt);
}
