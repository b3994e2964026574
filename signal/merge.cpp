#include "merge.h"

#include "compare_tape.h"
#include "pairing.h"
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

/*
 * Each further capture is paired with the first one level change by level
 * change. Two captures of one tape hold the same sequence of levels; each
 * run has the first capture's length at the other's speed, within the
 * tolerance of the comparison through a tape (a share of the run, or a
 * sample period of the coarser capture and what the speed followed may
 * be off by). The pairing starts at a stretch of runs that occurs only
 * once in the other capture (the captures may begin anywhere on the tape)
 * and is followed forward and backward from there. Where either capture
 * has a damaged stretch (its map's lost and disputed gaps) the runs
 * touching it are not compared: the pairing picks up behind it, at the
 * level change nearest to where the followed speed puts it, confirmed by
 * the runs after it. The pairs are kept as stretches of consecutive
 * pairs, so a capture of an hour costs a few numbers per damaged stretch.
 *
 * A stretch to decide lies between two level changes of the first capture
 * that every capture covering it has paired: around each damaged stretch
 * of the first capture, and around each place where a capture disagrees
 * with it outside any damage. Every capture clean between the two changes
 * offers its runs there, the other captures' scaled from their span onto
 * the first's; those that agree form a group and the largest group wins
 * (on a tie the earlier capture's). Several groups: the stretch is
 * disputed.
 */

size_t merge_kept_fill_changes = size_t(1) << 20;

namespace
{

/* Stretch of the first capture to be matched uniquely in another, runs. */
constexpr size_t anchor_runs = 64;
/* A stretch of fewer runs is found in data by chance: where a capture
 * has no more, the pairing may be taken for one tape but nothing is
 * filled from it. */
constexpr size_t sure_runs = 16;
/* Where to look for it: this many windows along the first capture. */
constexpr size_t anchor_tries = 48;
/* A window found in several places grows fourfold up to this many runs;
 * places beyond this many are not counted. */
constexpr size_t anchor_max_runs = 16384;
constexpr size_t anchor_found_max = 256;
/* Each of several places is followed this many runs to choose among
 * them: past a tone and into the data behind it (a merge follows every
 * place of a window, the comparison through a tape a handful of starts:
 * it follows each further). */
constexpr size_t place_trial_runs = 20000;
/* A lone candidate near the other's damage is followed this many runs: a
 * neighbour of the true partner is lost within a few bits of data. */
constexpr size_t lone_trial_runs = 256;
/* A place is looked for up to this far off the first capture's speed:
 * the recorder's limit (`tape_max_speed_pct`, 6 %), 3 % of wow and room
 * for measuring it over a window of runs (the comparison through a tape
 * judges its limit precisely; this only keeps places within reach). */
constexpr double place_speed_off = 0.10;
/* A guessed pairing is tried against other alignments over up to this
 * many of its last runs. */
constexpr size_t confirm_reach = 256;
/* A run off by up to this share, where the two runs around its end
 * agree as one, is the same run with its end moved by jitter. */
constexpr double jitter_share = 0.5;
/* More differences than this outside the damage: not one tape. */
constexpr size_t max_differences = 64;
/* The run tolerance of the comparison through a tape, as a share. The
 * speed is followed as the comparison does (pairing.h): confirmations
 * of `pair_confirm_runs` runs, `pair_resync_edges` changes of the first
 * tried as the first pair behind a difference. */
constexpr double share = tape_default_tolerance / 100.0;
/* The speed followed is measured over a stretch of 20 ms or more, to a
 * period of the grid at each end, and wow moves it about slowly: over a
 * stretch it may be off by this much. */
constexpr double speed_error = 0.005;
/* A bridged hold-up's change may be off by half the hold-up: runs across
 * one are filled from only where that is within this share of a run. */
constexpr double bridge_share = 0.10;

/* One capture: its level changes in seconds (its time line, held whole
 * or read a window at a time) and its damaged and bridged stretches. */
struct Track {
    TimeLine *line = nullptr;
    const uint64_t *whole = nullptr; /* its changes, where they are all at hand */
    uint32_t rate = 0;
    double period = 0;
    std::vector<Span> lost, bridged;

    size_t count = 0; /* its changes (the time line's count) */

    size_t n() const { return count; }
    double t(size_t k) const { return whole ? double(whole[k]) * period : line_t(k); }
    uint64_t sample(size_t k) const { return whole ? whole[k] : line_sample(k); }
    uint64_t samples() const { return line->samples(); }
    /* read through the time line: kept out of the loops that inline t */
    __attribute__((noinline)) double line_t(size_t k) const { return line->time(k); }
    __attribute__((noinline)) uint64_t line_sample(size_t k) const { return line->sample(k); }
};

/* Whether the run from x to y touches a stretch [a, b). A stretch that
 * begins right at y does: a lost hold-up fills the samples it missed with
 * the level the line has behind it, so where that level is the other one
 * the capture changes at the stretch's first sample, a change the tape
 * never had there, and the run ending on it is cut short. A change at b,
 * the first one the loop saw behind the hold-up, is on time: the run
 * starting there is clean. */
bool spans_touch(const std::vector<Span> &v, double x, double y)
{
    auto it = first_ending_after(v, x);
    return it != v.end() && it->a <= y;
}

/* The stretches of v touching the run from x to y (as spans_touch
 * counts them): their length in all, seconds. */
double spans_length(const std::vector<Span> &v, double x, double y)
{
    auto it = first_ending_after(v, x);
    double sum = 0;
    for (; it != v.end() && it->a <= y; ++it)
        sum += it->b - it->a;
    return sum;
}

/* The stretches of v that overlap [x, y) (begin before y, end after x),
 * as a range of v: a search, for a map may hold a stretch every few
 * milliseconds of a long tape. */
std::pair<std::vector<Span>::const_iterator, std::vector<Span>::const_iterator>
spans_within(const std::vector<Span> &v, double x, double y)
{
    const auto from = first_ending_after(v, x);
    return {from, std::lower_bound(from, v.end(), y, [](const Span &s, double t) { return s.a < t; })};
}

/* A lost stretch of a few samples (a guest's timer tick holds the loop up
 * 15-30 us every 4 ms: at 44100 Hz two or three samples lost in every
 * 176) moves a change in it by no more than its length, and a pulse that
 * vanished in it is shorter still. A run touching such stretches is
 * paired as the other's where the two agree within the tolerance and the
 * stretches' lengths (of both captures, bridged ones too: their slack),
 * each capture's stretches no more than this share of the shortest of
 * the two runs and the two behind them, and the runs behind agree the
 * same way up to a clean one, which agrees within the tolerance alone.
 * Where the other shows a pulse that vanished in one capture's stretch,
 * that pulse is one of those runs and shorter than the stretch: the
 * pairing is not taken there. */
constexpr double short_lost_share = 0.5;

bool spans_hold(const std::vector<Span> &v, double x)
{
    return spans_touch(v, x, x);
}

/* A capture's time line (timeline.h: the view the comparison through a
 * tape reads its signals through too) seen forward or backward in time:
 * backward, change k is the (n-1-k)-th and its time negated, so that the
 * follower only ever goes forward. */
struct View {
    const Track *tr;
    bool rev;
    size_t n() const { return tr->n(); }
    size_t orig(size_t k) const { return rev ? tr->n() - 1 - k : k; }
    double t(size_t k) const { return rev ? -tr->t(tr->n() - 1 - k) : tr->t(k); }
    double len(size_t k) const { return t(k + 1) - t(k); }
    bool lost_in(double x, double y) const
    {
        return rev ? spans_touch(tr->lost, -y, -x) : spans_touch(tr->lost, x, y);
    }
    bool lost_at(double x) const
    {
        /* backward the half-open stretch turns round; a change exactly at
         * its end is then inside, which only makes it more careful */
        return spans_hold(tr->lost, rev ? -x : x);
    }
    /* the lost and bridged stretches touching the run from x to y, in
     * all */
    double damage_length(double x, double y) const
    {
        return rev ? spans_length(tr->lost, -y, -x) + spans_length(tr->bridged, -y, -x)
                   : spans_length(tr->lost, x, y) + spans_length(tr->bridged, x, y);
    }
    bool bridged_in(double x, double y) const
    {
        return rev ? spans_touch(tr->bridged, -y, -x) : spans_touch(tr->bridged, x, y);
    }
    /* the first change after a time (backward, -t(k) < x is t(k) > -x:
     * the changes of the capture not at or before -x) */
    size_t first_after(double x) const
    {
        if (rev)
            return n() - tr->line->partition([x](double v) { return v <= -x; });
        return tr->line->partition([x](double v) { return v < x; });
    }
};

/* How far apart two captures' time lines may come between a pair of
 * changes and a change `span` seconds of the first further on, over
 * which the other has `runs` runs: a period of the coarser grid at each
 * end and one more, what the speed followed (s, seconds of the other per
 * second of the first) may be off by over it (its measurement and slow
 * wow), and the rounding. The loop that captured each of them sets its
 * grid by every level change it sees, so it stores each run as a whole
 * number of samples (a run of 5.33 periods as 5) and its time line drifts
 * against the tape's by up to half a period a run, while across a
 * hold-up it counts the samples it missed in true time; the speed
 * followed holds the drift of the runs it was measured over, not of
 * those of the stretch: up to half a period of each grid for every run
 * in it. */
double grid_error(double floor, double span, double s, double period_a, double period_b, size_t runs)
{
    return pair_grid_periods * floor + span * speed_error + 0.5 * double(runs) * (period_a * s + period_b);
}

/* The level after change k of a capture, the way the pairing needs it:
 * two changes pair only when the same level follows them. */
bool level_after(const Track &t, size_t k)
{
    return t.line->first_high() != (k % 2 == 0);
}

struct Seg {
    size_t i, j, len; /* change i+q of the first is change j+q of the other, q < len */
    /* Pairs q in [guess_from, guess_to) were picked up behind damage
     * among partners that no trial could tell apart (a tone, each cycle
     * as good as the next): they may be a cycle off, so nothing is filled
     * between them. Pairs followed on past a run unlike the one before
     * (the tone's end) over as long as the guess may be off are sure. */
    size_t guess_from = 0, guess_to = 0;
    /* made since a tentative pick-up (Follower::tentative) that no run
     * unlike the one before has confirmed: a tone followed on from it may
     * be a cycle off, which a difference never told where the tone went on
     * into damage; the count of cycles between it and another stretch of
     * pairs is not known */
    bool tentative = false;
};

/* How a pairing followed from a place went: lost (not picked up again
 * behind a difference), its differences, and its changes moved by the
 * jitter. Fewer is better, in that order. */
struct Verdict {
    bool lost = false;
    size_t differences = 0, moved = 0;

    bool operator==(const Verdict &o) const
    {
        return lost == o.lost && differences == o.differences && moved == o.moved;
    }
    bool better_than(const Verdict &o) const
    {
        if (lost != o.lost)
            return !lost;
        if (differences != o.differences)
            return differences < o.differences;
        return moved < o.moved;
    }
};

struct Follower {
    View A, B;
    double floor;
    double s = 1.0;
    size_t i = 0, j = 0;
    std::vector<Seg> segs; /* in the view's indices */
    size_t differences = 0;
    size_t moved = 0;  /* runs paired as the same with an end moved by jitter */
    bool lost = false; /* no pairing found again behind a difference */
    /* the pairing of the captures (not a trial of a place among others):
     * where no partner is found behind damage, it ends there */
    bool end_at_damage = false;
    bool crossed = false; /* picked up again behind damage or a difference */
    bool trial = false;   /* a trial of one place among several: the nearest taken behind a difference */
    bool guess = false;   /* the next pair starts a guessed stretch of pairs */
    /* Seconds the pairing may be off since it was picked up by a guess
     * (0: it is sure): a tone followed a few cycles off agrees run by run
     * until the tone ends, and there the pairing is picked up again
     * within as much. Every pair made since (also across damage further
     * on, picked up from where the guess put the pairing) is guessed
     * until the pairing is sure again: confirmed (guess_confirmed: the
     * stretch of pairs that reaches there), or picked up behind a
     * difference where one partner alone fits. */
    double unsure = 0;
    size_t unsure_j = 0; /* the other's change of the last sure pair before the guess */
    /* Seconds the pairing may be off since it was picked up near the
     * other's damage by a lone candidate whose neighbour of the same
     * level was followed as well (lone_alike: in a tone, where the
     * partner lay in the damage). Its pairs are not guessed; but behind a
     * difference before it is confirmed, the partner is looked for back
     * to tentative_j, the other's change of the pair before the pick-up,
     * and the pairs made off are dropped, as behind a guess. */
    double tentative = 0;
    size_t tentative_j = 0;
    double distinct_at = -1; /* where a run unlike the one before was paired since */
    /* the other's first change a partner may be: behind a difference
     * after a guess, back to the last sure pair (a tone followed cycles
     * ahead), else after the last pair */
    size_t j_low = 0;
    /* a trial that ended where it would have had to take the nearest of
     * several partners as good behind damage */
    bool trial_guessed = false;
    double lost_at_a = 0; /* where, in the first capture's view */

