/*
 * The comparison through a tape: a recording of X1-like pulses against
 * the same recording played at another speed, with wow and jitter, and
 * with pulses taken out, added or silenced, each difference found where
 * it was made.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "image_bytes.h"
#include "temp_dir.h"
#include "stream.h"
#include "compare_tape.h"
#include "tapsignal.h"

namespace
{

/* Times of level changes in seconds; even indices are rises. */
using Times = std::vector<double>;

/* One second of blank tape, a lead-in of 0 bits, then bytes from a seed:
 * every bit a HIGH pulse and a LOW of the same width, 250 us for a 0 and
 * 500 us for a 1; a start bit before each byte. Every change falls on a
 * whole sample at 8000 and at 48000 Hz. */
Times x1_recording(size_t bytes, uint32_t seed)
{
    Times t;
    double at = 1.0;
    auto bit = [&](bool one) {
        double w = one ? 500e-6 : 250e-6;
        t.push_back(at);
        t.push_back(at + w);
        at += 2 * w;
    };
    for (int k = 0; k < 400; k++)
        bit(false);
    uint32_t x = seed;
    for (size_t n = 0; n < bytes; n++) {
        x = x * 1103515245u + 12345u;
        uint8_t byte = uint8_t(x >> 16);
        bit(true);
        for (int b = 7; b >= 0; b--)
            bit((byte >> b) & 1);
    }
    return t;
}

/* What a tape makes of it: played `speed` times as fast, wow of `wow` (a
 * fraction of the speed) at 0.5 Hz, every change moved by up to `jitter`
 * seconds either way, `shift` seconds more of leading silence. */
struct Tape {
    double speed = 1.0, wow = 0.0, jitter = 0.0, shift = 0.0;
    uint32_t seed = 1;

    double play(double p) const
    {
        const double w = 2 * M_PI * 0.5;
        return shift + (p + wow / w * std::sin(w * p)) / speed;
    }
};

Times played(const Times &t, const Tape &tape)
{
    Times out;
    uint64_t x = tape.seed;
    for (double p : t) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        double r = double(x >> 11) / double(1ull << 53) * 2 - 1;
        double v = tape.play(p) + r * tape.jitter;
        if (!out.empty() && v <= out.back())
            v = out.back() + 1e-9;
        out.push_back(v);
    }
    return out;
}

/* Sampled at `rate`: each change at the first sample at or after it,
 * the recording `tail` seconds longer than its last change. */
Signal sampled(const Times &t, uint32_t rate, double tail = 2.0)
{
    Signal s;
    s.rate = rate;
    s.samples = uint64_t(std::ceil(((t.empty() ? 0 : t.back()) + tail) * rate));
    std::vector<uint64_t> pos;
    for (double v : t)
        pos.push_back(uint64_t(std::ceil(v * rate - 1e-6)));
    signal_settle(s, std::move(pos));
    return s;
}

uint64_t ns(double seconds)
{
    return uint64_t(std::llround(seconds * 1e9));
}

/* The stretch [t0, t1) seconds of a capture at `rate` as its map holds it:
 * whole samples, widened outward. */
Gap gap_of(double t0, double t1, uint32_t rate, GapClass cls = GAP_LOST)
{
    const uint64_t from = uint64_t(std::floor(t0 * rate)), to = uint64_t(std::ceil(t1 * rate));
    return Gap{from, to - from, cls};
}

/* Two programs on one tape with 0.4 s of blank tape between them. */
Times two_programs(size_t bytes)
{
    Times t = x1_recording(bytes, 11), u = x1_recording(bytes, 12);
    const double gap = t.back() + 0.4 - u.front();
    for (double v : u)
        t.push_back(v + gap);
    return t;
}

/* Captured as the capture loop does it, each run on its own counted in
 * whole periods (the nearest, at least one): the error does not average
 * out along the runs as it does where each change is rounded. */
Signal captured_by_runs(const Times &t, uint32_t rate, double tail = 2.0)
{
    Signal s;
    s.rate = rate;
    uint64_t at = uint64_t(std::ceil(t.front() * rate));
    for (size_t k = 0; k < t.size(); k++) {
        if (k > 0)
            at += std::max<uint64_t>(1, uint64_t(std::llround((t[k] - t[k - 1]) * rate)));
        s.edges.push_back(at);
    }
    s.samples = at + uint64_t(tail * rate);
    return s;
}

bool has_kind(const TapeComparison &r, TapeDifferenceKind kind)
{
    for (const TapeDifference &d : r.first)
        if (d.kind == kind)
            return true;
    return false;
}

TEST(TapeCompare, AgreesThroughWhatATapeDoes)
{
    struct Case {
        const char *why;
        uint32_t ref_rate, rate;
        Tape tape;
    };
    const Case cases[] = {
        {"the same signal", 8000, 8000, {}},
        {"another rate", 8000, 48000, {}},
        {"5 % slow", 8000, 48000, {0.95}},
        {"5 % fast", 48000, 48000, {1.05}},
        {"6 % fast at 8000 Hz", 8000, 8000, {1.06}},
        {"3 % wow on 3 % slow", 8000, 44100, {0.97, 0.03}},
        {"20 us jitter", 48000, 48000, {1.0, 0.0, 20e-6, 0.0, 5}},
        {"speed, wow and jitter", 8000, 32000, {1.03, 0.02, 20e-6, 0.0, 9}},
        {"2.5 s later start", 8000, 8000, {1.0, 0.0, 0.0, 2.5}},
        {"an earlier start", 8000, 8000, {1.0, 0.0, 0.0, -0.7}},
    };
    const Times t = x1_recording(3000, 42);
    const Signal ref = sampled(t, 8000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Signal a = c.ref_rate == 8000 ? ref : sampled(t, c.ref_rate);
        const Signal b = sampled(played(t, c.tape), c.rate, 3.0 - c.tape.shift);
        TapeComparison r = compare_through_tape(a, b);
        EXPECT_TRUE(r.match);
        EXPECT_EQ(r.differences, 0u);
        EXPECT_EQ(r.matched, t.size());
        EXPECT_EQ(r.ref_changes, t.size());
        EXPECT_NEAR(r.speed, c.tape.speed, 0.002);
        EXPECT_LE(r.worst_pct, 100.0);
        if (!r.first.empty())
            ADD_FAILURE() << "difference of kind " << r.first[0].kind << " at " << r.first[0].ref_ns << " ns";
    }
}

TEST(TapeCompare, WorstRunOfAnExactCopyIsNone)
{
    const Signal a = sampled(x1_recording(100, 3), 8000);
    TapeComparison r = compare_through_tape(a, a);
    EXPECT_TRUE(r.match);
    EXPECT_EQ(r.worst_pct, 0.0);
    EXPECT_EQ(r.speed, 1.0);
}

