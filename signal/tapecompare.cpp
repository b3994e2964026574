#include "tapecompare.h"

#include <algorithm>
#include <cmath>

namespace
{

/* The speed where the signals begin is measured over up to this many
 * runs, before it can be followed along them. */
constexpr size_t start_runs = 32;
/* Pairings of the first changes are tried skipping up to `start_near` on
 * either side, each followed for `trial_runs` runs (longer than a lead-in
 * tone); where none agree, up to `start_skip`. */
constexpr size_t start_near = 6;
constexpr size_t trial_runs = 100000;
constexpr size_t start_skip = 64;
/* The speed may be this far off: 6 % by the recorder, 3 % of wow, and
 * room for the measurement. */
constexpr double max_speed_off = 0.10;
/* A pairing found behind a difference stands when this many runs agree
 * after it. */
constexpr size_t confirm_runs = 8;
/* Behind a difference the other's next changes are tried up to this
 * many, each against the reference's changes around the same time. */
constexpr size_t resync_edges = 24;
/* The speed is followed over the paired changes of the last stretch: one
 * pair kept every `speed_step` seconds, `speed_pairs` of them, so that it
 * spans an eighth of a second or more however dense the pulses; it is
 * measured once the stretch is `speed_min_span` long, for a run measured
 * on a sample grid is off by up to a period at either end. */
constexpr size_t speed_pairs = 64;
constexpr double speed_step = 0.002;
constexpr double speed_min_span = 0.020;
constexpr double speed_slack = 0.02;

/* The level changes of one signal as times in seconds, with a rise at the
 * start of one that begins HIGH, so that change k is a rise when k is
 * even and the run behind it HIGH. */
struct Changes {
    const uint64_t *e;
    size_t n;
    size_t lead;   /* 1: the rise at time 0 comes first */
    double period; /* seconds per sample */
    double end;    /* the recording's length */

    explicit Changes(const Signal &s)
        : e(s.edges.data()), n(s.edges.size()), lead(s.first_high ? 1 : 0), period(1.0 / double(s.rate)),
          end(double(s.samples) / double(s.rate))
    {
    }
    size_t count() const { return n + lead; }
    double t(size_t k) const { return k < lead ? 0.0 : double(e[k - lead]) * period; }
    double len(size_t k) const { return t(k + 1) - t(k); }
};

uint64_t to_ns(double seconds)
{
    return seconds > 0 ? uint64_t(std::llround(seconds * 1e9)) : 0;
}

struct Pairing {
    const Changes &a, &b;
    const double share; /* of a run */
    const double floor; /* one period of the coarser signal */
    TapeComparison r;

    double s = 1.0;      /* seconds of the other per second of the reference, here */
    size_t i = 0, j = 0; /* the last pair of changes */
    bool paired = false;
    double first_a = 0, first_b = 0;

    double ring_a[speed_pairs], ring_b[speed_pairs];
    size_t ring_next = 0, ring_fill = 0;

    Pairing(const Changes &ca, const Changes &cb, double pct)
        : a(ca), b(cb), share(pct / 100.0), floor(std::max(ca.period, cb.period))
    {
    }

    /* A share of the run, or one period of the coarser signal and what
     * the speed found may be off by (a run measured on a sample grid is
     * off by up to a period, and a capture that rounds every run to whole
     * periods hides a speed difference of less than half a period a run,
     * so the speed followed along it is no better than that). */
    double tol(double expect) const { return std::max(share * expect, floor + speed_slack * expect); }

    bool run_agrees(size_t ia, size_t jb, double sp) const
    {
        double ex = sp * a.len(ia);
        return std::fabs(b.len(jb) - ex) <= tol(ex);
    }