    SpeedFollower ring;

    Follower(View a, View b, double fl) : A(a), B(b), floor(fl) {}

    double tol(double ex) const { return RunTolerance{share, floor}.of(ex); }
    Verdict verdict() const { return Verdict{lost, differences, moved}; }

    /* A run of the other of `got` seconds is the first's of `len`: at the
     * speed followed, or within a period of the grid at a speed the
     * recorder may play. The speed followed is the ratio of the two
     * captures' time lines, and each rounds its runs to whole samples:
     * where a run lies near a whole number of samples and a half (250 us
     * at 22050 Hz is 5.51 samples), one capture rounds most of them up
     * and another, a percent faster, most of them down, and over a tone
     * the time lines part by several percent. Run by run a capture's run
     * is still within a period of the tape's, and the tape plays within
     * the recorder's limit: a run of other data is twice or half as
     * long. */
    bool agrees(double len, double got) const
    {
        const double ex = s * len;
        return std::fabs(got - ex) <= tol(ex) ||
               std::fabs(got - len) <= floor + pair_resync_speed_share * len;
    }

    bool run_agrees(size_t ia, size_t jb) const { return agrees(A.len(ia), B.len(jb)); }

    void note_speed(size_t ia, size_t jb)
    {
        const double ta = A.t(ia), tb = B.t(jb);
        ring.keep(ta, tb);
        ring.measure(ta, tb, s);
    }

    void pair(size_t ia, size_t jb, bool for_speed)
    {
        if (!guess && !segs.empty() && segs.back().i + segs.back().len == ia &&
            segs.back().j + segs.back().len == jb) {
            Seg &g = segs.back();
            g.len++;
            if (unsure > 0) {
                if (guess_confirmed(ia, unsure)) {
                    /* this stretch of pairs is right; those before the
                     * last pick-up behind damage were another alignment
                     * and stay guessed */
                    g.guess_from = g.guess_to = 0;
                    unsure = 0;
                    tentative = 0;
                } else {
                    g.guess_to = g.len;
                }
            } else if (tentative > 0 && guess_confirmed(ia, tentative)) {
                tentative = 0;
                g.tentative = false;
            }
        } else {
            segs.push_back(Seg{ia, jb, 1, 0, unsure > 0 ? size_t(1) : 0, tentative > 0});
        }
        guess = false;
        i = ia;
        j = jb;
        if (for_speed)
            note_speed(ia, jb);
    }

    /* Whether a guessed pairing is sure at the pair of the first's change
     * ia, the last of the stretch of pairs made since the guess: where no
     * other alignment of the other within what the guess may be off
     * pairs those runs as well. A tone followed some cycles off agrees
     * run by run; the pairing is told once a run unlike the one before
     * (the tone's end) has been paired and followed on a few runs, and it
     * is then tried against every such alignment within `off` seconds
     * (what the guess may be off). */
    bool guess_confirmed(size_t ia, double off)
    {
        const Seg &g = segs.back();
        /* both runs paired since the guess (the run into the change
         * picked up is the damage's) */
        if (ia < g.i + 2)
            return false;
        const double l1 = A.len(ia - 1), l0 = A.len(ia - 2);
        /* (a run that a short lost stretch shortened or lengthened is no
         * run unlike the one before) */
        if (distinct_at < 0 && !RunTolerance{share, floor}.agrees(std::max(l0, l1), std::min(l0, l1)) &&
            !A.lost_in(A.t(ia - 2), A.t(ia)))
            distinct_at = A.t(ia);
        if (distinct_at < 0 || (ia - g.i) % pair_confirm_runs != 0)
            return false;
        const size_t jb = g.j + (ia - g.i);
        /* the other's changes shifted by an even count (the same level)
         * while within what the guess may be off */
        for (int dir = -1; dir <= 1; dir += 2)
            for (size_t k = 2;; k += 2) {
                if (dir < 0 ? k > g.j : jb + k >= B.n())
                    break;
                const size_t js = dir < 0 ? jb - k : jb + k;
                if (std::fabs(B.t(js) - B.t(jb)) > off + pair_grid_periods * floor)
                    break;
                /* the runs since the guess, the last few hundred of them
                 * (the run unlike the one before is among them: this is
                 * tried every few runs behind it) */
                bool agrees = true;
                for (size_t q = std::max(g.i, ia > confirm_reach ? ia - confirm_reach : 0); agrees && q < ia;
                     q++) {
                    const size_t j0 = dir < 0 ? g.j + (q - g.i) - k : g.j + (q - g.i) + k;
                    /* short lost stretches move a change by their length:
                     * there the other alignment agrees as the pairing's own
                     * runs do */
                    if (B.lost_in(B.t(j0), B.t(j0 + 1)) || A.lost_in(A.t(q), A.t(q + 1)))
                        agrees = short_lost_agrees(q, j0);
                    else
                        agrees = run_agrees(q, j0);
                }
                if (agrees)
                    return false;
            }
        return true;
    }

    /* Whether the run from (i, j), `got` seconds of the other where `ex`
     * was expected, is the same run with its end moved by the jitter of
     * the two captures: off by no more than `jitter_share` of it, and the
     * two runs around that end agree as one. Each edge a recorder plays
     * may move by tens of microseconds; two captures of one tape then
     * part by up to four times that in a run, more than the tolerance of
     * a short one at the highest jitters, and the change between them
     * agrees where it is taken out. The level changes are the same ones
     * (a pulse more or less is no moved change), and the first's own runs
     * stand where it saw them. */
    bool jittered(double ex, double got) const
    {
        if (std::fabs(got - ex) > jitter_share * ex || i + 2 >= A.n() || j + 2 >= B.n())
            return false;
        const double ta2 = A.t(i + 2), tb2 = B.t(j + 2);
        if (A.lost_in(A.t(i + 1), ta2) || B.lost_in(B.t(j + 1), tb2))
            return false;
        const double ex2 = s * (ta2 - A.t(i)), got2 = tb2 - B.t(j);
        return std::fabs(got2 - ex2) <= tol(ex2) && std::fabs((tb2 - B.t(j + 1)) - s * (ta2 - A.t(i + 1))) <=
                                                        jitter_share * s * (ta2 - A.t(i + 1));
    }

    /* Whether the run from (a, b) is the other's run, where short lost
     * stretches are all its damage (see short_lost_share): the slack of
     * both captures' stretches short against it and the run behind, the
     * two runs within the tolerance and that slack. */
    bool short_lost_agrees(size_t a, size_t b) const
    {
        if (a + 2 >= A.n() || b + 2 >= B.n())
            return false;
        const double ta0 = A.t(a), ta1 = A.t(a + 1), tb0 = B.t(b), tb1 = B.t(b + 1);
        const double ex = s * (ta1 - ta0), got = tb1 - tb0;
        const double la = s * A.damage_length(ta0, ta1), lb = B.damage_length(tb0, tb1);
        const double shortest = std::min({ex, got, s * (A.t(a + 2) - ta1), B.t(b + 2) - tb1});
        return std::max(la, lb) <= short_lost_share * shortest && std::fabs(got - ex) <= tol(ex) + la + lb;
    }

    /* Whether the run from (ia, jb), touching lost stretches, is the
     * other's run all the same: it and the runs behind it, up to the
     * first clean one (which agrees within the tolerance alone) and no
     * more than `pair_confirm_runs` of them. */
    bool through_short_lost(size_t ia, size_t jb) const
    {
        for (size_t q = 0; q < pair_confirm_runs && ia + q + 1 < A.n() && jb + q + 1 < B.n(); q++) {
            const size_t a = ia + q, b = jb + q;
            if (q > 0 && !A.lost_in(A.t(a), A.t(a + 1)) && !B.lost_in(B.t(b), B.t(b + 1)) &&
                !A.bridged_in(A.t(a), A.t(a + 1)) && !B.bridged_in(B.t(b), B.t(b + 1)))
                return run_agrees(a, b);
            if (!short_lost_agrees(a, b))
                return false;
        }
        return false;
    }

    /* The runs behind (ia, jb) agree, clean, as far as both go (at least
     * one). */
    bool confirm(size_t ia, size_t jb, bool whole = false) const
    {
        size_t q = 0;
        for (; q < pair_confirm_runs && ia + q + 1 < A.n() && jb + q + 1 < B.n(); q++) {
            if (A.lost_in(A.t(ia + q), A.t(ia + q + 1)) || B.lost_in(B.t(jb + q), B.t(jb + q + 1))) {
                /* short lost stretches move a change by their length */
                if (short_lost_agrees(ia + q, jb + q))
                    continue;
                return whole ? false : q > 0;
            }
            if (!run_agrees(ia + q, jb + q) && !A.bridged_in(A.t(ia + q), A.t(ia + q + 1)) &&
                !B.bridged_in(B.t(jb + q), B.t(jb + q + 1)))
                return false;
        }
        return q > 0 || (ia + 1 >= A.n() && jb + 1 >= B.n());
    }

    /* The partner chosen for a change of the first behind damage. */
    struct Choice {
        std::vector<size_t> cands;   /* the other's changes that could be */
        std::vector<Verdict> judged; /* how each one's trial went */
        size_t best = SIZE_MAX;
        Verdict how{true, 0, 0}; /* the best one's */
    };

    /* The partner of the first's change i2 among the other's within
     * `win` of `pred` (and not before `not_before`, the end of the
     * damage): false when there is none. A trial ends (trial_guessed)
     * where there are several. */
    bool choose(size_t i2, double pred, double win, double not_before, Choice &c, bool try_alone = false)
    {
        for (size_t j2 = std::max(B.first_after(pred - win), j_low); j2 < B.n() && B.t(j2) <= pred + win;
             j2++) {
            if (B.t(j2) < not_before || B.lost_at(B.t(j2)))
                continue;
            if (level_after(*A.tr, A.orig(i2)) != level_after(*B.tr, B.orig(j2)))
                continue;
            /* beyond the grid's error from where the speed puts it, a
             * partner must stand on all the runs of a confirmation:
             * between dense damage a run or two agree by chance, and
             * the true partner may lie in the other's damage */
            if (confirm(i2, j2, std::fabs(B.t(j2) - pred) > pair_grid_periods * floor))
                c.cands.push_back(j2);
        }
        if (c.cands.empty())
            return false;
        /* a trial has no trials of its own to choose among several:
         * what it would find further on would rest on taking the
         * nearest (behind the other's damage at a tone's start, a
         * start some cycles off and the nearest pick as many off agree
         * with all that follows), so it ends here, judged by what it
         * found before */
        if (trial && c.cands.size() > 1) {
            trial_guessed = true;
            return false;
        }
        /* the nearest to where the speed puts it; where several agree
         * (a tone behind a long stretch, where the speed may be off by
         * more than a cycle), the one followed with the fewest
         * differences, then the nearest */
        double best_d = 0;
        for (size_t j2 : c.cands) {
            const double d = std::fabs(B.t(j2) - pred);
            Verdict v;
            if ((c.cands.size() > 1 || try_alone) && !trial) {
                Follower t(A, B, floor);
                t.trial = true;
                t.s = s;
                t.pair(i2, j2, true);
                t.follow(i2 + (c.cands.size() > 1 ? place_trial_runs : lone_trial_runs));
                v = t.verdict();
            }
            c.judged.push_back(v);
            /* not the one followed furthest: near a capture's end a
             * tone shifted by a cycle goes as far without a difference */
            const bool better = c.best == SIZE_MAX ? true : v == c.how ? d < best_d : v.better_than(c.how);
            if (better) {
                c.best = j2;
                c.how = v;
                best_d = d;
            }
        }
        return true;
    }