/* A signal that begins HIGH rises at its start, as blank tape before it
 * is LOW: the recording of it on tape has that rise. */
TEST(TapeCompare, ReferenceThatBeginsHigh)
{
    /* the image starts 125 us into the first pulse; on tape, half a
     * second of silence comes before it */
    const Times t = x1_recording(200, 8);
    const double cut = t[0] + 125e-6;
    Times in_image, on_tape = {0.5};
    for (size_t k = 1; k < t.size(); k++) {
        in_image.push_back(t[k] - cut);
        on_tape.push_back(t[k] - cut + 0.5);
    }
    Signal a = sampled(in_image, 8000);
    a.first_high = true;
    TapeComparison r = compare_through_tape(a, sampled(on_tape, 8000));
    EXPECT_TRUE(r.match);
    EXPECT_EQ(r.matched, in_image.size());
}

TEST(TapeCompare, FindsEachDifferenceWhereItIs)
{
    enum Change { remove_pulse, add_pulse, silence, stretch_run };
    struct Case {
        const char *why;
        Change change;
        size_t at; /* the pulse (index of its rise / 2) */
        Tape tape;
        TapeDifferenceKind kind;
    };
    const Case cases[] = {
        {"a pulse missing in the data", remove_pulse, 5000, {1.0}, TAPE_DIFF_MISSING},
        {"a pulse missing, 5 % slow", remove_pulse, 9000, {0.95}, TAPE_DIFF_MISSING},
        {"a pulse missing, 3 % fast with wow", remove_pulse, 9000, {1.03, 0.02}, TAPE_DIFF_MISSING},
        {"a pulse missing in the first runs", remove_pulse, 3, {1.0}, TAPE_DIFF_MISSING},
        {"the first pulse missing", remove_pulse, 0, {1.03}, TAPE_DIFF_MISSING},
        {"the last pulse missing", remove_pulse, SIZE_MAX, {1.0}, TAPE_DIFF_MISSING},
        {"a pulse added", add_pulse, 7001, {1.0}, TAPE_DIFF_EXTRA},
        {"a pulse added, 5 % fast", add_pulse, 7001, {1.05}, TAPE_DIFF_EXTRA},
        {"a pulse added, 3 % slow with wow", add_pulse, 12001, {0.97, 0.03}, TAPE_DIFF_EXTRA},
        {"a pulse added in the first runs", add_pulse, 4, {1.0}, TAPE_DIFF_EXTRA},
        {"a dropout of 80 ms", silence, 6000, {1.0}, TAPE_DIFF_DROPOUT},
        {"a dropout of 80 ms, 3 % fast", silence, 10000, {1.03, 0.02}, TAPE_DIFF_DROPOUT},
        {"a dropout in the lead-in tone", silence, 100, {0.97, 0.02}, TAPE_DIFF_DROPOUT},
        {"one run 70 % long", stretch_run, 8000, {1.0}, TAPE_DIFF_RUN},
    };
    const Times t = x1_recording(3000, 77);
    const Signal a = sampled(t, 48000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Times m = t;
        size_t at = c.at == SIZE_MAX ? t.size() / 2 - 1 : c.at;
        double ref_at = t[2 * at], half_run = 0;
        switch (c.change) {
        case remove_pulse:
            m.erase(m.begin() + long(2 * at), m.begin() + long(2 * at + 2));
            break;
        case add_pulse: {
            /* 100 us of HIGH in the middle of the LOW behind pulse at-1 */
            double lo = t[2 * at - 1], hi = t[2 * at];
            ref_at = (lo + hi) / 2 - 50e-6;
            m.insert(m.begin() + long(2 * at), {ref_at, ref_at + 100e-6});
            half_run = (hi - lo) / 2;
            break;
        }
        case silence: {
            double from = t[2 * at] + 100e-6, to = from + 0.080;
            Times k;
            for (double v : m)
                if (v < from || v >= to)
                    k.push_back(v);
            /* the pulse is cut where the silence begins; the tape is HIGH
             * again where it ends inside a pulse */
            k.insert(std::lower_bound(k.begin(), k.end(), from), from);
            size_t behind = size_t(std::lower_bound(t.begin(), t.end(), to) - t.begin());
            if (behind % 2 == 1)
                k.insert(std::lower_bound(k.begin(), k.end(), to), to);
            m = k;
            ref_at = from;
            break;
        }
        case stretch_run: {
            double w = t[2 * at + 1] - t[2 * at];
            for (size_t k = 2 * at + 1; k < m.size(); k++)
                m[k] += 0.7 * w;
            break;
        }
        }
        const Signal b = sampled(played(m, c.tape), 48000);
        TapeComparison r = compare_through_tape(a, b);
        EXPECT_FALSE(r.match);
        ASSERT_EQ(r.differences, 1u);
        ASSERT_EQ(r.first.size(), 1u);
        const TapeDifference &d = r.first[0];
        EXPECT_EQ(d.kind, c.kind);
        /* where it was made, in the time of each signal: exactly at a
         * level change of the signal that has it, within one run in the
         * other */
        const double run = 500e-6;
        const double other_at = c.tape.play(ref_at);
        switch (c.change) {
        case remove_pulse:
            EXPECT_EQ(d.ref_ns, ns(ref_at));
            EXPECT_NEAR(double(d.other_ns), double(ns(other_at)), run * 1e9);
            break;
        case add_pulse:
            EXPECT_EQ(d.other_ns, ns(std::ceil(other_at * 48000 - 1e-6) / 48000));
            EXPECT_NEAR(double(d.ref_ns), double(ns(ref_at)), half_run * 1e9);
            break;
        case silence:
            EXPECT_NEAR(double(d.ref_ns), double(ns(ref_at)), run * 1e9);
            EXPECT_NEAR(double(d.other_ns), double(ns(other_at)), run * 1e9);
            break;
        case stretch_run:
            EXPECT_EQ(d.ref_ns, ns(t[2 * at]));
            EXPECT_GT(d.deviation_pct, 60.0);
            EXPECT_LT(d.deviation_pct, 80.0);
            break;
        }
        if (c.change != silence) {
            EXPECT_EQ(r.matched, t.size() - (c.change == remove_pulse ? 2 : 0));
        }
    }
}