    /* The runs behind the pair (ia, jb) agree, as far as both go. */
    bool confirm(size_t ia, size_t jb) const
    {
        for (size_t k = 0; k < confirm_runs && ia + k + 1 < a.count() && jb + k + 1 < b.count(); k++)
            if (!run_agrees(ia + k, jb + k, s))
                return false;
        return true;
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
        if (ia >= a.lead)
            r.matched++;
        size_t last = (ring_next + speed_pairs - 1) % speed_pairs;
        if (ring_fill == 0 || ta - ring_a[last] >= speed_step) {
            ring_a[ring_next] = ta;
            ring_b[ring_next] = tb;
            ring_next = (ring_next + 1) % speed_pairs;
            if (ring_fill < speed_pairs)
                ring_fill++;
        }
        size_t oldest = ring_fill < speed_pairs ? 0 : ring_next;
        double span = ta - ring_a[oldest];
        if (span >= speed_min_span)
            s = (tb - ring_b[oldest]) / span;
    }

    void deviation(double pct)
    {
        if (pct > r.worst_pct)
            r.worst_pct = pct;
    }

    /* Note a difference; false once there are too many to go on. */
    bool note(TapeDifferenceKind kind, double ta, double tb, double pct = 0)
    {
        r.differences++;
        if (r.first.size() < tape_keep_differences)
            r.first.push_back(TapeDifference{kind, to_ns(ta), to_ns(tb), pct});
        if (kind == TAPE_DIFF_RUN)
            deviation(pct);
        return r.differences < tape_max_differences;
    }

    bool found(TapeDifferenceKind kind, double ta, double tb, double pct, size_t ia, size_t jb)
    {
        bool go_on = note(kind, ta, tb, pct);
        pair(ia, jb);
        return go_on;
    }

    /* The signals paired at (a0, b0): the speed over the first runs,
     * measured loosely (any speed the recorder may have); false when not
     * even the first run agrees or the speed is beyond any recorder's. */
    bool first_runs(size_t a0, size_t b0, double &sp) const
    {
        const size_t na = a.count(), nb = b.count();
        sp = 1.0;
        size_t q = 0;
        for (; q < start_runs && a0 + q + 1 < na && b0 + q + 1 < nb; q++) {
            double ex = sp * a.len(a0 + q);
            if (std::fabs(b.len(b0 + q) - ex) > tol(ex) + max_speed_off * ex)
                break;
            sp = (b.t(b0 + q + 1) - b.t(b0)) / (a.t(a0 + q + 1) - a.t(a0));
        }
        return q > 0 && std::fabs(1.0 / sp - 1.0) <= max_speed_off;
    }

    /* Begin at the pair (a0, b0) at speed sp; the changes before it have
     * no partner. */
    void begin(size_t a0, size_t b0, double sp)
    {
        s = sp;
        if (a0 > 0)
            note(TAPE_DIFF_MISSING, a.t(0), b.t(b0) - sp * (a.t(a0) - a.t(0)));
        if (b0 > 0)
            note(TAPE_DIFF_EXTRA, a.t(a0) - (b.t(b0) - b.t(0)) / sp, b.t(0));
        pair(a0, b0);
    }

    /* Pair the changes up to the reference's change `limit`, or to the
     * end; false when the comparison cannot go on. */
    bool follow(size_t limit)
    {
        while (i < limit) {
            if (i + 1 >= a.count()) {
                ref_ends();
                return false;
            }
            if (j + 1 >= b.count()) {
                other_ends();
                return false;
            }
            const double ex = s * a.len(i), dev = std::fabs(b.len(j) - ex);
            if (dev <= tol(ex)) {
                deviation(dev / ex * 100.0);
                pair(i + 1, j + 1);
                continue;
            }
            if (!difference())
                return false;
        }
        return true;
    }

    bool lost() const
    {
        return r.differences >= tape_max_differences ||
               (!r.first.empty() && r.first.back().kind == TAPE_DIFF_LOST);
    }