    /* Where both captures are clean again behind the pair (i, j): the
     * damage touching the next runs (behind a difference, from the first's
     * next change), and the other's damage over the same stretch, until
     * neither grows. `own_a` and `own_b` are where each one's own damage
     * ends (its own time line; the pair's time where it has none there);
     * `a` is the later of the first's and the other's mapped onto the
     * first's time line; `runs` the most runs either has over the other's
     * damage (the first's over the other's, the other's over the
     * first's). */
    struct Behind {
        double own_a, own_b, a;
        size_t runs;
    };
    double fwd(double x) const { return B.t(j) + s * (x - A.t(i)); }
    double back(double y) const { return A.t(i) + (y - B.t(j)) / s; }

    Behind clean_behind(bool difference) const
    {
        const double ta = A.t(i), tb = B.t(j);
        Behind d{difference ? A.t(i + 1) : ta, tb, 0, 0};
        const double na = i + 1 < A.n() ? A.t(i + 1) : ta, nb = j + 1 < B.n() ? B.t(j + 1) : tb;
        for (int round = 0; round < pair_damage_rounds; round++) {
            const double ea0 = d.own_a, eb0 = d.own_b;
            const double a_reach = std::max({d.own_a, na, d.own_b > tb ? back(d.own_b) : ta});
            const double b_reach = std::max({d.own_b, nb, d.own_a > ta ? fwd(d.own_a) : tb});
            /* forward, a stretch beginning right at the reach touches it
             * too: the change there may be the hold-up's own; backward
             * that end is the change seen behind the hold-up, on time */
            for (const Span &g : A.tr->lost) {
                const double x = A.rev ? -g.b : g.a, y = A.rev ? -g.a : g.b;
                if ((A.rev ? x < a_reach : x <= a_reach) && y > ta)
                    d.own_a = std::max(d.own_a, y);
            }
            for (const Span &g : B.tr->lost) {
                const double x = B.rev ? -g.b : g.a, y = B.rev ? -g.a : g.b;
                if ((B.rev ? x < b_reach : x <= b_reach) && y > tb)
                    d.own_b = std::max(d.own_b, y);
            }
            if (d.own_a == ea0 && d.own_b == eb0)
                break;
        }
        /* the other's damage, on this time line, only where it has some:
         * a time mapped there and back is not always the same double */
        d.a = d.own_b > tb ? std::max(d.own_a, back(d.own_b)) : d.own_a;
        const size_t ib = d.own_b > tb ? A.first_after(back(d.own_b)) : i;
        const size_t ja = d.own_a > ta ? B.first_after(fwd(d.own_a)) : j;
        d.runs = std::max(ib - std::min(ib, i), ja - std::min(ja, j));
        return d;
    }

    /* How far the partner of the first's change i2 may lie from where the
     * speed puts it, by the runs over the damage: the first's over the
     * other's damage, the other's over the first's (across a hold-up the
     * one that lost it counted true time, the other rounded runs;
     * outside, both rounded theirs alike). */
    double partner_error(size_t i2, const Behind &d) const
    {
        return grid_error(floor, A.t(i2) - A.t(i), s, A.tr->period, B.tr->period, d.runs + 1);
    }

    /* How the partner of one change of the first was looked for. */
    enum Look {
        LOOK_NONE,        /* no candidate: the next change is tried */
        LOOK_FOUND,       /* c.best */
        LOOK_NEAR_DAMAGE, /* every candidate lost further on, and its partner may lie in the other's damage */
        LOOK_OTHER_ENDS,  /* the other ends before the window */
        LOOK_TRIAL_GUESSES /* a trial would have to choose among several: it ends */
    };

    /* The partner of the first's change i2, predicted at `pred` to within
     * `e`. The candidates: a period of either grid at each end and what
     * the speed may be off by over the stretch (behind a difference after
     * a guess, as far as the guess may be off, back to the last sure
     * pair); no more, for in a tone the next cycle is a run or two away,
     * and when the partner itself is damaged its neighbour must not be
     * taken for it. Only where every one of them is lost further on are
     * those as far as e looked at (a long hold-up in a run of like bytes:
     * the rounding parts the time lines by more than the speed may be
     * off). */
    Look look(size_t i2, double pred, double e, bool difference, bool near_damage, const Behind &d, Choice &c)
    {
        const bool back_to_sure = difference && (unsure > 0 || tentative > 0);
        const double back = unsure > 0 ? unsure : tentative;
        const size_t back_j = unsure > 0 ? unsure_j : tentative_j;
        const double span = A.t(i2) - A.t(i);
        const double w =
            std::max(pair_grid_periods * floor + pair_resync_speed_share * span, back_to_sure ? back : 0.0);
        j_low = back_to_sure ? back_j + 1 : j + 1;
        if (B.n() == 0 || pred - w > B.t(B.n() - 1))
            return LOOK_OTHER_ENDS;
        const double not_before = back_to_sure ? B.t(back_j) : d.own_b;
        /* near the other's damage a lone candidate is followed too: its
         * true partner may lie in the damage, and a neighbour then agrees
         * with a few runs of data by chance */
        bool any = choose(i2, pred, w, not_before, c, near_damage);
        if (trial_guessed)
            return LOOK_TRIAL_GUESSES;
        if (!trial && (!any || c.how.lost) && e > w) {
            Choice far;
            if (choose(i2, pred, e, not_before, far, near_damage) &&
                (!any || !far.how.lost || far.how.differences < c.how.differences)) {
                c = std::move(far);
                any = true;
            }
        }
        /* Across a long run (the blank between two programs) the time
         * lines part by the ratio the tape played at, each run rounded once;
         * the speed followed is the ratio of the time lines over the runs
         * before, each rounded to whole samples, which in a tone of runs
         * near a whole number of samples and a half is up to a tenth off
         * it. Where every candidate was lost, those within the recorder's
         * limit of the same time on both are looked at too. */
        const double level = B.t(j) + (A.t(i2) - A.t(i));
        if (!trial && (!any || c.how.lost) && std::fabs(level - pred) > w) {
            Choice same;
            if (choose(i2, level, w, not_before, same, near_damage) && (!any || !same.how.lost)) {
                c = std::move(same);
                any = true;
            }
        }
        if (!any)
            return LOOK_NONE;
        /* where that reaches back into the other's damage, the partner
         * may be in it: where every candidate for a change so near the
         * damage was lost further on, the changes up to where it no
         * longer reaches are not tried (a long hold-up of the other in a
         * tone: the partner of the first change behind it lay in it, and
         * every cycle after it was lost at the tone's end) */
        if (!trial && c.how.lost && near_damage)
            return LOOK_NEAR_DAMAGE;
        return LOOK_FOUND;
    }

    /* The partner found for the first's change i2 taken. Where another
     * candidate is as good but for its distance, the nearest is sure only
     * if the other lies beyond what the prediction may be off (the grids,
     * the speed and the rounding: e). Else this is a guess, and nothing
     * is filled from it. (The trials end where they would have to guess
     * themselves: in a tone damaged in the other, a start a few cycles
     * off and a pick as many off behind the damage agreed with the data
     * after it.) */
    void take(size_t i2, const Choice &c, double pred, double e, bool difference, bool near_damage)
    {
        const size_t best = c.best;
        crossed = true;
        bool tie = false;
        for (size_t q = 0; q < c.cands.size(); q++)
            if (c.cands[q] != best && c.judged[q] == c.how && std::fabs(B.t(c.cands[q]) - pred) <= e)
                tie = true;
        guess = c.cands.size() > 1 && !trial && tie;
        /* behind a difference after a tentative pick-up, on another
         * alignment: the pairs since the pick-up were made a cycle off
         * (ahead or behind) and go */
        if (difference && unsure == 0 && tentative > 0 && best + i != j + i2)
            drop_pairs_from(std::min(best, tentative_j + 1));
        if (guess) {
            if (unsure == 0) {
                unsure_j = j;
                distinct_at = -1;
            }
            unsure += e;
        } else if (difference) {
            /* behind a difference one partner alone fits: sure */
            unsure = 0;
            tentative = 0;
        }
        /* Near the other's damage the partner may have lain in it: where
         * the best candidate was followed with differences, or is the lone
         * one and its neighbour of the same level is followed as well (a
         * tone), it may be a cycle off the partner. Taken, but
         * tentatively. */
        if (!guess && !trial && unsure == 0 && near_damage &&
            (c.how.differences > 0 || (c.cands.size() == 1 && lone_alike(i2, best, c.how)))) {
            if (tentative == 0) {
                tentative_j = j;
                distinct_at = -1;
            }
            tentative += e;
        }
        if (best <= j)
            drop_pairs_from(best);
        pair(i2, best, false);
    }

    /* Whether the other's change two before or after j2 (the same level)
     * is followed from the first's i2 as the candidate j2 was (`how`). */
    bool lone_alike(size_t i2, size_t j2, const Verdict &how)
    {
        for (int dir = -1; dir <= 1; dir += 2) {
            if (dir < 0 ? j2 < j_low + 2 : j2 + 2 >= B.n())
                continue;
            const size_t js = dir < 0 ? j2 - 2 : j2 + 2;
            if (B.lost_at(B.t(js)))
                continue;
            Follower t(A, B, floor);
            t.trial = true;
            t.s = s;
            t.pair(i2, js, true);
            t.follow(i2 + lone_trial_runs);
            if (t.verdict() == how)
                return true;
        }
        return false;
    }

    /* Picked up behind pairs made a few cycles off: the pairs with the
     * other's change `from` or later go, and the speed is followed anew. */
    void drop_pairs_from(size_t from)
    {
        while (!segs.empty() && segs.back().j >= from)
            segs.pop_back();
        if (!segs.empty() && segs.back().j + segs.back().len > from) {
            Seg &g = segs.back();
            g.len = from - g.j;
            g.guess_to = std::min(g.guess_to, g.len);
            g.guess_from = std::min(g.guess_from, g.guess_to);
        }
        ring = SpeedFollower();
    }

    /* The pairing picked up again behind (i, j), where the run after it
     * touches damage (`difference` false) or disagrees: from the first
     * change where both are clean, up to `pair_resync_edges` changes of
     * the first are tried. False when the captures end there or no
     * pairing is found. */
    bool resync(bool difference)
    {
        const Behind d = clean_behind(difference);
        size_t i2 = std::max(A.first_after(d.a), i + 1);
        size_t tried = 0;
        bool skip_near_damage = false;
        for (; i2 < A.n() && tried < pair_resync_edges; i2++) {
            if (A.lost_at(A.t(i2)))
                continue;
            /* a change whose partner falls in the other's damage cannot
             * be paired: not one of the tries, so that the pairing gets
             * past damage of the other that goes on behind the first's */
            const double pred = fwd(A.t(i2));
            if (B.lost_at(pred))
                continue;
            const double e = partner_error(i2, d);
            const bool near_damage = d.own_b > B.t(j) && pred - e < d.own_b;
            /* within the window the candidates are looked for in (what
             * the speed may be off by over the stretch): across a long
             * run, such as the blank between two programs, the captures'
             * time lines part by the speed the tape played at, which the
             * runs of data before it, each rounded to whole samples, do
             * not tell */
            const double w = pair_grid_periods * floor + pair_resync_speed_share * (A.t(i2) - A.t(i));
            const bool near_window = d.own_b > B.t(j) && pred - std::max(e, w) < d.own_b;
            if (near_window && skip_near_damage)
                continue;
            tried++;
            Choice c;
            switch (look(i2, pred, e, difference, near_damage, d, c)) {
            case LOOK_NONE:
                continue;
            case LOOK_NEAR_DAMAGE:
                skip_near_damage = true;
                tried--;
                continue;
            case LOOK_OTHER_ENDS:
            case LOOK_TRIAL_GUESSES:
                return false;
            case LOOK_FOUND:
                if (!trial && c.how.lost && near_window) {
                    /* every candidate lost further on, and the partner
                     * may lie in the other's damage */
                    skip_near_damage = true;
                    tried--;
                    continue;
                }
                take(i2, c, pred, e, difference, near_damage);
                return true;
            }
        }
        if (i2 < A.n())
            not_found(difference);
        return false;
    }