TEST(TapeCompare, TellsUnlikeSignalsApart)
{
    struct Case {
        const char *why;
        Signal a, b;
        TapeDifferenceKind kind;
    };
    const Times t = x1_recording(500, 1);
    Times shorter(t.begin(), t.end() - 2000);
    Times longer = t;
    for (int k = 0; k < 4; k++)
        longer.push_back(longer.back() + 0.3e-3 * (k + 1));
    Signal cut = sampled(shorter, 8000, 100e-6);
    Signal dense;
    dense.samples = 8000 * 3;
    for (uint64_t k = 1; k < dense.samples; k++)
        dense.edges.push_back(k);
    const Case cases[] = {
        {"other data", sampled(t, 8000), sampled(x1_recording(500, 2), 8000), TAPE_DIFF_RUN},
        {"the capture ends early", sampled(t, 8000), cut, TAPE_DIFF_ENDS_EARLY},
        {"pulses behind the reference's last", sampled(t, 8000, 0.5), sampled(longer, 8000), TAPE_DIFF_EXTRA},
        {"a blank capture", sampled(t, 8000), sampled({}, 8000, 10), TAPE_DIFF_NO_START},
        {"twice as fast", sampled(t, 48000), sampled(played(t, {2.0}), 48000), TAPE_DIFF_NO_START},
        /* at 8000 Hz a 250 us run twice as fast is one sample, within one
         * period of two: the first runs together tell */
        {"twice as fast at 8000 Hz", sampled(t, 8000), sampled(played(t, {2.0}), 8000), TAPE_DIFF_NO_START},
        {"a sample period's pulses", sampled(t, 8000), dense, TAPE_DIFF_NO_START},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TapeComparison r = compare_through_tape(c.a, c.b);
        EXPECT_FALSE(r.match);
        ASSERT_FALSE(r.first.empty());
        if (c.kind != TAPE_DIFF_RUN) {
            EXPECT_EQ(r.first[0].kind, c.kind);
        }
    }
}

TEST(TapeCompare, ToleranceIsAShareOfTheRunOrOnePeriod)
{
    /* a 500 us run 30 % long, at 48000 Hz: out of 25 %, within 35 % */
    Times t = x1_recording(200, 5);
    Times m = t;
    size_t k = 2 * 1000 + 1;
    double w = t[k] - t[k - 1];
    for (size_t q = k; q < m.size(); q++)
        m[q] += 0.3 * w;
    const Signal a = sampled(t, 48000), b = sampled(m, 48000);
    EXPECT_FALSE(compare_through_tape(a, b).match);
    EXPECT_TRUE(compare_through_tape(a, b, 35).match);
    /* the same at 4000 Hz, where one period (250 us) covers it */
    EXPECT_TRUE(compare_through_tape(sampled(t, 4000), sampled(m, 4000)).match);
}

TEST(TapeCompare, SpeedWithinTheLimitAtEveryRateAndBeyondIt)
{
    /* every rate passes a good tape within 6 %, however the capture
     * rounded its runs; beyond, the speed is the difference */
    const Times t = two_programs(300);
    const Signal a = sampled(t, 8000);
    const uint32_t rates[] = {8000, 22050, 32000, 44100, 48000, 200000};
    const double good[] = {-6, -3, 0, 3, 6};
    const double bad[] = {-9.5, -7, 7, 9.5};
    for (uint32_t rate : rates) {
        for (double pct : good) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(pct) + " %");
            for (int by_runs = 0; by_runs < 2; by_runs++) {
                const Times p = played(t, {1.0 + pct / 100});
                TapeComparison r =
                    compare_through_tape(a, by_runs ? captured_by_runs(p, rate) : sampled(p, rate));
                EXPECT_TRUE(r.match) << (by_runs ? "runs rounded" : "changes rounded");
                EXPECT_EQ(r.matched, t.size());
            }
        }
        for (double pct : bad) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(pct) + " %");
            TapeComparison r = compare_through_tape(a, sampled(played(t, {1.0 + pct / 100}), rate));
            EXPECT_FALSE(r.match);
            ASSERT_TRUE(has_kind(r, TAPE_DIFF_SPEED));
            for (const TapeDifference &d : r.first)
                if (d.kind == TAPE_DIFF_SPEED) {
                    EXPECT_GT(std::fabs(d.deviation_pct), 6.0);
                    EXPECT_EQ(d.deviation_pct > 0, pct > 0);
                    break;
                }
        }
    }
}