    /* Where to begin: the first changes paired, unless a few changes at
     * the start have no partner (a pulse missing at the start of a tone
     * tells only at the tone's end). Each pairing skipping up to
     * `start_near` changes on either side whose first runs agree is
     * followed for a while; the one with the fewest differences there
     * wins, the fewer skipped the better. Where none agree at all, the
     * pairing that skips the fewest among more changes. */
    bool start()
    {
        const size_t na = a.count(), nb = b.count();
        if (na == 0) {
            if (nb > 0)
                note(TAPE_DIFF_EXTRA, b.t(0), b.t(0));
            return false;
        }
        if (nb == 0) {
            note(TAPE_DIFF_NO_START, a.t(0), 0);
            return false;
        }
        bool any = false, best_lost = false;
        uint64_t best_diffs = 0, best_matched = 0;
        size_t a0 = 0, b0 = 0;
        double sp = 1.0;
        for (size_t skipped = 0; skipped <= 2 * start_near; skipped += 2) {
            for (size_t x = 0; x <= skipped; x++) {
                size_t y = skipped - x;
                double sx;
                if (x > start_near || y > start_near || x >= na || y >= nb || !first_runs(x, y, sx))
                    continue;
                Pairing t(a, b, share * 100.0);
                t.begin(x, y, sx);
                t.follow(x + trial_runs);
                bool l = t.lost();
                if (!any || (best_lost && !l) || (best_lost == l && t.r.differences < best_diffs)) {
                    any = true;
                    best_lost = l;
                    best_diffs = t.r.differences;
                    best_matched = t.r.matched;
                    a0 = x;
                    b0 = y;
                    sp = sx;
                }
            }
        }
        /* a pairing that holds for a few runs only, then is lost, is no
         * common start */
        if (any && best_lost && best_matched < start_runs)
            any = false;
        if (!any && (na == 1 || nb == 1))
            any = true; /* a single change: nothing to measure */
        if (!any && !wide_start(a0, b0, sp)) {
            note(TAPE_DIFF_NO_START, a.t(0), b.t(0));
            return false;
        }
        begin(a0, b0, sp);
        return true;
    }