    /* No pairing found behind (i, j). Behind damage (a long loss of both
     * over the same stretch, beyond what the time lines may part by) the
     * pairing of the captures ends there: what was paired before is one
     * tape, what lies behind is not paired and nothing is filled from it.
     * A difference where both are clean tells another tape, and a trial
     * of a place is lost either way. */
    void not_found(bool difference)
    {
        if (difference || !end_at_damage) {
            lost = true;
            lost_at_a = A.t(i);
        }
    }

    /* Where a trial reaches the end of one capture (in the view's
     * direction), a change the other still has where the first has
     * samples and no change is a difference: a tone followed a cycle off
     * ends with a change or two over. Only for a trial that went there
     * without picking up again behind damage: behind damage it takes the
     * nearest, which in a tone may be a cycle off itself. */
    void count_uneven_end()
    {
        auto covers = [](const View &v, double x) {
            const double end = v.rev ? 0.0 : double(v.tr->samples()) * v.tr->period;
            return x < end && !v.lost_at(x);
        };
        if (i + 1 >= A.n() && j + 1 < B.n()) {
            if (covers(A, A.t(i) + (B.t(j + 1) - B.t(j)) / s))
                differences++;
        } else if (j + 1 >= B.n() && i + 1 < A.n()) {
            if (covers(B, B.t(j) + s * (A.t(i + 1) - A.t(i))))
                differences++;
        }
    }

    void follow(size_t limit = SIZE_MAX)
    {
        for (;;) {
            if (i + 1 >= A.n() || j + 1 >= B.n() || i >= limit) {
                if (trial && !crossed && i < limit)
                    count_uneven_end();
                return;
            }
            const double ta0 = A.t(i), ta1 = A.t(i + 1), tb0 = B.t(j), tb1 = B.t(j + 1);
            if (A.lost_in(ta0, ta1) || B.lost_in(tb0, tb1)) {
                if (through_short_lost(i, j)) {
                    pair(i + 1, j + 1, false);
                    continue;
                }
                if (!resync(false))
                    return;
                continue;
            }
            const double ex = s * (ta1 - ta0);
            if (agrees(ta1 - ta0, tb1 - tb0)) {
                pair(i + 1, j + 1, true);
                continue;
            }
            if (A.bridged_in(ta0, ta1) || B.bridged_in(tb0, tb1)) {
                /* a change placed mid-gap may be off by half the gap */
                pair(i + 1, j + 1, false);
                continue;
            }
            if (jittered(ex, tb1 - tb0)) {
                moved++;
                pair(i + 1, j + 1, false);
                continue;
            }
            if (++differences > max_differences) {
                lost = true;
                lost_at_a = ta0;
                return;
            }
            if (!resync(true))
                return;
        }
    }
};

/* The speed over a window of runs from (a, b), or 0 when they do not
 * agree. */
double window_speed(const Track &A, size_t a, const Track &B, size_t b, size_t w, double floor)
{
    const double sa = A.t(a + w) - A.t(a), sb = B.t(b + w) - B.t(b);
    if (sa <= 0 || sb <= 0)
        return 0;
    const double sp = sb / sa;
    if (std::fabs(1.0 / sp - 1.0) > place_speed_off)
        return 0;
    for (size_t q = 0; q < w; q++) {
        const double ex = sp * (A.t(a + q + 1) - A.t(a + q));
        const double got = B.t(b + q + 1) - B.t(b + q);
        /* a run across a bridged hold-up may be off by half the hold-up:
         * not held against the place */
        if (RunTolerance{share, floor}.agrees(ex, got) ||
            spans_touch(A.bridged, A.t(a + q), A.t(a + q + 1)) ||
            spans_touch(B.bridged, B.t(b + q), B.t(b + q + 1)))
            continue;
        /* a short lost stretch moves a change by its length (window_clean
         * lets none longer in) */
        const double slack = sp * spans_length(A.lost, A.t(a + q), A.t(a + q + 1)) +
                             spans_length(B.lost, B.t(b + q), B.t(b + q + 1));
        if (!(slack > 0 && std::fabs(got - ex) <= RunTolerance{share, floor}.of(ex) + slack))
            return 0;
    }
    return sp;
}

/* A window of runs with no lost stretch in it but short ones (bridged
 * hold-ups may be: at 200000 Hz a loaded machine bridges one every few
 * runs; and on a guest whose timer tick holds the loop up, a few samples
 * are lost every few milliseconds): each run's lost stretches no more
 * than `short_lost_share` of it and of the run behind, and at least half
 * the runs clean. */
bool window_clean(const Track &T, size_t k, size_t w)
{
    const double x = T.t(k), y = T.t(k + w);
    auto it = first_ending_after(T.lost, x);
    if (it == T.lost.end() || it->a > y)
        return true;
    size_t touched = 0;
    for (size_t q = k; q < k + w; q++) {
        const double l = spans_length(T.lost, T.t(q), T.t(q + 1));
        if (l == 0)
            continue;
        const double behind = q + 2 < T.n() ? T.t(q + 2) - T.t(q + 1) : 0;
        if (l > short_lost_share * std::min(T.t(q + 1) - T.t(q), behind) || ++touched > w / 2)
            return false;
    }
    return true;
}

/* The places of the other capture (change, speed) that hold the window
 * of the first's runs from change a. A window found in several places (a
 * tone, data that repeats) grows while it is clean, until it is found
 * once; the places of the longest are given. */
struct Place {
    size_t b;
    double speed;
};

bool window_is_tone(const Track &A, size_t a, size_t w)
{
    /* a run that a short lost stretch shortened or lengthened tells
     * nothing of the tape's runs */
    double lo = HUGE_VAL, hi = 0;
    for (size_t q = 0; q < w; q++) {
        const double x = A.t(a + q), y = A.t(a + q + 1);
        if (q > 0 && spans_touch(A.lost, x, y))
            continue;
        lo = std::min(lo, y - x);
        hi = std::max(hi, y - x);
    }
    return hi <= lo * (1 + share) + A.period;
}

std::vector<Place> find_places(const Track &A, const Track &B, double floor, size_t a, size_t w)
{
    std::vector<Place> places, found;
    for (;; w = std::min(w * 4, std::min(anchor_max_runs, A.n() - 1 - a))) {
        if (!window_clean(A, a, w))
            break;
        found.clear();
        for (size_t b = 0; b + w < B.n() && found.size() < anchor_found_max; b++) {
            if (level_after(A, a) != level_after(B, b))
                continue;
            double x = window_speed(A, a, B, b, w, floor);
            if (x != 0 && window_clean(B, b, w))
                found.push_back(Place{b, x});
        }
        if (found.empty())
            break;
        places.swap(found);
        if (places.size() == 1 || w >= anchor_max_runs || a + w + 1 >= A.n())
            break;
    }
    return places;
}

/* Why a further capture could not be paired with the first. */
enum PairFailure {
    PAIR_OK,
    PAIR_TOO_FEW,   /* one of them has not a run to pair */
    PAIR_NO_COMMON, /* no stretch of level changes found in both */
    PAIR_DIFFERENT, /* paired, then lost outside the damage */
};

/* How a further capture pairs with the first. */
struct Pairing {
    std::vector<Seg> segs; /* ascending, in the captures' own indices */
    double speed = 1.0;    /* seconds of the other per second of the first */
    bool same_tape = false;
    PairFailure failure = PAIR_OK;
    double differ_at = 0; /* PAIR_DIFFERENT: where, in the first */

    /* The other's change paired with change i of the first, or SIZE_MAX. */
    size_t partner(size_t i) const
    {
        auto it =
            std::upper_bound(segs.begin(), segs.end(), i, [](size_t v, const Seg &g) { return v < g.i; });
        if (it == segs.begin())
            return SIZE_MAX;
        --it;
        return i < it->i + it->len ? it->j + (i - it->i) : SIZE_MAX;
    }

    /* Whether changes il < ir of the first are paired on two stretches of
     * pairs with a tentative one among them (Seg::tentative). */
    bool tentative_between(size_t il, size_t ir) const
    {
        auto seg_of = [&](size_t i) {
            return size_t(std::upper_bound(segs.begin(), segs.end(), i,
                                           [](size_t v, const Seg &g) { return v < g.i; }) -
                          segs.begin());
        };
        const size_t a = seg_of(il), b = seg_of(ir);
        if (a == b || a == 0)
            return false;
        for (size_t q = a - 1; q < b; q++)
            if (segs[q].tentative)
                return true;
        return false;
    }