TEST(TapeCompare, SpeedFollowedWithinTheLimitOnly)
{
    const Times t = two_programs(600);
    const Signal a = sampled(t, 8000);
    /* wow about a speed within the limit all along; a slow drift to a
     * third of the speed */
    struct Case {
        const char *why;
        Tape tape;
        bool match;
    };
    const Case cases[] = {
        {"3 % fast with 2 % of wow", {1.03, 0.02}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TapeComparison r = compare_through_tape(a, sampled(played(t, c.tape), 48000));
        EXPECT_EQ(r.match, c.match);
        EXPECT_EQ(has_kind(r, TAPE_DIFF_SPEED), !c.match);
    }
    Times drift;
    const double t0 = t.front(), span = t.back() - t0;
    double at = t0;
    for (size_t k = 0; k < t.size(); k++) {
        if (k > 0)
            at += (t[k] - t[k - 1]) * (1.0 + 2.0 * (t[k] - t0) / span);
        drift.push_back(at);
    }
    TapeComparison r = compare_through_tape(a, sampled(drift, 48000));
    EXPECT_FALSE(r.match);
    EXPECT_TRUE(has_kind(r, TAPE_DIFF_SPEED));
}

TEST(TapeCompare, TheReferenceMustCoverTheTape)
{
    const Times t = x1_recording(1000, 3);
    const Signal tape = sampled(played(t, {1.02}), 48000);
    Times longer = t, more = x1_recording(100, 4);
    for (double v : more)
        longer.push_back(v - more.front() + t.back() + 0.4);
    struct Case {
        const char *why;
        Times ref;
        TapeDifferenceKind kind;
    };
    const Case cases[] = {
        {"one level change", {t[0]}, TAPE_DIFF_EXTRA},
        {"one pulse", {t[0], t[1]}, TAPE_DIFF_EXTRA},
        {"the first third", Times(t.begin(), t.begin() + long(t.size() / 3) * 1), TAPE_DIFF_EXTRA},
        {"longer than what the tape holds", longer, TAPE_DIFF_MISSING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Signal a = sampled(c.ref, 8000, 0.5);
        TapeComparison r = compare_through_tape(a, tape);
        EXPECT_FALSE(r.match);
        EXPECT_TRUE(has_kind(r, c.kind));
        if (c.kind == TAPE_DIFF_EXTRA) {
            /* the first change behind the reference's last one (the
             * reference stays as it ends for half a second) */
            const TapeDifference &d = r.first.back();
            EXPECT_EQ(d.kind, TAPE_DIFF_EXTRA);
            EXPECT_NEAR(double(d.other_ns), double(ns(played({t[c.ref.size()]}, {1.02})[0])), 3e4);
        }
    }
    /* what a recorder leaves behind a recording that ends HIGH is LOW */
    Times high(t.begin(), t.end() - 1);
    TapeComparison r = compare_through_tape(sampled(high, 8000, 0.0), tape);
    EXPECT_TRUE(r.match) << (r.first.empty() ? 0 : r.first[0].kind);
}

TEST(TapeCompare, SaysWhereItStopped)
{
    /* half the tape, then other data of the same kind: no agreement is
     * found again, and the comparison says so where it happened */
    const Times t = x1_recording(2000, 21), u = x1_recording(2000, 22);
    const size_t half = t.size() / 2 & ~size_t(1);
    Times m(t.begin(), t.begin() + long(half));
    const double shift = t[half] - u[half];
    for (size_t k = half; k < u.size(); k++)
        m.push_back(u[k] + shift);
    TapeComparison r = compare_through_tape(sampled(t, 48000), sampled(m, 48000));
    EXPECT_FALSE(r.match);
    if (r.stop == TAPE_STOP_NONE) {
        EXPECT_GE(r.differences, 1u);
    } else {
        EXPECT_GE(double(r.stop_ref_ns), t[half] * 1e9 - 1e6);
        EXPECT_LE(r.matched, t.size());
    }
    /* many differences: the comparison ends at the last change or names
     * the place it stopped at */
    Times n = t;
    for (size_t k = 101; k + 2 < n.size(); k += 20)
        n[k] += 0.6 * (n[k + 1] - n[k]);
    TapeComparison many = compare_through_tape(sampled(t, 48000), sampled(n, 48000));
    EXPECT_FALSE(many.match);
    EXPECT_EQ(many.stop, TAPE_STOP_TOO_MANY);
    EXPECT_EQ(many.differences, tape_max_differences);
    EXPECT_GT(many.stop_ref_ns, ns(t[101]));
    /* no speed where nothing paired */
    TapeComparison none = compare_through_tape(sampled(t, 8000), sampled(played(t, {3.0}), 8000));
    EXPECT_FALSE(none.match);
    if (none.matched == 0) {
        EXPECT_FALSE(none.speed_known);
    }
}

TEST(TapeCompare, StretchesLeftOutAndPairsTold)
{
    /* a stretch of the capture that is not the tape: left out, the rest
     * agrees; the pairs are told in order */
    const Times t = x1_recording(2000, 31);
    const Signal a = sampled(t, 8000);
    Times m = played(t, {1.02});
    const size_t from = 20001, to = 20400;
    const double b0 = m[from] - 100e-6, b1 = m[to] + 100e-6;
    for (size_t k = to - 40; k > from; k -= 40)
        m.erase(m.begin() + long(k), m.begin() + long(k + 2)); /* pulses lost */
    const Signal b = sampled(m, 44100);
    EXPECT_FALSE(compare_through_tape(a, b).match);
    struct Seen {
        uint64_t n = 0, last_ref = 0, last_other = 0;
        bool ordered = true;
    } seen;
    TapeCompareOptions opt;
    opt.gaps_other.push_back(gap_of(b0, b1, b.rate));
    opt.on_pair = [](const TapePair &p, void *arg) {
        Seen &s = *static_cast<Seen *>(arg);
        if (s.n && (p.ref_index <= s.last_ref || p.other_index <= s.last_other))
            s.ordered = false;
        s.n++;
        s.last_ref = p.ref_index;
        s.last_other = p.other_index;
    };
    opt.arg = &seen;
    TapeComparison r = compare_through_tape(a, b, opt);
    EXPECT_TRUE(r.match) << (r.first.empty() ? 0 : r.first[0].kind);
    EXPECT_EQ(r.skipped_stretches, 1u);
    EXPECT_NEAR(double(r.skipped_ref_changes), double(to - from), 4);
    EXPECT_EQ(r.matched + r.skipped_ref_changes, t.size());
    EXPECT_EQ(seen.n, r.matched);
    EXPECT_TRUE(seen.ordered);
    /* a stretch of the reference left out the same way */
    TapeCompareOptions ref_opt;
    ref_opt.gaps_ref.push_back(gap_of(t[from] - 100e-6, t[to] + 100e-6, a.rate));
    TapeComparison q = compare_through_tape(a, b, ref_opt);
    EXPECT_TRUE(q.match);
    EXPECT_EQ(q.skipped_stretches, 1u);
}

/* A capture held up from sample h0 for n samples, as the loop keeps it:
 * the changes inside the hold-up are missed, the missed samples take the
 * level the line has behind it (a change at h0 where that level differs
 * from the one before), and the stretch is lost up to the first change
 * behind the hold-up. */
Signal held_up(const Signal &s, uint64_t h0, uint64_t n, Gap &lost)
{
    Signal out = s;
    out.edges.clear();
    size_t missed = 0;
    uint64_t behind = s.samples;
    for (uint64_t e : s.edges) {
        if (e < h0) {
            out.edges.push_back(e);
        } else if (e < h0 + n) {
            missed++;
        } else {
            if (behind == s.samples) {
                behind = e;
                if (missed & 1)
                    out.edges.push_back(h0);
            }
            out.edges.push_back(e);
        }
    }
    lost = Gap{h0, behind - h0, GAP_LOST};
    return out;
}

TEST(TapeCompare, AHoldUpAnywhereLeavesTheRestAMatch)
{
    /* one hold-up of 200 us to 1 ms at every sample over a few pulses of
     * the lead-in and of the data: where its first sample is a level
     * change, the run before it is cut short and is no part of the tape
     * either; the pairing behind it is found again and nothing differs.
     * In the blank between two programs the stretch is lost up to the
     * second program's first change, a second or more from the last pair:
     * the time cannot tell which cycle of its lead-in tone that is. Over the
     * first changes of the tape, the comparison begins behind them. */
    const Times t = two_programs(300);
    double blank = 0; /* the middle of the blank between the programs */
    for (size_t k = 1; k < t.size(); k++)
        if (t[k] - t[k - 1] > 0.3)
            blank = (t[k] + t[k - 1]) / 2;
    ASSERT_GT(blank, 0);
    struct Case {
        uint32_t rate;
        double from; /* seconds of the recording */
        double hold, over;
        double speed = 1.03;
    };
    const Case cases[] = {
        {44100, 1.05, 200e-6, 1.5e-3},
        {44100, 1.30, 1e-3, 1.5e-3},
        {22050, 1.10, 300e-6, 1.5e-3},
        {48000, 1.25, 600e-6, 1.5e-3},
        {16000, 1.05, 250e-6, 1.5e-3},
        {200000, 1.2, 400e-6, 1.5e-3},
        {8000, 1.15, 1e-3, 1.5e-3},
        {44100, blank, 1e-3, 0.1e-3},
        {22050, blank, 1e-3, 0.1e-3},
        {8000, blank, 1e-3, 0.1e-3},
        {44100, 0.9992, 1e-3, 0.8e-3},
        {200000, 0.9995, 600e-6, 0.5e-3},
        /* 4.5 % slow at 22050 Hz: a 250 us pulse is 5.74 periods, stored as
         * 6, so the speed followed over the runs is 9 % while the hold-up
         * is counted in true time */
        {22050, 1.0602, 700e-6, 2e-3, 1 / 1.045},
    };
    const Signal a = sampled(t, 8000);
    for (const Case &c : cases) {
        const Signal b = captured_by_runs(played(t, {c.speed, 0.0, 0.0, 0.0, 3}), c.rate);
        const uint64_t first = uint64_t(c.from * c.rate), n = uint64_t(std::llround(c.hold * c.rate));
        for (uint64_t h0 = first; h0 < first + uint64_t(c.over * c.rate); h0++) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, hold-up at sample " + std::to_string(h0));
            TapeCompareOptions opt;
            opt.gaps_other.resize(1);
            const Signal held = held_up(b, h0, n, opt.gaps_other[0]);
            TapeComparison r = compare_through_tape(a, held, opt);
            EXPECT_TRUE(r.match) << r.first[0].kind << " at " << r.first[0].ref_ns << " ns";
            EXPECT_EQ(r.skipped_stretches, 1u);
            if (!r.match)
                break;
        }
    }
}

TEST(TapeCompare, AHoldUpInTheBlankAndAnotherRightBehindIt)
{
    /* the second program's tone begins in a stretch lost from the blank,
     * and another hold-up follows a cycle or two later: the runs between
     * the two tell nothing of which cycle the first change seen is, so the
     * pairing is found by following the candidates on, through the second
     * stretch, to where the tone ends */
    const Times t = two_programs(300);
    size_t second = 0; /* the second program's first change */
    for (size_t k = 1; k < t.size() && !second; k++)
        if (t[k] - t[k - 1] > 0.3)
            second = k;
    ASSERT_GT(second, 0u);
    const Signal a = sampled(t, 8000);
    for (uint32_t rate : {22050u, 44100u, 48000u}) {
        for (double behind : {0.4e-3, 0.9e-3, 1.6e-3}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(behind * 1e3) + " ms behind");
            const Signal b = captured_by_runs(played(t, {0.98, 0.0, 0.0, 0.0, 2}), rate);
            const double start = double(b.edges[second]) / rate;
            Gap first, next;
            const Signal h1 = held_up(b, uint64_t((start - 0.2) * rate), uint64_t(1e-3 * rate), first);
            const Signal h2 = held_up(h1, uint64_t((start + behind) * rate), uint64_t(0.5e-3 * rate), next);
            TapeCompareOptions opt;
            opt.ref_as_written = true;
            opt.gaps_other = {first, next};
            const TapeComparison r = compare_through_tape(a, h2, opt);
            EXPECT_TRUE(r.match) << (r.first.empty() ? -1 : int(r.first[0].kind)) << " at "
                                 << (r.first.empty() ? 0 : r.first[0].ref_ns);
        }
    }
}