    /* The first pairing, by the fewest changes skipped, behind which
     * `start_runs` runs agree. */
    bool wide_start(size_t &a0, size_t &b0, double &sp) const
    {
        const size_t na = a.count(), nb = b.count();
        for (size_t skipped = 2; skipped < 2 * start_skip; skipped += 2) {
            for (size_t x = 0; x <= skipped; x++) {
                size_t y = skipped - x;
                if (x >= start_skip || y >= start_skip || x + 1 >= na || y + 1 >= nb)
                    continue;
                size_t k = std::min({start_runs, na - 1 - x, nb - 1 - y});
                double sk = (b.t(y + k) - b.t(y)) / (a.t(x + k) - a.t(x));
                if (std::fabs(1.0 / sk - 1.0) > max_speed_off)
                    continue;
                bool ok = true;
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
        const size_t na = a.count(), nb = b.count();
        const double ex = s * a.len(i), got = b.len(j);
        const double pct = std::fabs(got - ex) / ex * 100.0;
        /* a pulse missing: the other's run spans three of the reference's */
        if (i + 3 < na) {
            double ex3 = s * (a.t(i + 3) - a.t(i));
            if (std::fabs(got - ex3) <= tol(ex3) && confirm(i + 3, j + 1))
                return found(TAPE_DIFF_MISSING, a.t(i + 1), b.t(j) + ex, 0, i + 3, j + 1);
        }
        /* a pulse added: three runs of the other span one of the reference */
        if (j + 3 < nb) {
            double got3 = b.t(j + 3) - b.t(j);
            if (std::fabs(got3 - ex) <= tol(ex) && confirm(i + 1, j + 3))
                return found(TAPE_DIFF_EXTRA, a.t(i) + got / s, b.t(j + 1), 0, i + 1, j + 3);
        }
        /* one change moved: the two runs around it right together */
        if (i + 2 < na && j + 2 < nb) {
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
        if (resync(go_on))
            return go_on;
        /* this one run off and those behind it right, the other signal
         * later or earlier by the difference from here on */
        if (confirm(i + 1, j + 1))
            return found(TAPE_DIFF_RUN, a.t(i), b.t(j), pct, i + 1, j + 1);
        double ta0, tb0;
        first_unpaired(ta0, tb0);
        note(TAPE_DIFF_LOST, ta0, tb0);
        return false;
    }

    /* Where the first change without a partner lies, in both signals:
     * the reference's next change or the other's, whichever comes first. */
    void first_unpaired(double &ta, double &tb) const
    {
        double b_expected = b.t(j) + s * a.len(i);
        if (b.t(j + 1) < b_expected) {
            ta = a.t(i) + b.len(j) / s;
            tb = b.t(j + 1);
        } else {
            ta = a.t(i + 1);
            tb = b_expected;
        }
    }

    /* Find the signals again behind a stretch that differs: for each of
     * the other's next changes, the reference's change of the same
     * direction nearest the same time at the present speed, if the runs
     * behind them agree. True when found (go_on: whether to go on).
     */
    bool resync(bool &go_on)
    {
        const size_t na = a.count(), nb = b.count();
        double ta0, tb0;
        first_unpaired(ta0, tb0);
        size_t ia = i, to_i = 0, to_j = 0;
        for (size_t jj = j + 1; jj < nb && jj <= j + resync_edges && !to_i; jj++) {
            const double elapsed = b.t(jj) - b.t(j);
            const double ta = a.t(i) + elapsed / s;
            while (ia + 1 < na && a.t(ia + 1) <= ta)
                ia++;
            double best = HUGE_VAL;
            for (size_t ii = std::max(i + 1, ia > 2 ? ia - 2 : 0); ii < na && ii <= ia + 3; ii++) {
                if ((ii + jj) & 1)
                    continue;
                double off = std::fabs(a.t(ii) - ta) * s;
                double run = s * (ii + 1 < na ? a.len(ii) : a.len(ii - 1));
                if (off > tol(run) + 0.01 * elapsed || off >= best)
                    continue;
                if (confirm(ii, jj)) {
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

    /* The reference has no run left. Changes of the other before the end
     * of the reference's recording have no partner; one that closes a
     * HIGH level the reference's recording ends in is where the tape
     * behind the recording begins. What lies behind the end is not the
     * reference's. */
    void ref_ends()
    {
        const size_t nb = b.count();
        const double rest = s * (a.end - a.t(i));
        const double b_end = b.t(j) + rest;
        size_t k = j + 1;
        if (k < nb && (i & 1) == 0 && b.t(k) >= b_end - tol(rest))
            k++;
        if (k < nb && b.t(k) < b_end)
            note(TAPE_DIFF_EXTRA, a.t(i) + (b.t(k) - b.t(j)) / s, b.t(k));
    }

    /* The other has no run left, the reference has changes to come. */
    void other_ends()
    {
        const size_t na = a.count();
        const double run = s * a.len(i);
        const double tb = b.t(j) + run;
        if (i + 2 == na && (j & 1) == 0 && tb >= b.end - tol(run))
            return; /* the other's recording ends in the reference's last HIGH */
        if (tb > b.end)
            note(TAPE_DIFF_ENDS_EARLY, a.t(i + 1), b.end);
        else
            note(TAPE_DIFF_MISSING, a.t(i + 1), tb);
    }

    void run()
    {
        if (start())
            follow(SIZE_MAX);
    }
};

} // namespace

TapeComparison compare_through_tape(const Signal &ref, const Signal &other, double tolerance_pct)
{
    if (ref.rate == 0 || other.rate == 0) {
        TapeComparison r;
        r.ref_changes = ref.edges.size();
        r.differences = 1;
        r.first.push_back(TapeDifference{TAPE_DIFF_NO_START, 0, 0, 0});
        return r;
    }
    Changes a(ref), b(other);
    Pairing p(a, b, tolerance_pct);
    p.r.ref_changes = ref.edges.size();
    p.run();
    TapeComparison r = std::move(p.r);
    double span_a = a.count() ? a.t(p.i) - p.first_a : 0, span_b = b.count() ? b.t(p.j) - p.first_b : 0;
    r.speed = span_a > 0 && span_b > 0 ? span_a / span_b : 1.0 / p.s;
    r.match = r.differences == 0;
    return r;
}