    /* Whether change i of the first was paired by a guess among partners
     * that no trial could tell apart. */
    bool guessed(size_t i) const
    {
        auto it =
            std::upper_bound(segs.begin(), segs.end(), i, [](size_t v, const Seg &g) { return v < g.i; });
        if (it == segs.begin())
            return false;
        --it;
        return i < it->i + it->len && i - it->i >= it->guess_from && i - it->i < it->guess_to;
    }
};

Pairing pair_captures(const Track &A, const Track &B)
{
    Pairing p;
    const double floor = std::max(A.period, B.period);
    size_t a0 = 0, b0 = 0;
    double sp = 1.0;
    if (A.n() < 2 || B.n() < 2) {
        /* not one run in one of them: nothing to align on */
        p.failure = PAIR_TOO_FEW;
        return p;
    }
    /* where to start: a window of the first's runs, at each place the
     * other holds it followed for a while; the place followed without a
     * difference, else, after every window tried, the one with the
     * fewest, the nearest to the same time */
    bool any = false;
    Verdict best;
    double best_d = 0;
    const size_t step = std::min(anchor_runs, std::min(A.n(), B.n()) - 1);
    size_t tries = 0;
    /* every place followed: how it went, and where (the first's change
     * and the other's) */
    struct Tried {
        Verdict how;
        size_t a, b;
    };
    std::vector<Tried> tried;
    /* a window of a tone (every run alike) is found all along the other's
     * tone: windows of data first, a tone only where there is nothing
     * else */
    for (size_t a = 0, tone = 0; tone < 2; a += step) {
        if (a + step >= A.n() || tries >= anchor_tries) {
            if (any || ++tone == 2)
                break;
            a = 0;
            tries = 0;
        }
        if (tone == 0 && window_is_tone(A, a, step))
            continue;
        std::vector<Place> places = find_places(A, B, floor, a, step);
        if (places.empty())
            continue;
        tries++;
        for (const Place &pl : places) {
            Follower t(View{&A, false}, View{&B, false}, floor);
            t.s = pl.speed;
            t.pair(a, pl.b, true);
            t.follow(a + place_trial_runs);
            const Verdict v = t.verdict();
            tried.push_back(Tried{v, a, pl.b});
            const double d = std::fabs(B.t(pl.b) - A.t(a));
            const bool better = !any ? true : v == best ? d < best_d : v.better_than(best);
            if (better) {
                any = true;
                best = v;
                best_d = d;
                a0 = a;
                b0 = pl.b;
                sp = pl.speed;
            }
        }
        if (any && !best.lost && best.differences == 0)
            break;
    }
    if (!any) {
        p.failure = PAIR_NO_COMMON;
        return p;
    }
    /* too few runs to be found once, or another alignment followed as
     * well (a capture of a few runs found all along the other, a tone
     * with nothing else): the captures may be one tape, but where the
     * first stands on the other is a guess, and nothing is filled from
     * it */
    bool ambiguous = step < sure_runs;
    Follower fw(View{&A, false}, View{&B, false}, floor);
    fw.end_at_damage = true;
    fw.s = sp;
    fw.pair(a0, b0, true);
    fw.follow();
    Follower bw(View{&A, true}, View{&B, true}, floor);
    bw.end_at_damage = true;
    bw.s = sp;
    bw.pair(A.n() - 1 - a0, B.n() - 1 - b0, true);
    bw.follow();
    if (fw.lost || bw.lost) {
        p.failure = PAIR_DIFFERENT;
        p.differ_at = fw.lost ? fw.lost_at_a : -bw.lost_at_a;
        return p;
    }
    /* backward stretches turned round, then the forward ones; the anchor
     * is in the last of the first and the first of the second */
    for (size_t q = bw.segs.size(); q-- > 0;) {
        const Seg &g = bw.segs[q];
        p.segs.push_back(Seg{A.n() - g.i - g.len, B.n() - g.j - g.len, g.len, g.len - g.guess_to,
                             g.len - g.guess_from, g.tentative});
    }
    for (const Seg &g : fw.segs) {
        Seg &last = p.segs.back();
        if (g.i < last.i + last.len) {
            size_t over = last.i + last.len - g.i;
            if (g.guess_to > g.guess_from) {
                /* the guessed pairs of both, as one stretch */
                const size_t at = g.i - last.i, from = at + g.guess_from, to = at + g.guess_to;
                const bool had = last.guess_to > last.guess_from;
                last.guess_from = had ? std::min(last.guess_from, from) : from;
                last.guess_to = had ? std::max(last.guess_to, to) : to;
            }
            if (g.len > over)
                last.len += g.len - over;
            last.tentative = last.tentative || g.tentative;
        } else {
            p.segs.push_back(g);
        }
    }
    const Seg &f = p.segs.front(), &l = p.segs.back();
    const size_t il = l.i + l.len - 1, jl = l.j + l.len - 1;
    if (il > f.i && A.t(il) > A.t(f.i))
        p.speed = (B.t(jl) - B.t(f.j)) / (A.t(il) - A.t(f.i));
    /* Where the pairing's first stretch starts on one capture's first
     * change but leaves the other's earlier changes without a partner, and
     * the first capture was on the line then and lost nothing there, the
     * two did not see the same runs at their start: both captures' first
     * change (the end of the leading silence) is one pair, and a pick-up
     * behind damage followed down a tone a cycle off ends this way (the
     * jitter of a short tone run can make it look unlike the one before,
     * which is what confirms such a pick-up). The count of cycles between
     * that stretch and the next is then not known; the same at the end. */
    /* whether Y, whose change ey is its first (at_start) or last, was on
     * the line and lost nothing over as long as X's changes before (or
     * behind) its change ex, at `per` seconds of Y per second of X */
    auto unpaired_seen = [&](const Track &X, const Track &Y, size_t ex, size_t ey, bool at_start,
                             double per) {
        const double d = (at_start ? X.t(ex) - X.t(0) : X.t(X.n() - 1) - X.t(ex)) * per;
        const double u0 = at_start ? Y.t(ey) - d : Y.t(ey), u1 = at_start ? Y.t(ey) : Y.t(ey) + d;
        return u0 >= 0 && u1 <= double(Y.samples()) * Y.period && !spans_touch(Y.lost, u0, u1);
    };
    if (p.speed > 0) {
        Seg &fs = p.segs.front();
        if ((fs.j == 0 && fs.i > 0 && unpaired_seen(A, B, fs.i, 0, true, p.speed)) ||
            (fs.i == 0 && fs.j > 0 && unpaired_seen(B, A, fs.j, 0, true, 1 / p.speed)))
            fs.tentative = true;
        Seg &ls = p.segs.back();
        const size_t li = ls.i + ls.len - 1, lj = ls.j + ls.len - 1;
        if ((lj == B.n() - 1 && li < A.n() - 1 && unpaired_seen(A, B, li, lj, false, p.speed)) ||
            (li == A.n() - 1 && lj < B.n() - 1 && unpaired_seen(B, A, lj, li, false, 1 / p.speed)))
            ls.tentative = true;
    }
    /* another place followed as well is another alignment where the
     * pairing puts another partner there (the same alignment seen from
     * both sides of a loss of the first is two offsets of the changes) */
    for (const Tried &t : tried)
        if (t.how == best) {
            const size_t partner = p.partner(t.a);
            ambiguous = ambiguous || (partner != SIZE_MAX && partner != t.b);
        }
    if (ambiguous)
        for (Seg &g : p.segs) {
            g.guess_from = 0;
            g.guess_to = g.len;
        }
    p.same_tape = true;
    return p;
}

/* Whether the runs of the first from change ia to ib and the other's
 * from ja to jb are the same runs, moved by jitter and wow: as many, each
 * within `jitter_share` of the first's at the speed, and all of them
 * together within the tolerance. */
bool moved_alike(const Track &R, size_t ia, size_t ib, const Track &K, size_t ja, size_t jb, double speed,
                 double floor, double slack)
{
    if (ib - ia != jb - ja)
        return false;
    for (size_t q = 0; q < ib - ia; q++) {
        const double ex = speed * (R.t(ia + q + 1) - R.t(ia + q)), got = K.t(ja + q + 1) - K.t(ja + q);
        if (std::fabs(got - ex) > jitter_share * ex)
            return false;
    }
    const double ex = speed * (R.t(ib) - R.t(ia));
    return std::fabs(K.t(jb) - K.t(ja) - ex) <= RunTolerance{share, floor}.of(ex) + slack;
}

/* The damage of the first, R, between its changes ia and ib and of K
 * between ja and jb, where it is only short lost stretches (see
 * short_lost_share: each run's stretches no more than that share of it
 * and of the run behind, and each stretch no more than that share of the
 * shortest run of either capture there): how far they may move the
 * changes in all (seconds of K); -1 for any other damage, 0 for none. */
double short_lost_between(const Track &R, size_t ia, size_t ib, const Track &K, size_t ja, size_t jb,
                          double speed)
{
    const double ra = R.t(ia), rb = R.t(ib), ka = K.t(ja), kb = K.t(jb);
    if (!spans_touch(R.lost, ra, rb) && !spans_touch(K.lost, ka, kb))
        return 0;
    double shortest = HUGE_VAL;
    for (size_t q = ia; q < ib; q++)
        shortest = std::min(shortest, speed * (R.t(q + 1) - R.t(q)));
    for (size_t q = ja; q < jb; q++)
        shortest = std::min(shortest, K.t(q + 1) - K.t(q));
    double slack = 0;
    auto add = [&](const Track &T, size_t from, size_t to, double sp) {
        for (size_t q = from; q < to; q++) {
            const double x = T.t(q), y = T.t(q + 1);
            const double behind = q + 2 < T.n() ? T.t(q + 2) - y : 0;
            double in_run = 0;
            for (auto it = first_ending_after(T.lost, x); it != T.lost.end() && it->a <= y; ++it) {
                const double l = sp * (it->b - it->a);
                if (l > short_lost_share * shortest)
                    return false;
                in_run += l;
            }
            if (in_run > short_lost_share * sp * std::min(y - x, behind))
                return false;
            slack += in_run;
        }
        return true;
    };
    return add(R, ia, ib, speed) && add(K, ja, jb, 1.0) ? slack : -1;
}

/* Two captures the same to the sample pair change for change. Two images
 * of other identities hold other samples. */
bool same_samples(const MergeInput &ia, const Track &a, const MergeInput &ib, const Track &b)
{
    if (ia.signal.rate != ib.signal.rate || a.samples() != b.samples() ||
        a.line->first_high() != b.line->first_high() || a.n() != b.n())
        return false;
    if (ia.has_id && ib.has_id && (ia.id.samples != ib.id.samples || ia.id.crc != ib.id.crc))
        return false;
    for (size_t k = 0; k < a.n(); k++)
        if (a.sample(k) != b.sample(k))
            return false;
    return true;
}

Pairing identity_pairing(const Track &t)
{
    Pairing p;
    if (t.n() != 0)
        p.segs.push_back(Seg{0, 0, t.n()});
    p.same_tape = true;
    return p;
}

/* Why a further capture cannot be merged with the first. */
MergeTrouble pair_trouble(const Pairing &p, const Track &first, const Track &other)
{
    MergeTrouble t;
    switch (p.failure) {
    case PAIR_TOO_FEW:
        if (first.n() < 2) {
            t.kind = MERGE_WHY_FIRST_FEW;
            t.changes = first.n();
        } else {
            t.kind = MERGE_WHY_OTHER_FEW;
            t.changes = other.n();
        }
        break;
    case PAIR_NO_COMMON:
        t.kind = MERGE_WHY_NO_COMMON;
        break;
    case PAIR_DIFFERENT:
    case PAIR_OK:
        t.kind = MERGE_WHY_DIFFERENT;
        t.first_at = p.differ_at;
        break;
    }
    return t;
}

/* Runs offered for a stretch between two changes of the first capture,
 * as change times on its time line. */
struct Offer {
    size_t input;
    std::vector<double> t;
    /* the same scaled from the other's span onto the first's: what the
     * offers are held against each other by (a fill put onto the grid
     * run by run moves each change by what the runs around allow, which
     * in two fills of one tape differs) */
    std::vector<double> scaled;
};

bool offers_agree(const Offer &x, const Offer &y, double t0, double t1, double floor)
{
    const std::vector<double> &xs = x.scaled, &ys = y.scaled;
    if (xs.size() != ys.size())
        return false;
    double px = t0, py = t0;
    for (size_t q = 0; q <= xs.size(); q++) {
        const double cx = q < xs.size() ? xs[q] : t1, cy = q < ys.size() ? ys[q] : t1;
        const double lx = cx - px, ly = cy - py, ex = std::max(lx, ly);
        if (!RunTolerance{share, floor}.agrees(ex, lx > ly ? ly : lx))
            return false;
        px = cx;
        py = cy;
    }
    return true;
}

std::string percent(double speed)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.2f %%", (speed - 1.0) * 100.0);
    return buf;
}

std::string at_time(double seconds)
{
    uint64_t us = seconds > 0 ? uint64_t(std::llround(seconds * 1e6)) : 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu:%02u.%06u", (unsigned long long)(us / 60000000),
                  unsigned(us / 1000000 % 60), unsigned(us % 1000000));
    return buf;
}

/* Where something must be decided: between changes il and ir of the
 * first capture. */
struct Stretch {
    bool has_l, has_r; /* a change of the first capture on that side */
    size_t il, ir;
    double a, b;     /* where a side has none: from the damage's start, to its end */
    bool first_lost; /* the first capture's damage is inside */
};

/* Stretches in order along the first capture: one open to the left (no
 * change before it) first. */
size_t left_key(const Stretch &s)
{
    return s.has_l ? s.il + 1 : 0;
}

uint64_t sample_of(double seconds, uint32_t rate)
{
    double v = std::nearbyint(seconds * double(rate));
    return v < 0 ? 0 : uint64_t(v);
}

/* The first change of a capture at or after a time. */
size_t first_from(const Track &t, double x)
{
    double v = std::ceil(x / t.period - 1e-9);
    return t.line->first_at_sample(v < 0 ? 0 : uint64_t(v));
}

/* How far a stretch open to one side may reach beyond the other
 * capture's start or end, its level there taken as going on: what the
 * speed found may be off over the stretch, and a millisecond. */
double edge_room(double span)
{
    return 0.02 * span + 0.001;
}

/* A bridged hold-up of K inside [u0, u1] placed its change mid-gap, up
 * to half the gap off: K's runs there are good for a fill only where
 * that is a small share of the shortest run around (the rest of the
 * tolerance is the fill's own rounding onto the first's grid and the
 * captures' jitter). Changes from..to-1 of K lie inside. */
bool bridges_within(const Track &K, double u0, double u1, size_t from, size_t to)
{
    auto it = first_ending_after(K.bridged, u0);
    if (it == K.bridged.end() || it->a > u1)
        return true;
    double shortest = u1 - u0;
    for (size_t q = from > 0 ? from - 1 : 0; q + 1 < K.n() && q <= to; q++)
        shortest = std::min(shortest, K.t(q + 1) - K.t(q));
    for (; it != K.bridged.end() && it->a <= u1; ++it)
        if ((it->b - it->a) / 2 > bridge_share * shortest)
            return false;
    return true;
}