TEST(TapeCompare, HoldUpsThatTouchAtTheStartAndAtTheEnd)
{
    /* Where a capture's hold-ups meet the tape's ends or each other:
     * - one in the leading silence: the stretch runs on to the tape's
     *   first change, and the first run begins on its end (which is no
     *   part of it);
     * - a second hold-up that begins on the change ending the first
     *   stretch: that change moves to the second's first sample, so the
     *   two stretches touch and the change between them is no change
     *   seen;
     * - one over the tape's last pulses: the stretch runs to the end of
     *   the capture, and the changes the image has there were not seen.
     * Each swept over a stretch of samples, at several rates and speeds:
     * a match every time, the stretches left out. */
    const Times t = two_programs(200);
    const Signal a = sampled(t, 8000);
    struct Case {
        uint32_t rate;
        double speed;
    };
    const Case cases[] = {{22050, 1.0}, {44100, 0.993}, {44100, 1.04}, {48000, 1.0}, {200000, 0.97}};
    for (const Case &c : cases) {
        const Signal b = captured_by_runs(played(t, {c.speed, 0.0, 0.0, 0.0, 4}), c.rate);
        const uint64_t first = b.edges.front(), last = b.edges.back();
        const uint64_t ms = c.rate / 1000;
        for (uint64_t h0 = first - 3 * ms; h0 < first + 2 * ms; h0 += 1 + ms / 20) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, a hold-up at sample " + std::to_string(h0) +
                         " of the start, another at its end");
            TapeCompareOptions opt;
            opt.ref_as_written = true;
            Gap one, two;
            const Signal h1 = held_up(b, h0, std::max<uint64_t>(2, ms * 2 / 3), one);
            opt.gaps_other = {one};
            TapeComparison r = compare_through_tape(a, h1, opt);
            EXPECT_TRUE(r.match) << (r.first.empty() ? -1 : int(r.first[0].kind));
            /* the second begins on the first stretch's last change */
            const Signal h2 = held_up(h1, one.start + one.length, std::max<uint64_t>(2, ms / 2), two);
            ASSERT_EQ(two.start, one.start + one.length);
            opt.gaps_other = {one, two};
            r = compare_through_tape(a, h2, opt);
            EXPECT_TRUE(r.match) << (r.first.empty() ? -1 : int(r.first[0].kind));
            if (!r.match)
                break;
        }
        for (uint64_t h0 = last - 3 * ms; h0 <= last; h0 += 1 + ms / 20) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, a hold-up at sample " + std::to_string(h0) +
                         " of the end");
            TapeCompareOptions opt;
            opt.ref_as_written = true;
            opt.gaps_other.resize(1);
            /* nothing seen behind it: the stretch runs to the capture's end */
            const Signal held = held_up(b, h0, ms, opt.gaps_other[0]);
            const TapeComparison r = compare_through_tape(a, held, opt);
            EXPECT_TRUE(r.match) << (r.first.empty() ? -1 : int(r.first[0].kind));
            if (!r.match)
                break;
        }
    }
}

TEST(TapeCompare, AStretchLeftOutBeforeTheFirstChange)
{
    /* a capture whose leading silence holds a stretch that is not the
     * tape (noise of a hold-up, a splice): left out, its changes are no
     * extra pulses; not left out, they are */
    const Times t = x1_recording(200, 13);
    const Signal a = sampled(t, 44100);
    Times m = played(t, {1.0});
    Times noise;
    for (int k = 0; k < 20; k++)
        noise.push_back(0.030 + k * 0.0007 + (k % 3) * 0.0001);
    m.insert(m.begin(), noise.begin(), noise.end());
    const Signal b = sampled(m, 44100);
    EXPECT_FALSE(compare_through_tape(a, b).match);
    TapeCompareOptions opt;
    opt.gaps_other.push_back(gap_of(0.0299, 0.0450, b.rate));
    const TapeComparison r = compare_through_tape(a, b, opt);
    EXPECT_TRUE(r.match) << (r.first.empty() ? -1 : int(r.first[0].kind));
    EXPECT_EQ(r.matched, t.size());
}