/*
 * A fill on the first capture's grid.
 *
 * Where the first lost a stretch between two of its changes, the span
 * between them is fixed, and it is not what a capture on time would have
 * made of it: the loop rounds every run it sees to whole samples (it sets
 * its grid by each level change), but counts the samples of a hold-up in
 * true time. In a tone of 5.26 periods a run, a capture on time stores
 * runs of 5 samples while the first's span holds the true 5.26 a run: over
 * a hold-up of 40 ms at 22050 Hz some 40 samples that no capture of the
 * tape has. The fill spreads them, but a run the other capture saw a
 * sample long (jitter) made a sample longer still is two samples off a
 * capture that saw it short: 40 % of a run of 5.
 *
 * So each filled run is put onto the grid on its own, within the bounds
 * that keep it within the tolerance of the comparison through a tape of
 * every length a capture on time may have shown for it: how the two
 * captures' runs relate is read off the runs they paired clean around the
 * stretch (for runs of like length the lengths the first showed where the
 * other showed that), and the comparison may follow the spread samples as
 * a speed. Where the runs cannot all be placed within their bounds and
 * fill the span, the stretch stays lost.
 */

/* Runs paired clean on each side of a stretch that tell how the two
 * captures' runs relate; fewer than `fill_model_min_runs` in all tell
 * nothing, and the stretch is not filled from that capture. */
constexpr size_t fill_model_runs = 256;
constexpr size_t fill_model_min_runs = 8;
/* Runs of like length: within half a sample or 5 %; the lengths the
 * first showed for them count once there are this many (else those
 * within a quarter, else all runs alike whatever their length). */
constexpr size_t fill_alike_min = 3;
/* Kept off the edge of the tolerance, samples: sums in floating point
 * (what the comparison's speed may be off by is `speed_error`). */
constexpr double fill_margin = 1e-6;
/* The lengths a capture on the first's grid may show for a run are whole
 * samples: those within this of the lengths the runs around tell (the
 * other's runs are on the first's grid at the speed of those runs, to a
 * few hundredths of a sample). */
constexpr double fill_whole = 0.1;

/* A run paired clean: the other's on the first's grid (samples of the
 * first, at the speed of the runs around), and the first's. */
struct RunPair {
    double other, first;
};

/* The runs paired clean around a stretch between the first's changes il
 * and ir: up to `fill_model_runs` behind il and after ir, on the pairing's
 * stretches of consecutive pairs that hold il and ir. Runs across the
 * first's or the other's lost stretches are not taken (a bridged one is:
 * its change is within a period). The other's seconds per second of the
 * first over them into speed. */
std::vector<RunPair> runs_around(const Track &R, const Track &K, const Pairing &p, size_t il, size_t ir,
                                 double &speed)
{
    std::vector<std::pair<double, double>> sec; /* the other's run, the first's, seconds */
    auto seg_of = [&](size_t i) -> const Seg * {
        auto it =
            std::upper_bound(p.segs.begin(), p.segs.end(), i, [](size_t v, const Seg &g) { return v < g.i; });
        if (it == p.segs.begin())
            return nullptr;
        --it;
        return i < it->i + it->len ? &*it : nullptr;
    };
    /* the run from change q of the first to q + 1, both in seg g */
    auto take = [&](const Seg &g, size_t q) {
        const size_t j = g.j + (q - g.i);
        const double a0 = R.t(q), a1 = R.t(q + 1), b0 = K.t(j), b1 = K.t(j + 1);
        if (spans_touch(R.lost, a0, a1) || spans_touch(K.lost, b0, b1))
            return;
        sec.emplace_back(b1 - b0, a1 - a0);
    };
    if (const Seg *g = seg_of(il))
        for (size_t q = il, k = 0; q > g->i && k < fill_model_runs; q--, k++)
            take(*g, q - 1);
    if (const Seg *g = seg_of(ir))
        for (size_t q = ir, k = 0; q + 1 < g->i + g->len && k < fill_model_runs; q++, k++)
            take(*g, q);
    double sk = 0, sr = 0;
    for (const auto &x : sec) {
        sk += x.first;
        sr += x.second;
    }
    speed = sr > 0 ? sk / sr : p.speed;
    std::vector<RunPair> runs;
    runs.reserve(sec.size());
    for (const auto &x : sec)
        runs.push_back(RunPair{x.first / speed / R.period, x.second / R.period});
    return runs;
}

/* The lengths (samples of the first) a capture on time may show for a run
 * the other shows as `other`, by the runs paired around.
 *
 * Each capture's run is the tape's length moved by the jitter of its two
 * changes and rounded to its own grid. Where the other showed a run long
 * by its jitter, a capture on the first's grid may show the same run short
 * by its own: at 13 us of jitter at 48000 Hz a run of 11.7 samples is
 * anything from 10 to 13 in either, and two clean captures part by 3
 * samples (26 %) a few times in 18000 runs. What the first showed where the
 * other showed this length reaches that only by luck (a few runs, each
 * needing both jitters at their ends). So the lengths the first showed for
 * every run the other showed as near this one as the two part anywhere
 * around (`part`; at most the tolerance, so none of the tape's other
 * lengths) stand here too: they are the first's own jitter alone, seen
 * over the runs around. */
void truth_range(const std::vector<RunPair> &runs, double other, double part, double &lo, double &hi)
{
    for (double width : {std::max(0.5, 0.05 * other), share * other}) {
        double dlo = 0, dhi = 0;
        size_t n = 0;
        for (const RunPair &r : runs)
            if (std::fabs(r.other - other) <= width) {
                const double d = r.first - r.other;
                dlo = n ? std::min(dlo, d) : d;
                dhi = n ? std::max(dhi, d) : d;
                n++;
            }
        if (n >= fill_alike_min) {
            lo = other + dlo;
            hi = other + dhi;
            const double alike = std::min(std::max(part, 0.5), share * other);
            for (const RunPair &r : runs)
                if (std::fabs(r.other - other) <= alike) {
                    lo = std::min(lo, r.first);
                    hi = std::max(hi, r.first);
                }
            return;
        }
    }
    /* nothing alike around: as far off as any run paired there, and
     * what slow wow moves a long run by */
    const double e = part + pair_speed_slack * other;
    lo = other - e;
    hi = other + e;
}

/* How far the two captures part in any run paired around, samples. */
double parting(const std::vector<RunPair> &runs)
{
    double e = 0;
    for (const RunPair &r : runs)
        e = std::max(e, std::fabs(r.first - r.other));
    return e;
}

/* The changes of a fill between the first's changes il and ir, from the
 * other's changes jl and jr (their partners), as samples of the first:
 * false where they cannot all be placed within the bounds above. `lo` and
 * `hi` bound every filled change (the first's lost samples). */
bool place_fill(const Track &R, const Track &K, const Pairing &p, size_t il, size_t ir, size_t jl, size_t jr,
                uint64_t lo, uint64_t hi, std::vector<uint64_t> &at)
{
    double speed = p.speed;
    const std::vector<RunPair> around = runs_around(R, K, p, il, ir, speed);
    if (around.size() < fill_model_min_runs)
        return false;
    const size_t n = jr - jl; /* runs; n - 1 changes filled */
    const int64_t p0 = int64_t(R.sample(il)), span = int64_t(R.sample(ir)) - p0;
    std::vector<double> other(n);
    double sum = 0;
    for (size_t q = 0; q < n; q++) {
        other[q] = (K.t(jl + q + 1) - K.t(jl + q)) / speed / R.period;
        sum += other[q];
    }
    if (!(sum > 0) || span < int64_t(n))
        return false;
    const double part = parting(around);
    /* The span's surplus over the other's runs: the rounding of the
     * first's hold-up, or how the speed here differs from the speed of
     * the runs around. Either way the length that the comparison expects
     * for a run (its speed times a capture's run) may be off by it: a
     * capture's runs hold none of the surplus and the comparison follows
     * it as a speed, measured over `pair_speed_min_span` or more; or
     * the runs hold it, and the speed stays. */
    const double spread = double(span) / sum;
    const double follow = (double(span) - sum) / std::max(double(span), pair_speed_min_span / R.period);
    const double slow = (1 + std::min(0.0, follow)) * (1 - speed_error),
                 fast = (1 + std::max(0.0, follow)) * (1 + speed_error);
    const RunTolerance tol{share, 1.0}; /* in samples: the floor is one period */
    const int64_t alo = int64_t(lo) - p0, ahi = int64_t(hi) - p0;
    /* each run's bounds */
    std::vector<int64_t> rlo(n), rhi(n);
    for (size_t q = 0; q < n; q++) {
        double tlo, thi;
        truth_range(around, other[q], part, tlo, thi);
        /* a capture on the first's grid holds whole samples; the first
         * saw the first run up to its lost samples, and the last from
         * behind them. Where what it saw of that run is longer than the
         * other's whole run may be (beyond a sample of the grid), they
         * are not the same run: the other's changes are paired a cycle or
         * more off (at the start of a tone behind a blank, a change of the
         * tone taken for the blank's end puts a pulse into the blank).
         * What it saw bounds the run on its own grid; a capture on time on
         * another grid may show a sample less of it (a tone of 5.5 periods
         * a run is 5 or 6 samples on every grid), and the run must be
         * within the tolerance of that too */
        tlo = std::max(std::ceil(tlo - fill_whole), 1.0);
        thi = std::floor(thi + fill_whole);
        const double seen = q == 0 ? double(alo) : 0, seen_last = q + 1 == n ? double(span - ahi) : 0;
        if (std::max(seen, seen_last) > thi + 1)
            return false;
        tlo = std::max({tlo, seen - 1, seen_last - 1});
        thi = std::max(thi, tlo);
        const double x_hi = fast * thi, x_lo = slow * tlo;
        rlo[q] = std::max<int64_t>(1, int64_t(std::ceil(x_hi - tol.of(x_hi) + fill_margin)));
        rhi[q] = int64_t(std::floor(x_lo + tol.of(x_lo) - fill_margin));
        if (rhi[q] < rlo[q])
            return false;
    }
    /* where the span spread evenly over the other's runs puts each change */
    std::vector<double> target(n);
    for (size_t q = 1; q < n; q++)
        target[q] = target[q - 1] + other[q - 1] * spread;
    /* The changes within `w` samples of there, each run within its
     * bounds: the reach of each change (samples from the stretch's
     * start) forward from the one before, then each taken from the end
     * back, within its reach and the run to the one after, as near to its
     * place as that allows. */
    std::vector<int64_t> flo(n), fhi(n), x(n);
    auto place_within = [&](double w) {
        for (size_t q = 1; q < n; q++) {
            flo[q] = std::max({flo[q - 1] + rlo[q - 1], alo, int64_t(std::ceil(target[q] - w))});
            fhi[q] = std::min({fhi[q - 1] + rhi[q - 1], ahi, int64_t(std::floor(target[q] + w))});
            if (flo[q] > fhi[q])
                return false;
        }
        if (span < flo[n - 1] + rlo[n - 1] || span > fhi[n - 1] + rhi[n - 1])
            return false;
        int64_t next = span;
        for (size_t q = n; q-- > 1;) {
            const int64_t a = std::max(flo[q], next - rhi[q]), b = std::min(fhi[q], next - rlo[q]);
            x[q] = std::min(std::max(int64_t(std::llround(target[q])), a), b);
            next = x[q];
        }
        return true;
    };
    /* as near to those places as the bounds allow: within a sample of
     * them where they can be, else within more */
    const double within[] = {1, 1.5, 2, 3, 4, 6, 8, double(span)};
    bool placed = false;
    for (double w : within)
        if ((placed = place_within(w)))
            break;
    if (!placed)
        return false;
    at.clear();
    for (size_t q = 1; q < n; q++)
        at.push_back(uint64_t(p0 + x[q]));
    return true;
}

/* What capture K offers for a stretch of the first, R, between t0 and t1
 * on R's time line: its runs between the partners of the stretch's two
 * changes, scaled from its span onto R's (`scaled`) and, where R lost
 * the stretch or bridged a hold-up in it, put onto R's grid run by run
 * (`t`, see place_fill); where the stretch has a change on one side only,
 * the runs over as long a stretch on that side at the speed the pairing
 * found. False when K does not have it whole and clean, or its runs
 * cannot be placed within the tolerance. */
bool offer_from(const Track &R, const Track &K, const Pairing &p, const Stretch &st, double t0, double t1,
                Offer &o)
{
    const size_t jl = st.has_l ? p.partner(st.il) : 0, jr = st.has_r ? p.partner(st.ir) : 0;
    if (jl == SIZE_MAX || jr == SIZE_MAX)
        return false;
    /* a partner guessed in a tone may be a cycle off: the runs between
     * would put a pulse too many or too few into the stretch */
    if ((st.has_l && p.guessed(st.il)) || (st.has_r && p.guessed(st.ir)))
        return false;
    /* the two partners on stretches of pairs picked up apart, one of them
     * tentatively: the count of cycles between them is not known */
    if (st.has_l && st.has_r && p.tentative_between(st.il, st.ir))
        return false;
    double u0, u1;
    if (st.has_l && st.has_r) {
        if (jr <= jl)
            return false;
        u0 = K.t(jl);
        u1 = K.t(jr);
    } else if (st.has_r) {
        u1 = K.t(jr);
        u0 = u1 - (t1 - t0) * p.speed;
        if (u0 < -edge_room(u1 - u0))
            return false; /* K began after it */
    } else {
        u0 = K.t(jl);
        u1 = u0 + (t1 - t0) * p.speed;
        if (u1 > double(K.samples()) * K.period + edge_room(u1 - u0))
            return false; /* K ended before it */
    }
    if (spans_touch(K.lost, u0, u1))
        return false;
    const size_t from = st.has_l ? jl + 1 : first_from(K, u0), to = st.has_r ? jr : first_from(K, u1);
    if (!bridges_within(K, u0, u1, from, to))
        return false;
    for (size_t q = from; q < to; q++)
        o.scaled.push_back(t0 + (K.t(q) - u0) * (t1 - t0) / (u1 - u0));
    /* Where the first lost the stretch or bridged a hold-up in it, the
     * fill is what the result holds there: onto its grid run by run.
     * Where it differs from the others outside any damage (three or more
     * captures), the stretch is in the result's map as disputed whatever
     * is taken, and the others' runs, scaled from their span, are set
     * beside the first's own to find the majority. */
    if (st.has_l && st.has_r && (st.first_lost || spans_touch(R.bridged, t0, t1))) {
        /* the filled changes only into what the first lost (or between
         * its two changes, where it bridged) */
        uint64_t lo = R.sample(st.il) + 1, hi = R.sample(st.ir) - 1;
        if (st.first_lost) {
            uint64_t la = UINT64_MAX, lb = 0;
            for (auto [it, end] = spans_within(R.lost, t0, t1); it != end; ++it) {
                la = std::min(la, sample_of(it->a, R.rate));
                lb = std::max(lb, sample_of(it->b, R.rate));
            }
            if (la < lb) {
                lo = std::max(lo, la);
                hi = std::min(hi, lb - 1);
            }
        }
        std::vector<uint64_t> at;
        if (!place_fill(R, K, p, st.il, st.ir, jl, jr, lo, hi, at))
            return false;
        for (uint64_t x : at)
            o.t.push_back(double(x) * R.period);
        return true;
    }
    o.t = o.scaled;
    return true;
}

/* Where the first capture lost a stretch, an offer may put its changes
 * only into what the first lost (to a sample): outside it the first saw
 * the line, and a change it did not see there is the offer's error, not
 * the tape's. (A lost stretch runs to the first change seen behind the
 * hold-up, so this holds of every offer that fits.) */
bool within_damage(const Track &R, const Stretch &st, const Offer &o)
{
    if (!st.first_lost)
        return true;
    for (double x : o.t)
        if (!spans_touch(R.lost, x - R.period, x + R.period))
            return false;
    return true;
}

/* A change of a fill at sample `at` of the first, within a sample of its
 * lost samples (within_damage): moved into them, where it was a sample
 * out (the grid's own error), so that outside what it lost the result
 * is the first capture. */
uint64_t into_damage(const Track &R, const Stretch &st, uint64_t at)
{
    /* where the first saw a change itself, it stands */
    if (!st.first_lost)
        return at;
    const size_t k = R.line->first_at_sample(at);
    if (k < R.n() && R.sample(k) == at)
        return at;
    uint64_t best = at, best_d = UINT64_MAX;
    /* from the last stretch ending before the change's sample (those
     * before it lie further off) */
    auto from = first_ending_after(R.lost, (double(at) - 2) * R.period);
    if (from != R.lost.begin())
        --from;
    for (auto it = from; it != R.lost.end(); ++it) {
        const Span &d = *it;
        const uint64_t a = uint64_t(std::llround(d.a / R.period)), b = uint64_t(std::llround(d.b / R.period));
        if (b <= a)
            continue;
        const uint64_t c = std::min(std::max(at, a), b - 1);
        const uint64_t dist = c > at ? c - at : at - c;
        if (dist < best_d) {
            best_d = dist;
            best = c;
        }
        if (a > at + 1)
            break;
    }
    return best;
}

/* A capture's track on its time line: the one it comes with, or one over
 * its signal held whole (kept in `own`). */
bool load_track(const MergeInput &in, Track &t, std::unique_ptr<TimeLine> &own, MergeTrouble &why)
{
    if (in.signal.rate == 0) {
        why.kind = MERGE_WHY_NO_RATE;
        return false;
    }
    if (in.map.rate != 0 && in.map.rate != in.signal.rate) {
        why.kind = MERGE_WHY_MAP_RATE;
        why.rate = in.map.rate;
        return false;
    }
    if (in.line) {
        t.line = in.line;
    } else {
        own = std::make_unique<TimeLine>(in.signal.rate, in.signal.samples);
        own->open(in.signal, false);
        t.line = own.get();
    }
    t.whole = t.line->all();
    t.count = t.line->count();
    t.rate = in.signal.rate;
    t.period = 1.0 / double(in.signal.rate);
    for (const Gap &g : in.map.gaps)
        (g.cls == GAP_BRIDGED ? t.bridged : t.lost).push_back(span_of(g, t.period));
    return true;
}

} // namespace