TEST(TapeCompare, ARateTellsTheShortestRunWithinTheToleranceOrNot)
{
    struct Case {
        uint64_t shortest_ns;
        uint32_t rate;
        bool tells;
    };
    const Case cases[] = {
        {250000, 8000, false},  {250000, 16000, false}, {250000, 22050, true}, {250000, 44100, true},
        {125000, 22050, false}, {125000, 44100, true},  {100000, 44100, true}, {90000, 44100, false},
        {5000, 200000, false},  {0, 8000, true},        {250000, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tape_rate_tells(c.shortest_ns, c.rate, 25.0), c.tells)
            << c.shortest_ns << " ns at " << c.rate;
    for (uint64_t ns : {250000u, 125000u, 22675u}) {
        const uint32_t need = tape_rate_needed(ns, 25.0);
        EXPECT_TRUE(tape_rate_tells(ns, need, 25.0)) << ns;
        EXPECT_FALSE(tape_rate_tells(ns, need - 1, 25.0)) << ns;
    }
}

TEST(TapeCompare, AnImageAsWrittenIsToldByTheCapturesGridAlone)
{
    /* the image at 8000 Hz as W plays it: a pulse made 1.45 times or half
     * as wide on the tape is told at every rate that can tell a 250 us
     * pulse, however coarse the image's own grid; the tape as written
     * agrees */
    const Times t = x1_recording(600, 5);
    const Signal image = sampled(t, 8000);
    const size_t k = 2 * 700; /* a HIGH pulse of the lead-in */
    struct Case {
        double factor;
        uint32_t rate;
        bool match;
    };
    const Case cases[] = {
        {1.0, 22050, true},   {1.0, 44100, true},    {1.0, 200000, true}, {1.45, 22050, false},
        {1.45, 44100, false}, {1.45, 200000, false}, {0.5, 22050, false}, {0.5, 48000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + " at " + std::to_string(c.rate) + " Hz");
        Times m = played(t, {1.02, 0.01, 10e-6, 0.0, 4});
        const double d = (m[k + 1] - m[k]) * (c.factor - 1.0);
        for (size_t q = k + 1; q < m.size(); q++)
            m[q] += d;
        TapeCompareOptions opt;
        opt.ref_as_written = true;
        const TapeComparison r = compare_through_tape(image, captured_by_runs(m, c.rate), opt);
        EXPECT_EQ(r.match, c.match);
        if (!c.match && !r.first.empty()) {
            EXPECT_NEAR(double(r.first[0].ref_ns) * 1e-9, t[k], 0.002);
        }
    }
}

TEST(TapeCompare, TheSpeedShownIsWhatTheRunsCanTell)
{
    /* captured as the loop does, every run rounded on its own: over short
     * pulses alone the rounding makes a tape 5 % fast look faster at
     * 22050 Hz; the blank between two programs tells the speed, and a
     * match never shows more than the limit. With jitter the counts of
     * one length of run spread, and a speed that every run allows with
     * the rounding alone may be none: the allowance grows with the
     * spread, and the speed over the span holds. */
    struct Case {
        const char *why;
        Times t;
        uint32_t rate;
        double speed, near; /* the speed shown within `near`, or at most the limit */
        double jitter = 0;
    };
    Times tone;
    for (int c = 0; c < 4000; c++) {
        tone.push_back(1.0 + c * 500e-6);
        tone.push_back(1.0 + c * 500e-6 + 250e-6);
    }
    const Case cases[] = {
        {"two programs, 5 % fast", two_programs(400), 22050, 1.05, 0.005},
        {"two programs, 3 % slow", two_programs(400), 22050, 0.97, 0.005},
        {"two programs, 5 % fast at 8000 Hz", two_programs(400), 8000, 1.05, 0.01},
        {"a tone alone, 5 % fast", tone, 22050, 1.05, -1},
        {"two programs at speed, 10 us of jitter", two_programs(400), 44100, 1.0, 0.003, 10e-6},
        {"two programs 2 % slow, 20 us of jitter", two_programs(400), 48000, 0.98, 0.003, 20e-6},
        {"one program at speed, 10 us of jitter", x1_recording(400, 5), 44100, 1.0, 0.005, 10e-6},
        {"one program 4 % fast, 15 us of jitter", x1_recording(400, 6), 22050, 1.04, 0.01, 15e-6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Signal a = sampled(c.t, 8000);
        const Signal b = captured_by_runs(played(c.t, {c.speed, 0.0, c.jitter}), c.rate);
        TapeCompareOptions opt;
        opt.ref_as_written = true;
        const TapeComparison r = compare_through_tape(a, b, opt);
        ASSERT_TRUE(r.match);
        if (c.near > 0) {
            EXPECT_NEAR(r.speed_shown, c.speed, c.near) << "measured over the span " << r.speed;
        }
        EXPECT_LE(std::fabs(r.speed_shown - 1.0), tape_max_speed_pct / 100.0 + 1e-9);
    }
}

TEST(TapeCompare, ALooseChangeIsComparedWhereTheToleranceTellsIt)
{
    /* one change of the capture known only to lie within a stretch (a
     * hold-up bridged by a change put in its middle), moved within it:
     * where half the stretch leaves the tolerance room to tell the runs
     * beside it they are compared; where not, they are paired without
     * being compared, and the stretch is counted */
    const Times t = x1_recording(300, 9);
    const Signal a = sampled(t, 8000);
    const size_t k = 2 * 500 + 1; /* the fall of a 250 us pulse of the lead-in */
    struct Case {
        double stretch, moved; /* seconds */
        bool compared;
    };
    const Case cases[] = {
        {20e-6, 10e-6, true},
        {30e-6, -15e-6, true},
        {150e-6, 60e-6, false},
        {150e-6, -60e-6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stretch * 1e6) + " us, moved " + std::to_string(c.moved * 1e6));
        Times m = played(t, {1.01});
        const double mid = m[k];
        m[k] += c.moved;
        const Signal b = sampled(m, 44100);
        TapeCompareOptions opt;
        opt.ref_as_written = true;
        opt.loose_bridged = true;
        opt.gaps_other.push_back(gap_of(mid - c.stretch / 2, mid + c.stretch / 2, b.rate, GAP_BRIDGED));
        const TapeComparison r = compare_through_tape(a, b, opt);
        EXPECT_TRUE(r.match);
        EXPECT_EQ(r.loose_left_out, c.compared ? 0u : 1u);
    }
}

TEST(TapeCompare, MemoryBoundedByAWindow)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
#endif
#endif
    /* 8 MB of alternating samples: 67 million level changes, 512 MB as
     * whole signals; compared from the file, and the file against the
     * same samples held as a capture, within 192 MB of address space */
    const testkit::TempDir d;
    const std::string name = d.file("dense.tap");
    const size_t bytes = size_t(8) << 20;
    std::vector<uint8_t> bits(bytes, 0x55);
    testkit::write_file(name, testkit::x1emu_bytes(8000, bits));
    ASSERT_EQ(testkit::read_bytes(name).size(), 4 + bytes);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl = {rlim_t(192) << 20, rlim_t(192) << 20};
        setrlimit(RLIMIT_AS, &rl);
        ImageChanges ca, cb;
        TapImage A, B;
        std::string err;
        if (!ca.open(name, A, err) || !cb.open(name, B, err))
            _exit(10);
        TapeComparison r;
        if (compare_through_tape_stream(TapeInput{&ca, A.sig.rate, A.sig.samples},
                                        TapeInput{&cb, B.sig.rate, B.sig.samples}, TapeCompareOptions(), r,
                                        err) != TAPE_COMPARE_DONE)
            _exit(11);
        if (!r.match || r.matched != bytes * 8 - 1)
            _exit(12);
        if (compare_image_with_bits(name.c_str(), bits.data(), bytes, bytes * 8, 8000, r) !=
            TAPE_COMPARE_DONE)
            _exit(13);
        _exit(r.match ? 0 : 14);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TapeCompare, EmptySignals)
{
    Signal blank;
    blank.samples = 8000;
    EXPECT_TRUE(compare_through_tape(blank, blank).match);
    const Signal a = sampled(x1_recording(10, 1), 8000);
    TapeComparison r = compare_through_tape(blank, a);
    EXPECT_FALSE(r.match);
    ASSERT_EQ(r.first.size(), 1u);
    EXPECT_EQ(r.first[0].kind, TAPE_DIFF_EXTRA);
}

} // namespace