MergeStatus signal_merge(const std::vector<MergeInput> &inputs, MergeResult &out, MergeSink &sink) noexcept
{
    try {
        out = MergeResult();
        if (inputs.empty()) {
            out.why.kind = MERGE_WHY_NO_INPUT;
            return MERGE_TROUBLE;
        }
        std::vector<Track> tracks(inputs.size());
        std::vector<std::unique_ptr<TimeLine>> own(inputs.size());
        for (size_t k = 0; k < inputs.size(); k++)
            if (!load_track(inputs[k], tracks[k], own[k], out.why)) {
                out.why.input = k;
                return MERGE_TROUBLE;
            }
        const Track &R = tracks[0];
        const uint32_t rate = inputs[0].signal.rate;
        double floor = 0;
        for (const Track &t : tracks)
            floor = std::max(floor, t.period);

        std::vector<Pairing> pairs(inputs.size());
        for (size_t k = 1; k < inputs.size(); k++) {
            if (same_samples(inputs[0], R, inputs[k], tracks[k])) {
                pairs[k] = identity_pairing(R);
                continue;
            }
            /* a first capture without a run and with nothing lost has
             * nothing to fill and nothing to check the others against:
             * an empty image is not a merge of them */
            if (R.n() < 2 && !R.lost.empty())
                continue;
            pairs[k] = pair_captures(R, tracks[k]);
            if (!pairs[k].same_tape) {
                out.why = pair_trouble(pairs[k], R, tracks[k]);
                out.why.input = k;
                return MERGE_TROUBLE;
            }
        }

        /* the stretches to decide: around the first capture's damage, and
         * where another capture differs from it outside any damage */
        std::vector<Stretch> need;
        for (const Span &d : R.lost) {
            size_t ir = R.line->first_at_sample(uint64_t(std::llround(d.b / R.period)));
            size_t first_in = R.line->first_at_sample(uint64_t(std::llround(d.a / R.period)));
            const bool has_l = first_in > 0, has_r = ir < R.n();
            if (!has_l && !has_r)
                continue; /* no change of the first at all to align on: left as it is */
            need.push_back(Stretch{has_l, has_r, has_l ? first_in - 1 : 0, has_r ? ir : 0, d.a, d.b, true});
        }
        /* a bridged hold-up of the first: its change was placed in the
         * hold-up's middle and may be off by half of it, so another
         * capture that has the stretch clean is taken there instead */
        if (inputs.size() > 1)
            for (const Span &d : R.bridged) {
                const size_t ir = R.line->first_at_sample(uint64_t(std::llround(d.b / R.period)));
                const size_t first_in = R.line->first_at_sample(uint64_t(std::llround(d.a / R.period)));
                if (first_in > 0 && ir < R.n())
                    need.push_back(Stretch{true, true, first_in - 1, ir, d.a, d.b, false});
            }
        for (size_t k = 1; k < inputs.size(); k++) {
            const Track &K = tracks[k];
            const std::vector<Seg> &sg = pairs[k].segs;
            for (size_t q = 0; q + 1 < sg.size(); q++) {
                size_t ia = sg[q].i + sg[q].len - 1, ib = sg[q + 1].i;
                size_t ja = sg[q].j + sg[q].len - 1, jb = sg[q + 1].j;
                /* a difference next to damage is the damage's, but for
                 * short lost stretches: they move a change by their length
                 * and hide no pulse of the runs around */
                const double slack = short_lost_between(R, ia, ib, K, ja, jb, pairs[k].speed);
                if (slack < 0)
                    continue;
                /* a difference next to pairs picked up by a guess (a tone
                 * behind damage, a cycle as good as the next) is the
                 * guess's, not the tape's: nothing is filled from those
                 * pairs, and the first's own runs stand there */
                if (pairs[k].guessed(ia) || pairs[k].guessed(ib))
                    continue;
                if (inputs.size() == 2) {
                    /* as many changes on both sides over as long a time,
                     * each run within what jitter and wow move it by: the
                     * same level changes, their runs parted beyond the
                     * tolerance of each; the first saw them clean, its own
                     * runs stand, and it is one tape (with more captures
                     * the majority decides there). A bit of other data is
                     * a run twice or half as long. */
                    if (moved_alike(R, ia, ib, K, ja, jb, pairs[k].speed, floor, slack))
                        continue;
                    out.why = MergeTrouble{MERGE_WHY_DIFFERENT_AT, k, 0, 0, R.t(ia), K.t(ja)};
                    return MERGE_TROUBLE;
                }
                need.push_back(Stretch{true, true, ia, ib, R.t(ia), R.t(ib), false});
            }
        }
        std::sort(need.begin(), need.end(),
                  [](const Stretch &x, const Stretch &y) { return left_key(x) < left_key(y); });
        /* two stretches that share a change become one where a capture
         * has not paired that change: with damage on both sides of it
         * the pairing cannot confirm it by a clean run behind it, and
         * without a partner that capture could fill neither */
        auto paired_by_all = [&](size_t i) {
            for (size_t k = 1; k < inputs.size(); k++)
                if (pairs[k].partner(i) == SIZE_MAX)
                    return false;
            return true;
        };
        std::vector<Stretch> merged;
        for (const Stretch &s : need) {
            Stretch *m = merged.empty() ? nullptr : &merged.back();
            if (m && (!m->has_r || left_key(s) < m->ir + 1 ||
                      (s.has_l && s.il == m->ir && !paired_by_all(s.il)))) {
                m->ir = std::max(m->ir, s.ir);
                m->has_r = m->has_r && s.has_r;
                m->b = std::max(m->b, s.b);
                m->first_lost |= s.first_lost;
            } else {
                merged.push_back(s);
            }
        }

        /* decide each: where another capture's runs are taken (the
         * result's changes are made from them once all is decided), and
         * the result's map */
        struct Take {
            size_t stretch, input;
            bool kept;             /* the fill's changes kept here, or made again */
            std::vector<double> t; /* kept: the offer's changes */
        };
        std::vector<Take> takes;
        size_t keep_budget = merge_kept_fill_changes;
        std::vector<Gap> gaps;
        std::vector<uint64_t> filled_from(inputs.size(), 0);
        uint64_t lost_first = R.lost.size(), filled = 0, disputed = 0;
        std::vector<std::pair<uint64_t, uint64_t>> replaced; /* samples of the first, [a, b) */
        for (size_t m = 0; m < merged.size(); m++) {
            const Stretch &st = merged[m];
            const double t0 = st.has_l ? R.t(st.il) : st.a, t1 = st.has_r ? R.t(st.ir) : st.b;
            std::vector<Offer> offers;
            const bool first_bridged = spans_touch(R.bridged, t0, t1);
            if (st.has_l && st.has_r && !spans_touch(R.lost, t0, t1)) {
                Offer o{0, {}, {}};
                for (size_t q = st.il + 1; q < st.ir; q++)
                    o.t.push_back(R.t(q));
                o.scaled = o.t;
                offers.push_back(std::move(o));
            }
            for (size_t k = 1; k < inputs.size(); k++) {
                Offer o{k, {}, {}};
                if (offer_from(R, tracks[k], pairs[k], st, t0, t1, o) && within_damage(R, st, o))
                    offers.push_back(std::move(o));
            }
            /* where the first bridged a hold-up and others have the
             * stretch clean, theirs decide (with none, its own stand) */
            if (first_bridged && offers.size() > 1 && offers[0].input == 0)
                offers.erase(offers.begin());
            /* groups of offers that agree with their first */
            std::vector<std::vector<size_t>> groups;
            for (size_t q = 0; q < offers.size(); q++) {
                bool joined = false;
                for (auto &g : groups)
                    if (offers_agree(offers[g[0]], offers[q], t0, t1, floor)) {
                        g.push_back(q);
                        joined = true;
                        break;
                    }
                if (!joined)
                    groups.push_back({q});
            }
            size_t best = 0;
            for (size_t g = 1; g < groups.size(); g++)
                if (groups[g].size() > groups[best].size())
                    best = g;
            const auto r_within = spans_within(R.lost, t0, t1);
            const uint64_t r_gaps = uint64_t(r_within.second - r_within.first);
            if (offers.empty())
                continue; /* left as it is, its gaps kept below */
            const Offer &take = offers[groups[best][0]];
            const bool dispute = groups.size() > 1;
            if (dispute) {
                disputed++;
                uint64_t a = st.has_l ? R.sample(st.il) : sample_of(t0, rate),
                         b = st.has_r ? R.sample(st.ir) : sample_of(t1, rate);
                for (auto it = r_within.first; it != r_within.second; ++it) {
                    a = std::min(a, sample_of(it->a, rate));
                    b = std::max(b, sample_of(it->b, rate));
                }
                gaps.push_back(Gap{a, b - a, GAP_DISPUTED});
            }
            if (st.first_lost && r_gaps) {
                if (take.input != 0) {
                    filled += r_gaps;
                    filled_from[take.input] += r_gaps;
                }
            }
            if (take.input == 0)
                continue; /* the first's own runs stand */
            const bool keep = take.t.size() <= keep_budget;
            keep_budget -= keep ? take.t.size() : 0;
            takes.push_back(Take{m, take.input, keep, keep ? take.t : std::vector<double>()});
            replaced.push_back(
                {st.has_l ? R.sample(st.il) : sample_of(t0, rate), st.has_r ? R.sample(st.ir) : R.samples()});
        }

        /* the first's map: its gaps outside what was filled from another
         * capture (a disputed stretch is listed once, as disputed) */
        /* the stretches replaced ascend and lie apart (they follow the
         * stretches decided), so the one that may overlap a gap is found by
         * a search: a map may hold a gap every few milliseconds */
        const std::vector<Gap> disputed_gaps = gaps;
        for (const Gap &g : inputs[0].map.gaps) {
            const auto r = std::upper_bound(
                replaced.begin(), replaced.end(), g.start,
                [](uint64_t x, const std::pair<uint64_t, uint64_t> &q) { return x < q.second; });
            bool gone = r != replaced.end() && r->first < g.start + g.length;
            for (const Gap &d : disputed_gaps)
                if (g.start < d.start + d.length && g.start + g.length > d.start)
                    gone = true;
            if (!gone)
                gaps.push_back(g);
        }
        std::sort(gaps.begin(), gaps.end(), [](const Gap &x, const Gap &y) { return x.start < y.start; });
        out.map.rate = rate;
        for (const Gap &g : gaps) {
            if (!out.map.gaps.empty()) {
                Gap &p = out.map.gaps.back();
                if (g.start < p.start + p.length) {
                    /* overlapping stretches become one, the worse class */
                    uint64_t end = std::max(p.start + p.length, g.start + g.length);
                    p.length = end - p.start;
                    if (g.cls != GAP_BRIDGED && (p.cls == GAP_BRIDGED || g.cls == GAP_DISPUTED))
                        p.cls = g.cls;
                    continue;
                }
            }
            out.map.gaps.push_back(g);
        }
        for (const Gap &g : out.map.gaps)
            if (g.cls != GAP_BRIDGED)
                out.left++;

        out.signal.rate = rate;
        out.signal.samples = R.samples();
        out.signal.first_high = R.line->first_high();
        out.lost_first = lost_first;
        out.filled = filled;
        out.disputed = disputed;
        out.filled_from = filled_from;
        out.paired.assign(inputs.size(), false);
        out.speed.assign(inputs.size(), 1.0);
        for (size_t k = 1; k < inputs.size(); k++) {
            out.paired[k] = pairs[k].same_tape;
            out.speed[k] = pairs[k].speed > 0 ? 1.0 / pairs[k].speed : 1.0;
        }
        for (const Track &t : tracks)
            if (t.line->broken())
                return MERGE_READ_ERROR;

        /* the result's changes: the first's, and where another's runs
         * were taken, those */
        if (sink.begin(out)) {
            /* handed on a block at a time */
            std::vector<uint64_t> block;
            block.reserve(4096);
            auto put = [&](uint64_t pos) {
                block.push_back(pos);
                if (block.size() == 4096) {
                    sink.add(block.data(), block.size());
                    block.clear();
                }
            };
            size_t copied = 0; /* changes of the first taken up to here */
            for (const Take &tk : takes) {
                const Stretch &st = merged[tk.stretch];
                const double t0 = st.has_l ? R.t(st.il) : st.a, t1 = st.has_r ? R.t(st.ir) : st.b;
                Offer take{tk.input, {}, {}};
                if (tk.kept)
                    take.t = tk.t;
                else
                    offer_from(R, tracks[tk.input], pairs[tk.input], st, t0, t1, take);
                if (st.has_l)
                    for (; copied <= st.il; copied++)
                        put(R.sample(copied));
                /* open to the left, the level before the fill is the first
                 * capture's first level: where the fill ends at the other
                 * level, the change is put at the damage's start */
                if (!st.has_l && take.t.size() % 2 != st.ir % 2)
                    put(sample_of(t0, rate));
                for (double x : take.t)
                    put(into_damage(R, st, sample_of(x, rate)));
                copied = st.has_r ? st.ir : R.n();
            }
            for (; copied < R.n(); copied++)
                put(R.sample(copied));
            if (!block.empty())
                sink.add(block.data(), block.size());
            const uint64_t vanished = sink.end();
            for (const Track &t : tracks)
                if (t.line->broken())
                    return MERGE_READ_ERROR;
            if (vanished) {
                /* nothing of the report but why */
                const GapMap map = out.map;
                const uint64_t left = out.left;
                Signal sig = std::move(out.signal);
                out = MergeResult();
                out.map = map;
                out.left = left;
                out.signal = std::move(sig);
                out.why = MergeTrouble{MERGE_WHY_TOO_SHORT, 0, vanished, rate, 0, 0};
                return MERGE_TROUBLE;
            }
        }
        return out.left ? MERGE_LEFT : MERGE_CLEAN;
    } catch (const std::bad_alloc &) {
        out = MergeResult();
        return MERGE_NO_MEMORY;
    }
}

namespace
{

/* The result held whole, settled as signal_settle settles it. */
class SignalSink : public MergeSink
{
  public:
    SignalSink(MergeResult &out, size_t expect) : out_(out) { pos_.reserve(expect); }
    bool begin(const MergeResult &) override { return true; }
    void add(const uint64_t *pos, size_t n) override { pos_.insert(pos_.end(), pos, pos + n); }
    uint64_t end() override { return signal_settle(out_.signal, std::move(pos_)); }

  private:
    MergeResult &out_;
    std::vector<uint64_t> pos_;
};

} // namespace

MergeStatus signal_merge(const std::vector<MergeInput> &inputs, MergeResult &out) noexcept
{
    try {
        /* about as many changes as the first has */
        SignalSink sink(out, inputs.empty() ? 0 : inputs[0].signal.edges.size());
        return signal_merge(inputs, out, sink);
    } catch (const std::bad_alloc &) {
        out = MergeResult();
        return MERGE_NO_MEMORY;
    }
}

void merge_report(const std::vector<MergeInput> &inputs, MergeResult &out)
{
    out.lines.clear();
    out.trouble.clear();
    auto name = [&](size_t k) { return k < inputs.size() ? inputs[k].name : std::string("?"); };
    const std::string first = name(0), other = name(out.why.input);
    const std::string changes =
        std::to_string(out.why.changes) + (out.why.changes == 1 ? " level change" : " level changes");
    switch (out.why.kind) {
    case MERGE_WHY_NONE:
        break;
    case MERGE_WHY_NO_INPUT:
        out.trouble = "nothing to merge";
        return;
    case MERGE_WHY_NO_RATE:
        out.trouble = other + ": sample rate 0";
        return;
    case MERGE_WHY_MAP_RATE:
        out.trouble = other + ": its gap map is at " + std::to_string(out.why.rate) + " Hz, the image at " +
                      std::to_string(inputs[out.why.input].signal.rate) + " Hz";
        return;
    case MERGE_WHY_FIRST_FEW:
        out.trouble = "nothing to pair " + other + " by: " + first + " has " + changes;
        return;
    case MERGE_WHY_OTHER_FEW:
        out.trouble = other + " is not the same tape as " + first + ": it has " + changes;
        return;
    case MERGE_WHY_NO_COMMON:
        out.trouble = other + " is not the same tape as " + first + ": no stretch of level changes in common";
        return;
    case MERGE_WHY_DIFFERENT:
        out.trouble = other + " is not the same tape as " + first + ": they differ outside their gaps (at " +
                      first + " " + at_time(out.why.first_at) + ")";
        return;
    case MERGE_WHY_DIFFERENT_AT:
        out.trouble = other + " is not the same tape as " + first + ": they differ outside their gaps (at " +
                      first + " " + at_time(out.why.first_at) + ", " + other + " " +
                      at_time(out.why.other_at) + ")";
        return;
    case MERGE_WHY_TOO_SHORT:
        out.trouble = "runs of the other captures too short for " + std::to_string(out.why.rate) +
                      " Hz: the captures cannot share the first one's time line (" +
                      std::to_string(out.why.changes) + " runs)";
        return;
    }
    if (inputs.empty())
        return;
    std::string line = first + ": ";
    if (out.lost_first == 0) {
        line += "nothing lost";
    } else {
        line += std::to_string(out.lost_first) + " lost";
        if (out.filled == 0) {
            line += ", none filled";
        } else {
            std::vector<size_t> from;
            for (size_t k = 1; k < inputs.size() && k < out.filled_from.size(); k++)
                if (out.filled_from[k])
                    from.push_back(k);
            line += ", filled from ";
            for (size_t q = 0; q < from.size(); q++) {
                if (q)
                    line += ", ";
                line += inputs[from[q]].name;
                if (from.size() > 1)
                    line += " (" + std::to_string(out.filled_from[from[q]]) + ")";
            }
        }
    }
    if (out.disputed)
        line += ", " + std::to_string(out.disputed) + " disputed (the majority taken)";
    line += "; " + std::to_string(out.left) + " left";
    out.lines.push_back(line);
    for (size_t k = 1; k < inputs.size() && k < out.paired.size(); k++)
        if (!out.paired[k])
            out.lines.push_back(inputs[k].name + ": not paired, " + first + " has no run to pair it by");
        else
            out.lines.push_back(inputs[k].name + ": the same tape, at speed " + percent(out.speed[k]) +
                                " of " + first);
}