TEST(TapeCompare, APulseMissingJustBehindAStretchLeftOutIsADifference)
{
    /* the other capture lost a stretch (left out), and a few runs behind
     * it a pulse is missing: the first change seen behind the stretch
     * does not confirm, a later one does, and the changes passed over on
     * the way were taken in as part of the stretch, a false match */
    struct Row {
        const char *why;
        uint32_t rate;
        uint64_t behind; /* samples behind the stretch's end where the pulse goes; 0: none goes */
        bool match;
    } rows[] = {
        {"48000 Hz, 190 samples behind", 48000, 190, false},
        {"44100 Hz, 50 samples behind", 44100, 50, false},
        {"8000 Hz, 20 samples behind", 8000, 20, false},
        {"48000 Hz, nothing missing", 48000, 0, true},
    };
    for (const Row &r : rows) {
        /* runs of 250 us to 1 ms from 50 ms on, 0.6 s */
        Signal clean;
        clean.rate = r.rate;
        clean.samples = uint64_t(0.6 * r.rate);
        unsigned seed = 3;
        for (uint64_t at = uint64_t(0.05 * r.rate); at < clean.samples;) {
            clean.edges.push_back(at);
            seed = seed * 1103515245u + 12345u;
            at += std::max<uint64_t>(1, uint64_t(250e-6 * (1 + (seed >> 16) % 4) * r.rate + 0.5));
        }
        if (clean.edges.back() >= clean.samples)
            clean.edges.pop_back();
        /* the stretch: 30 samples from 0.2 s, its changes gone */
        const uint64_t s = uint64_t(0.2 * r.rate), h = s + 30;
        std::vector<uint64_t> bad;
        for (uint64_t e : clean.edges)
            if (e < s || e >= h)
                bad.push_back(e);
        if ((clean.edges.size() - bad.size()) % 2)
            bad.push_back(h);
        std::sort(bad.begin(), bad.end());
        if (r.behind) {
            /* the first HIGH pulse (a rise at an even index) that far behind */
            size_t k = size_t(std::lower_bound(bad.begin(), bad.end(), h + r.behind) - bad.begin());
            if (k % 2)
                k++;
            bad.erase(bad.begin() + std::ptrdiff_t(k), bad.begin() + std::ptrdiff_t(k + 2));
        }
        Signal other = clean;
        other.edges = bad;
        TapeCompareOptions opt;
        opt.gaps_other.push_back(Gap{s, h + 1 - s, GAP_LOST});
        const TapeComparison c = compare_through_tape(clean, other, opt);
        EXPECT_EQ(c.match, r.match) << r.why;
    }
}

/* Captured as captured_by_runs does, but held up over [h0, h1) seconds:
 * the changes inside are missed, the samples across the hold-up counted
 * in true time, as the loop counts a hold-up's deadlines, not run by run;
 * the stretch lost runs to the first change seen behind it. */
Signal captured_held(const Times &t, uint32_t rate, double h0, double h1, Gap &lost)
{
    Signal s;
    s.rate = rate;
    uint64_t at = uint64_t(std::ceil(t.front() * rate));
    double last = t.front();
    bool missed = false, odd = false;
    uint64_t hold_at = 0;
    for (size_t k = 0; k < t.size(); k++) {
        if (t[k] >= h0 && t[k] < h1) {
            if (!missed)
                hold_at = at + uint64_t(std::llround((h0 - last) * rate));
            missed = true;
            odd = !odd;
            continue;
        }
        if (k > 0 && missed) {
            at += uint64_t(std::llround((t[k] - last) * rate));
            if (odd)
                s.edges.push_back(hold_at);
            lost = Gap{hold_at, at - hold_at, GAP_LOST};
            missed = false;
        } else if (k > 0) {
            at += std::max<uint64_t>(1, uint64_t(std::llround((t[k] - last) * rate)));
        }
        s.edges.push_back(at);
        last = t[k];
    }
    s.samples = at + uint64_t(2.0 * rate);
    return s;
}

TEST(TapeCompare, ALongHoldUpInALeadInToneLeavesNoDifference)
{
    /* two captures of one tape, one of them held up for milliseconds in
     * the lead-in tone: behind the stretch its time line is off the
     * other's by the rounding of every run hidden in it, up to half a
     * period a run, several cycles of the tone, and one change near the
     * time followed is a wrong cycle. The tone's end tells the cycles
     * apart; the stretch is left out and nothing else differs, at the
     * first change of the tape least of all */
    struct Row {
        uint32_t rate;
        double at, hold, speed;
    } rows[] = {
        {22050, 1.0124, 24.9e-3, 1.0},
        {22050, 1.05, 12e-3, 1.0},
        {22050, 1.03, 40e-3, 0.98},
        {44100, 1.03, 25e-3, 1.0},
        {48000, 1.04, 30e-3, 1.02},
        {8000, 1.05, 25e-3, 1.0},
        /* most of the tone: the time lines may part by more of it than
         * the candidates walked from the stretch's start reach */
        {8000, 1.02, 150e-3, 1.0},
        {8000, 1.0, 150e-3, 1.03},
        {22050, 1.02, 150e-3, 1.0},
        {44100, 1.04, 150e-3, 0.98},
        /* over the tone's first cycles, from the blank before it: the
         * first change seen lies hundreds of the other's in */
        {44100, 0.95, 150e-3, 0.96},
        {48000, 0.9, 180e-3, 1.0},
        {22050, 0.97, 100e-3, 1.02},
    };
    const Times t = x1_recording(300, 21);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.hold * 1e3) + " ms at " +
                     std::to_string(r.at) + " s");
        const Times p = played(t, {r.speed, 0.0, 0.0, 0.0, 5});
        const Signal clean = captured_by_runs(p, r.rate);
        TapeCompareOptions opt;
        opt.gaps_other.resize(1);
        const Signal held = captured_held(p, r.rate, r.at, r.at + r.hold, opt.gaps_other[0]);
        const TapeComparison c = compare_through_tape(clean, held, opt);
        EXPECT_TRUE(c.match) << (c.first.empty() ? -1 : int(c.first[0].kind)) << " at "
                             << (c.first.empty() ? 0 : c.first[0].ref_ns) << " ns";
        EXPECT_EQ(c.differences, 0u);
        /* one before the first pair is passed over, not crossed */
        EXPECT_EQ(c.skipped_stretches, r.at < 1.0 ? 0u : 1u);
    }
}

namespace
{

/* A capture of `clean` held up for a tick: `every` seconds, `lost`
 * samples missed, the first `offset` seconds in. A change the line made
 * while the loop was away shows on the stretch's first sample (the
 * missed samples take the level seen behind it); two there are none. */
Signal ticked(const Signal &clean, double every, uint64_t lost, double offset, std::vector<Gap> &gaps)
{
    Signal s = clean;
    s.edges.clear();
    gaps.clear();
    for (double t = offset; t * clean.rate < double(clean.samples); t += every) {
        const uint64_t at = uint64_t(t * clean.rate);
        gaps.push_back(Gap{at, lost, GAP_LOST});
    }
    size_t g = 0;
    for (size_t k = 0; k < clean.edges.size();) {
        const uint64_t e = clean.edges[k];
        while (g < gaps.size() && gaps[g].start + gaps[g].length <= e)
            g++;
        if (g < gaps.size() && e >= gaps[g].start) {
            size_t n = 0;
            while (k < clean.edges.size() && clean.edges[k] < gaps[g].start + gaps[g].length) {
                n++;
                k++;
            }
            if (n % 2)
                s.edges.push_back(gaps[g].start);
            continue;
        }
        s.edges.push_back(e);
        k++;
    }
    return s;
}

} // namespace

TEST(TapeCompare, ADifferenceBetweenTicksIsADifference)
{
    /* A guest's timer tick holds the capture up every few milliseconds
     * for a sample or two. A 0 bit and a 1 bit swapped (the same length
     * together, the runs around them alike) a millisecond or two from a
     * tick's stretch lie in clean tape: a difference, wherever the next
     * stretch is. A copy without the swap is a match. */
    struct Row {
        uint32_t rate;
        double every, from_tick; /* seconds; from_tick < 0: no swap */
        bool ref_ticked;         /* the reference a capture with ticks of its own, elsewhere */
    } rows[] = {
        {48000, 0.004, 0.0010, false}, {48000, 0.004, 0.0015, false}, {48000, 0.004, 0.0020, false},
        {48000, 0.004, -1, false},     {44100, 0.004, 0.0012, false}, {22050, 0.004, 0.0012, false},
        {96000, 0.002, 0.0008, false}, {44100, 0.004, -1, false},     {48000, 0.004, 0.0015, true},
        {22050, 0.004, 0.0012, true},  {48000, 0.004, -1, true},      {22050, 0.004, -1, true},
    };
    for (const Row &r : rows) {
        Times t = x1_recording(300, 7);
        const Signal clean = sampled(t, r.rate);
        std::vector<Gap> gaps;
        const double offset = 1.2037;
        const Signal tape = ticked(clean, r.every, 2, offset, gaps);
        Signal bad = clean;
        if (r.from_tick >= 0) {
            /* the first 0 bit followed by a 1 bit behind that point (a
             * rise at an even index, the data's bits after the tone) */
            size_t k = 0;
            for (int n = 20; !k && n < 200; n++) {
                const double at = offset + n * r.every + r.from_tick;
                size_t q = size_t(std::lower_bound(t.begin(), t.end(), at) - t.begin());
                q += q % 2;
                while (q + 4 < t.size() && !(t[q + 1] - t[q] < 400e-6 && t[q + 3] - t[q + 2] > 400e-6))
                    q += 2;
                /* the changes moved, and those around them, two samples
                 * clear of every stretch */
                bool clear = q + 5 < t.size();
                for (const Gap &g : gaps)
                    for (size_t m = q > 0 ? q - 1 : 0; clear && m <= q + 4; m++) {
                        const double x = t[m] * r.rate;
                        clear = x + 2 < double(g.start) || x > double(g.start + g.length) + 2;
                    }
                k = clear ? q : 0;
            }
            ASSERT_GT(k, 0u);
            /* 250 250 500 500 -> 500 500 250 250 */
            t[k + 1] = t[k] + 500e-6;
            t[k + 2] = t[k] + 1000e-6;
            t[k + 3] = t[k] + 1250e-6;
            bad = sampled(t, r.rate);
        }
        std::vector<Gap> g2;
        const Signal other = ticked(bad, r.every, 2, offset, g2);
        TapeCompareOptions opt;
        opt.gaps_other = gaps;
        /* the reference's ticks 1.3 ms after the other's */
        const Signal ref = r.ref_ticked ? ticked(clean, r.every, 1, offset + 0.0013, opt.gaps_ref) : clean;
        const TapeComparison c = compare_through_tape(ref, other, opt);
        const bool edited = r.from_tick >= 0;
        EXPECT_EQ(c.match, !edited) << r.rate << " Hz, " << r.from_tick * 1e3 << " ms from a tick"
                                    << (r.ref_ticked ? ", both ticked" : "");
        (void)tape;
    }
}
