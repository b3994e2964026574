#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>

#include "merge.h"
#include "compare_tape.h"
#include "streamed_merge.h"
#include "tapfile.h"
#include "temp_dir.h"

namespace
{

/* A recorded tape as level change times in seconds (LOW before the
 * first): blank lead, a tone, then data bits as long (1) and short (0)
 * cycles, then blank tape. The same seed is the same tape. */
std::vector<double> tape(unsigned seed, double lead = 0.3, double tone_run = 0.0005)
{
    std::vector<double> t;
    double x = lead;
    for (int c = 0; c < 300; c++) {
        t.push_back(x);
        t.push_back(x + tone_run);
        x += 2 * tone_run;
    }
    std::mt19937 rng(seed);
    for (int b = 0; b < 2500; b++) {
        double half = rng() & 1 ? 0.0005 : 0.00025;
        t.push_back(x);
        t.push_back(x + half);
        x += 2 * half;
    }
    return t;
}

/* How one capture saw the tape. */
struct Take {
    uint32_t rate = 8000;
    double speed = 1.0;  /* the recorder played this much fast */
    double start = 0.0;  /* tape position where the capture began, seconds */
    double length = 3.0; /* capture length, seconds */
};

Signal capture(const std::vector<double> &tp, const Take &tk)
{
    Signal s;
    s.rate = tk.rate;
    s.samples = uint64_t(tk.length * tk.rate);
    s.first_high = false;
    bool high = false;
    for (double t : tp) {
        const double c = (t - tk.start) / tk.speed;
        high = !high;
        if (c < 0) {
            s.first_high = high;
            continue;
        }
        uint64_t n = uint64_t(std::llround(c * tk.rate));
        if (n == 0) {
            s.first_high = high;
            continue;
        }
        if (n >= s.samples)
            break;
        if (!s.edges.empty() && s.edges.back() == n)
            s.edges.pop_back();
        else
            s.edges.push_back(n);
    }
    return s;
}

/* The capture held up at capture times `at` (ascending) for `secs` each:
 * the changes under a hold-up missed, the level seen after it placed at
 * its end, and the stretch up to the first change seen on time listed as
 * lost. */
void lose(MergeInput &in, const std::vector<double> &at, double secs)
{
    Signal &s = in.signal;
    std::vector<std::pair<uint64_t, uint64_t>> held;
    for (double t : at)
        held.push_back({uint64_t(t * s.rate), uint64_t((t + secs) * s.rate)});
    std::vector<uint64_t> pos;
    size_t h = 0, dropped = 0;
    for (uint64_t e : s.edges) {
        while (h < held.size() && e > held[h].second) {
            if (dropped % 2)
                pos.push_back(held[h].second + 1);
            dropped = 0;
            h++;
        }
        if (h < held.size() && e >= held[h].first)
            dropped++;
        else
            pos.push_back(e);
    }
    if (h < held.size() && dropped % 2)
        pos.push_back(held[h].second + 1);
    std::sort(pos.begin(), pos.end());
    signal_settle(s, std::move(pos));
    in.map.rate = s.rate;
    for (const auto &g : held) {
        auto it = std::upper_bound(s.edges.begin(), s.edges.end(), g.second + 1);
        const uint64_t end = it == s.edges.end() ? s.samples : *it;
        in.map.gaps.push_back(Gap{g.first, end - g.first, GAP_LOST});
    }
    std::sort(in.map.gaps.begin(), in.map.gaps.end(),
              [](const Gap &x, const Gap &y) { return x.start < y.start; });
}

void lose(MergeInput &in, double at, double secs)
{
    lose(in, std::vector<double>{at}, secs);
}

/* The capture held up as the tool's loop is: for each hold-up (capture
 * time, seconds; ascending, apart) the changes under it are missed and
 * the samples it covers take the level seen after it, so where that
 * level is not the one before, the image changes at the hold-up's first
 * sample, a change the tape never had there. The map's lost stretch runs
 * from that sample to the first change seen behind the hold-up. */
void hold_up(MergeInput &in, const std::vector<std::pair<double, double>> &at)
{
    Signal &s = in.signal;
    std::vector<std::pair<uint64_t, uint64_t>> held; /* [first, last] missed sample */
    for (const auto &h : at)
        held.push_back({uint64_t(h.first * s.rate), uint64_t((h.first + h.second) * s.rate)});
    std::vector<uint64_t> pos;
    size_t h = 0, dropped = 0;
    for (uint64_t e : s.edges) {
        while (h < held.size() && e > held[h].second) {
            if (dropped % 2)
                pos.push_back(held[h].first);
            dropped = 0;
            h++;
        }
        if (h < held.size() && e >= held[h].first)
            dropped++;
        else
            pos.push_back(e);
    }
    if (h < held.size() && dropped % 2)
        pos.push_back(held[h].first);
    std::sort(pos.begin(), pos.end());
    signal_settle(s, std::move(pos));
    in.map.rate = s.rate;
    for (const auto &g : held) {
        auto it = std::upper_bound(s.edges.begin(), s.edges.end(), g.second);
        const uint64_t end = it == s.edges.end() ? s.samples : *it;
        if (!in.map.gaps.empty() && in.map.gaps.back().start + in.map.gaps.back().length > g.first)
            in.map.gaps.back().length = end - in.map.gaps.back().start;
        else
            in.map.gaps.push_back(Gap{g.first, end - g.first, GAP_LOST});
    }
}

/* A pulse of `secs` put in at capture time `at` (a dropout's spike). */
void spike(MergeInput &in, double at, double secs)
{
    Signal &s = in.signal;
    uint64_t a = uint64_t(at * s.rate), b = a + std::max<uint64_t>(1, uint64_t(secs * s.rate));
    std::vector<uint64_t> pos = s.edges;
    pos.push_back(a);
    pos.push_back(b);
    std::sort(pos.begin(), pos.end());
    signal_settle(s, std::move(pos));
}

/* The merge and its report in words, as x1tap gives them; and the same
 * through images read a few hundred changes at a time, as x1tap reads its
 * inputs. */
MergeStatus merge(const std::vector<MergeInput> &in, MergeResult &out)
{
    const MergeStatus st = signal_merge(in, out);
    merge_report(in, out);
    testkit::TempDir dir;
    EXPECT_EQ(streamed_difference(merge_streamed(in, dir.path(), 512, 2048), st, out), "");
    return st;
}

MergeInput input(const char *name, const Signal &s)
{
    MergeInput in;
    in.name = name;
    in.signal = s;
    return in;
}

/* The merge is the clean capture: the same level changes, each within
 * `slack` samples, and the comparison through a tape agrees (not where
 * runs were filled from a coarser capture: they are only as exact as its
 * sample period). */
void expect_like(const Signal &got, const Signal &want, uint64_t slack, const char *why, bool tolerant = true)
{
    ASSERT_EQ(got.rate, want.rate) << why;
    EXPECT_EQ(got.samples, want.samples) << why;
    EXPECT_EQ(got.first_high, want.first_high) << why;
    ASSERT_EQ(got.edges.size(), want.edges.size()) << why;
    uint64_t worst = 0;
    for (size_t k = 0; k < got.edges.size(); k++) {
        uint64_t d =
            got.edges[k] > want.edges[k] ? got.edges[k] - want.edges[k] : want.edges[k] - got.edges[k];
        worst = std::max(worst, d);
    }
    EXPECT_LE(worst, slack) << why;
    if (tolerant) {
        EXPECT_TRUE(compare_through_tape(want, got).match) << why;
    }
}

} // namespace

TEST(Merge, LostStretchesFilledFromTheOtherCapture)
{
    /* the place of a lost stretch in the first capture's data; how the
     * second capture saw the tape */
    struct Row {
        const char *why;
        Take first, second;
        double loss;    /* seconds lost in the first */
        uint64_t slack; /* samples of the first */
    } rows[] = {
        {"same recorder, same start", {}, {}, 0.005, 1},
        {"second started 0.2 s later on the tape", {}, {8000, 1.0, 0.2, 3.0}, 0.005, 1},
        {"second started inside the tone", {}, {8000, 1.0, 0.42, 3.0}, 0.005, 1},
        {"first started later than the second", {8000, 1.0, 0.25, 3.0}, {}, 0.005, 1},
        {"second played 2 % fast", {}, {8000, 1.02, 0.0, 3.0}, 0.005, 1},
        {"second played 2 % slow, later start", {}, {8000, 0.98, 0.1, 3.0}, 0.005, 1},
        {"second at 44100 Hz", {}, {44100, 1.0, 0.0, 3.0}, 0.005, 1},
        /* 2 % of 40 ms is 35 samples: the fill must be scaled */
        {"first at 44100 Hz, second at 8000 Hz and 2 % fast, long loss",
         {44100, 1.0, 0.0, 3.0},
         {8000, 1.02, 0.0, 3.0},
         0.040,
         6},
    };
    const std::vector<double> tp = tape(1);
    for (const Row &r : rows) {
        const Signal clean = capture(tp, r.first);
        MergeInput a = input("a.tap", clean), b = input("b.tap", capture(tp, r.second));
        lose(a, 0.9, r.loss);
        lose(b, 1.5, 0.004);
        MergeResult out;
        ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << r.why << ": " << out.trouble << gapmap_text(out.map)
                                                   << (out.lines.empty() ? "" : out.lines[0]);
        EXPECT_TRUE(out.map.gaps.empty()) << r.why;
        EXPECT_EQ(out.left, 0u) << r.why;
        ASSERT_FALSE(out.lines.empty()) << r.why;
        EXPECT_EQ(out.lines[0], "a.tap: 1 lost, filled from b.tap; 0 left") << r.why;
        expect_like(out.signal, clean, r.slack, r.why, r.second.rate >= r.first.rate);
    }
}

TEST(Merge, ManyLostStretchesEachFilledFromWhereTheOtherIsClean)
{
    /* every 40 ms a hold-up in one capture or the other, the second at
     * another speed and start, so that each fill is aligned afresh */
    const std::vector<double> tp = tape(3);
    const Take tb{8000, 1.02, 0.07, 3.0};
    const Signal clean = capture(tp, {});
    MergeInput a = input("a.tap", clean), b = input("b.tap", capture(tp, tb));
    int n = 0;
    for (double t = 0.65; t < 2.4; t += 0.04, n++) {
        if (n % 2 == 0)
            lose(a, t, 0.002 + 0.0003 * (n % 7));
        else
            lose(b, (t - tb.start) / tb.speed, 0.003);
    }
    MergeResult out;
    ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << out.trouble << gapmap_text(out.map);
    EXPECT_EQ(out.lines[0],
              "a.tap: " + std::to_string(a.map.gaps.size()) + " lost, filled from b.tap; 0 left");
    expect_like(out.signal, clean, 1, "many");
}

TEST(Merge, WowAndSpeedEveryStretchFilled)
{
    /* two minutes of pulses 2 to 9 samples wide; the second capture 2 %
     * fast with 1 % of wow; a stretch lost every half second in each,
     * a quarter of a second apart: the pairing must pick up behind every
     * one at the change the map ends on */
    std::mt19937 rng(5);
    std::vector<double> tp;
    for (double t = 0.2; t < 120; t += double(2 + rng() % 8) / 8000)
        tp.push_back(t);
    const double w = 2 * M_PI * 0.5;
    std::vector<double> played;
    for (double t : tp)
        played.push_back(t + 0.01 / w * std::sin(w * t));
    const Signal clean = capture(tp, {8000, 1.0, 0.0, 121});
    MergeInput a = input("a.tap", clean), b = input("b.tap", capture(played, {8000, 1.02, 0.0, 121}));
    std::vector<double> at_a, at_b;
    for (double t = 0.5; t < 119; t += 0.5) {
        at_a.push_back(t);
        at_b.push_back((t + 0.25) / 1.02);
    }
    lose(a, at_a, 0.005);
    lose(b, at_b, 0.005);
    MergeResult out;
    ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << out.trouble << gapmap_text(out.map);
    expect_like(out.signal, clean, 1, "wow", false);
}

TEST(Merge, PickedUpAtTheRightCycleOfAToneBehindALongSilence)
{
    /* two programs 4 s apart; the first capture lost from the silence
     * into the second program's tone. Over 4 s the speed followed is off
     * by more than a cycle of the tone, so the nearest cycle is not the
     * one: the one the runs behind agree with is */
    std::vector<double> tp = tape(1, 0.3), second = tape(2, 0.0);
    const double gap = tp.back() + 4.0;
    for (double t : second)
        tp.push_back(gap + t);
    const Take tb{8000, 1.02, 0.0, 9.0};
    const Signal clean = capture(tp, {8000, 1.0, 0.0, 9.0});
    MergeInput a = input("a.tap", clean), b = input("b.tap", capture(tp, tb));
    lose(a, gap - 1.0, 1.05);
    MergeResult out;
    ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << out.trouble << gapmap_text(out.map);
    expect_like(out.signal, clean, 1, "tone behind silence");
}

TEST(Merge, AToneIsNotPairedACycleOff)
{
    /* the second lost half a millisecond inside the tone: the partner of
     * the first's change behind it is damaged, and the change a cycle
     * away agrees with every run of the tone; the first's loss before
     * the tone is then filled a cycle off unless the pairing keeps to
     * where the speed puts it */
    const std::vector<double> tp = tape(1, 0.3, 0.00025); /* a cycle of 4 samples */
    const Signal clean = capture(tp, {});
    for (double at : {0.4001, 0.4002, 0.4003, 0.4004}) {
        MergeInput a = input("a.tap", clean), b = input("b.tap", clean);
        lose(a, 0.05, 0.2);
        lose(b, at, 0.0005);
        MergeResult out;
        ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << at << ": " << out.trouble << gapmap_text(out.map);
        expect_like(out.signal, clean, 1, "tone");
    }
}

TEST(Merge, StretchLostInEveryCaptureIsLeftInTheMap)
{
    const std::vector<double> tp = tape(1);
    MergeInput a = input("a.tap", capture(tp, {})), b = input("b.tap", capture(tp, {8000, 1.01, 0.05, 3.0}));
    lose(a, 0.9, 0.005);
    lose(a, 1.6, 0.003);
    lose(b, (0.9 - 0.05) / 1.01, 0.005);
    MergeResult out;
    ASSERT_EQ(merge({a, b}, out), MERGE_LEFT) << out.trouble;
    EXPECT_EQ(out.left, 1u);
    EXPECT_EQ(out.map.rate, 8000u);
    ASSERT_EQ(out.map.gaps.size(), 1u);
    EXPECT_EQ(out.map.gaps[0].start, a.map.gaps[0].start);
    EXPECT_EQ(out.map.gaps[0].length, a.map.gaps[0].length);
    EXPECT_EQ(out.map.gaps[0].cls, GAP_LOST);
    EXPECT_EQ(out.lines[0], "a.tap: 2 lost, filled from b.tap; 1 left");
    /* what is left is the first capture as it was */
    const Gap &g = out.map.gaps[0];
    auto in_gap = [&](const Signal &s) {
        std::vector<uint64_t> v;
        for (uint64_t e : s.edges)
            if (e >= g.start && e < g.start + g.length)
                v.push_back(e);
        return v;
    };
    EXPECT_EQ(in_gap(out.signal), in_gap(a.signal));
}

TEST(Merge, CapturesOfAnotherTapeAreTrouble)
{
    const std::vector<double> tp = tape(1);
    struct Row {
        const char *why;
        Signal other;
    } rows[] = {
        {"other data", capture(tape(2), {})},
        {"a pulse more outside the gaps",
         [&] {
             MergeInput x = input("b", capture(tp, {}));
             spike(x, 1.3, 0.0003);
             return x.signal;
         }()},
        {"nothing recorded", Signal()},
    };
    for (const Row &r : rows) {
        MergeInput a = input("a.tap", capture(tp, {})), b = input("b.tap", r.other);
        lose(a, 0.9, 0.005);
        MergeResult out;
        EXPECT_EQ(merge({a, b}, out), MERGE_TROUBLE) << r.why;
        EXPECT_NE(out.trouble.find("b.tap is not the same tape as a.tap"), std::string::npos)
            << r.why << ": " << out.trouble;
    }
}

TEST(Merge, ThreeCapturesTakeTheMajority)
{
    const std::vector<double> tp = tape(1);
    const Signal clean = capture(tp, {});
    struct Row {
        const char *why;
        bool a_lost; /* the first lost the stretch */
        int spiked;  /* which capture has a pulse more there (-1 none) */
        MergeStatus status;
        GapClass cls;    /* of the one row left */
        bool like_clean; /* the result is the clean capture */
    } rows[] = {
        {"first lost, the others agree", true, -1, MERGE_CLEAN, GAP_LOST, true},
        {"first lost, the others disagree: the earlier wins", true, 2, MERGE_LEFT, GAP_DISPUTED, true},
        {"third disagrees with the first two", false, 2, MERGE_LEFT, GAP_DISPUTED, true},
        {"second disagrees with the first and third", false, 1, MERGE_LEFT, GAP_DISPUTED, true},
        {"first disagrees with the other two", false, 0, MERGE_LEFT, GAP_DISPUTED, true},
    };
    for (const Row &r : rows) {
        MergeInput in[3] = {input("a.tap", clean), input("b.tap", capture(tp, {8000, 1.015, 0.0, 3.0})),
                            input("c.tap", capture(tp, {8000, 0.99, 0.1, 3.0}))};
        if (r.a_lost)
            lose(in[0], 0.9, 0.005);
        if (r.spiked >= 0) {
            const Take tk[3] = {{}, {8000, 1.015, 0.0, 3.0}, {8000, 0.99, 0.1, 3.0}};
            spike(in[r.spiked], (0.9 + 0.0025 - tk[r.spiked].start) / tk[r.spiked].speed, 0.0003);
        }
        MergeResult out;
        ASSERT_EQ(merge({in[0], in[1], in[2]}, out), r.status)
            << r.why << ": " << out.trouble << gapmap_text(out.map)
            << (out.lines.empty() ? "" : out.lines[0]);
        if (r.status == MERGE_LEFT) {
            ASSERT_EQ(out.map.gaps.size(), 1u) << r.why;
            EXPECT_EQ(out.map.gaps[0].cls, r.cls) << r.why;
            /* the disputed stretch is where the pulse was put */
            const uint64_t at = uint64_t((0.9 + 0.0025) * 8000);
            EXPECT_LE(out.map.gaps[0].start, at + 2) << r.why; /* the pulse is there to a sample or two */
            EXPECT_GE(out.map.gaps[0].start + out.map.gaps[0].length + 2, at) << r.why;
            EXPECT_EQ(out.left, 1u) << r.why;
        } else {
            EXPECT_TRUE(out.map.gaps.empty()) << r.why;
        }
        if (r.like_clean)
            expect_like(out.signal, clean, 1, r.why);
    }
}

TEST(Merge, WhatCannotBeMerged)
{
    const std::vector<double> tp = tape(1);
    MergeInput a = input("a.tap", capture(tp, {})), b = input("b.tap", capture(tp, {}));
    MergeResult out;
    EXPECT_EQ(merge({}, out), MERGE_TROUBLE);

    /* a map that belongs to an image at another rate */
    MergeInput m = b;
    m.map.rate = 44100;
    m.map.gaps.push_back(Gap{100, 10, GAP_LOST});
    EXPECT_EQ(merge({a, m}, out), MERGE_TROUBLE);
    EXPECT_NE(out.trouble.find("44100"), std::string::npos) << out.trouble;

    /* lost with no level change of the first around it at all */
    MergeInput empty = input("a.tap", Signal());
    empty.map.rate = 8000;
    empty.map.gaps.push_back(Gap{0, 1200, GAP_LOST});
    ASSERT_EQ(merge({empty, b}, out), MERGE_LEFT) << out.trouble;
    ASSERT_EQ(out.map.gaps.size(), 1u);
    EXPECT_EQ(out.lines[0], "a.tap: 1 lost, none filled; 1 left");
}

TEST(Merge, StretchesLostAtTheStartOrEndAreFilledFromOneSide)
{
    /* no change of the first before (after) the stretch: the other's runs
     * are placed from the change after (before) it at the speed found */
    const std::vector<double> tp = tape(1);
    struct Row {
        const char *why;
        double at, secs; /* lost in the first */
        Take second;
        MergeStatus status;
    } rows[] = {
        {"from the start into the tone", 0.0, 0.35, {8000, 1.01, 0.0, 3.0}, MERGE_CLEAN},
        {"from the start, the second began later", 0.0, 0.35, {8000, 1.0, 0.2, 3.0}, MERGE_LEFT},
        {"from the data to the end", 2.3, 1.0, {8000, 0.99, 0.0, 3.1}, MERGE_CLEAN},
        {"to the end, the second ended before", 2.3, 1.0, {8000, 1.0, 0.0, 2.4}, MERGE_LEFT},
    };
    for (const Row &r : rows) {
        const Signal clean = capture(tp, {});
        MergeInput a = input("a.tap", clean), b = input("b.tap", capture(tp, r.second));
        lose(a, r.at, r.secs);
        ASSERT_EQ(a.map.gaps.size(), 1u);
        MergeResult out;
        ASSERT_EQ(merge({a, b}, out), r.status) << r.why << ": " << out.trouble;
        if (r.status == MERGE_CLEAN) {
            EXPECT_TRUE(out.map.gaps.empty()) << r.why;
            expect_like(out.signal, clean, 1, r.why);
        } else {
            ASSERT_EQ(out.map.gaps.size(), 1u) << r.why;
            EXPECT_EQ(out.map.gaps[0].start, a.map.gaps[0].start) << r.why;
            EXPECT_EQ(out.signal.edges, a.signal.edges) << r.why;
        }
    }
}

TEST(Merge, BridgedGapsOfTheFirstAreTakenFromACleanCapture)
{
    /* a bridged hold-up's change was placed in its middle, up to half of
     * it off: where the other capture has the stretch clean its runs are
     * taken and the row goes; where it lost it too, the first's stand and
     * the row stays */
    const std::vector<double> tp = tape(1);
    const Signal clean = capture(tp, {});
    const size_t k =
        size_t(std::lower_bound(clean.edges.begin(), clean.edges.end(), 8000) - clean.edges.begin());
    const uint64_t at = clean.edges[k];
    for (bool other_lost : {false, true}) {
        MergeInput a = input("a.tap", clean), b = input("b.tap", clean);
        /* the change moved a sample late, as a bridged hold-up of three
         * samples around it may put it */
        a.signal.edges[k] = at + 1;
        lose(a, 0.9, 0.005);
        a.map.gaps.insert(a.map.gaps.begin(), Gap{at - 1, 3, GAP_BRIDGED});
        if (other_lost)
            lose(b, double(at - 2) / 8000, 0.001);
        MergeResult out;
        ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << other_lost << ": " << out.trouble;
        EXPECT_EQ(out.left, 0u);
        if (other_lost) {
            ASSERT_EQ(out.map.gaps.size(), 1u) << gapmap_text(out.map);
            EXPECT_EQ(out.map.gaps[0].cls, GAP_BRIDGED);
            EXPECT_TRUE(std::binary_search(out.signal.edges.begin(), out.signal.edges.end(), at + 1));
        } else {
            EXPECT_TRUE(out.map.gaps.empty()) << gapmap_text(out.map);
            EXPECT_EQ(out.signal.edges, clean.edges);
        }
    }
}

TEST(Merge, DenseHoldUpsOfTheLoopInEveryCapture)
{
    /* runs of 2, 4 or 6 samples at 8000 Hz for 20 s, each capture held
     * up 0.3 to 3 ms every few tens of milliseconds, as a loaded machine
     * does: about half the hold-ups end on the other level, and the image
     * then changes at the hold-up's first sample. That change and the run
     * before it are the loss's, not a difference between the captures:
     * counted as differences, hundreds of them call the captures
     * different tapes. The hold-ups of the captures take turns in slots
     * of 25 or 50 ms, so that every loss is clean in another capture */
    std::mt19937 rng(7);
    std::vector<double> tp;
    for (double t = 0.2; t < 20.2; t += double(2 + 2 * (rng() % 3)) / 8000)
        tp.push_back(t);
    const Take takes[3] = {{8000, 1.0, 0.0, 21}, {8000, 1.01, 0.03, 21}, {8000, 0.995, 0.011, 21}};
    struct Row {
        const char *why;
        size_t inputs;
        double slot;         /* seconds: one hold-up in each, the captures in turn */
        unsigned other_tape; /* the last input is of another tape (its seed), 0: the same */
        MergeStatus status;
    } rows[] = {
        {"two captures, each held up 10 times a second", 2, 0.05, 0, MERGE_CLEAN},
        {"two captures, each held up 20 times a second", 2, 0.025, 0, MERGE_CLEAN},
        {"three captures, each held up 13 times a second", 3, 0.025, 0, MERGE_CLEAN},
        {"the second of other data, held up alike: still another tape", 2, 0.05, 8, MERGE_TROUBLE},
        {"the third of other data, held up alike: still another tape", 3, 0.025, 8, MERGE_TROUBLE},
    };
    for (const Row &r : rows) {
        std::vector<MergeInput> in;
        const char *names[3] = {"a.tap", "b.tap", "c.tap"};
        const Signal clean = capture(tp, takes[0]);
        std::mt19937 at(11);
        std::vector<std::vector<std::pair<double, double>>> holds(r.inputs);
        for (int slot = 0; 0.4 + r.slot * slot < 20.15; slot++) {
            const double t = 0.4 + r.slot * slot + 0.002 + (r.slot - 0.007) * double(at() % 1000) / 1000;
            const double secs = 0.0003 + 0.0027 * double(at() % 1000) / 1000;
            const size_t k = size_t(slot) % r.inputs;
            holds[k].push_back({(t - takes[k].start) / takes[k].speed, secs});
        }
        for (size_t k = 0; k < r.inputs; k++) {
            std::vector<double> other;
            if (r.other_tape && k + 1 == r.inputs) {
                std::mt19937 o(r.other_tape);
                for (double t = 0.2; t < 20.2; t += double(2 + 2 * (o() % 3)) / 8000)
                    other.push_back(t);
            }
            in.push_back(input(names[k], capture(other.empty() ? tp : other, takes[k])));
            hold_up(in.back(), holds[k]);
        }
        MergeResult out;
        const MergeStatus st = merge(in, out);
        EXPECT_EQ(st, r.status) << r.why << ": " << out.trouble << gapmap_text(out.map)
                                << (out.lines.empty() ? "" : out.lines[0]);
        if (st != r.status)
            continue;
        if (r.status == MERGE_TROUBLE) {
            EXPECT_NE(out.trouble.find(std::string(names[r.inputs - 1]) + " is not the same tape as a.tap"),
                      std::string::npos)
                << r.why << ": " << out.trouble;
            continue;
        }
        EXPECT_EQ(out.lines[0].substr(0, out.lines[0].find(',')),
                  "a.tap: " + std::to_string(in[0].map.gaps.size()) + " lost")
            << r.why;
        expect_like(out.signal, clean, 1, r.why);
    }
}

TEST(Merge, LostStretchesOneChangeApartAreFilledTogether)
{
    /* the first capture held up twice, the second hold-up beginning a
     * sample after the change that ends the first's damage: that change
     * has damage on both sides, no clean run behind it confirms a
     * partner for it, and each stretch alone has a side without one */
    const std::vector<double> tp = tape(1);
    const Signal clean = capture(tp, {});
    struct Row {
        const char *why;
        double first, second; /* seconds held up */
        Take other;
    } rows[] = {
        {"short hold-ups, the other alike", 0.002, 0.0015, {}},
        {"the second longer", 0.002, 0.003, {}},
        {"the other 1 % fast and begun later", 0.003, 0.002, {8000, 1.01, 0.05, 3.0}},
        {"the other at 44100 Hz", 0.0025, 0.0025, {44100, 1.0, 0.0, 3.0}},
    };
    for (const Row &r : rows) {
        MergeInput a = input("a.tap", clean), b = input("b.tap", capture(tp, r.other));
        MergeInput once = a;
        hold_up(once, {{0.9, r.first}});
        const uint64_t end = once.map.gaps[0].start + once.map.gaps[0].length;
        hold_up(a, {{0.9, r.first}, {(double(end) + 1.5) / a.signal.rate, r.second}});
        ASSERT_EQ(a.map.gaps.size(), 2u) << r.why;
        ASSERT_EQ(a.map.gaps[0].start + a.map.gaps[0].length + 1, a.map.gaps[1].start) << r.why;
        MergeResult out;
        ASSERT_EQ(merge({a, b}, out), MERGE_CLEAN) << r.why << ": " << out.trouble << gapmap_text(out.map);
        EXPECT_EQ(out.lines[0], "a.tap: 2 lost, filled from b.tap; 0 left") << r.why;
        expect_like(out.signal, clean, 1, r.why, r.other.rate >= 8000);
    }
}

TEST(Merge, PartnerBehindALongLossIsNotTakenFromAfar)
{
    /* three seconds of two captures of the real tool on the rig, of a
     * tape of random runs 2, 4 and 6 samples long at 8000 Hz, the machine
     * and the rig's hold-ups giving each some 60 lost stretches. Behind
     * one of 74 ms in the second, with one of 51 ms of the first inside
     * it, the first change clean in the first has its partner in the
     * second's next damage; the window the speed allows over so long a
     * loss is some 40 samples wide, and a change 24 samples off agreed
     * for the run or two up to the next damage. Taken, the pairing ran on
     * off the tape and called the captures different tapes */
    const std::string dir = MERGE_FIXTURES;
    std::vector<MergeInput> in(2);
    for (int k = 0; k < 2; k++) {
        const std::string name = dir + "/rig-held-" + std::to_string(k + 1) + ".tap";
        TapImage img;
        std::string err;
        ASSERT_TRUE(tap_load(name, img, err)) << err;
        ASSERT_EQ(gapmap_load(name, in[k].map, err), 1) << err;
        in[k].name = "rig-held-" + std::to_string(k + 1) + ".tap";
        in[k].signal = img.sig;
    }
    MergeResult out;
    const MergeStatus st = merge(in, out);
    ASSERT_EQ(st, MERGE_LEFT) << out.trouble;
    EXPECT_LT(out.left, in[0].map.gaps.size() / 2) << out.lines[0];
    /* the first's changes outside its lost stretches stay where they were
     * (a change on a stretch's first sample is the loss's) */
    std::vector<uint64_t> kept;
    size_t g = 0;
    const std::vector<Gap> &lost = in[0].map.gaps;
    for (uint64_t e : in[0].signal.edges) {
        while (g < lost.size() && lost[g].start + lost[g].length <= e)
            g++;
        if (g == lost.size() || e < lost[g].start)
            kept.push_back(e);
    }
    std::vector<uint64_t> missing;
    std::set_difference(kept.begin(), kept.end(), out.signal.edges.begin(), out.signal.edges.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " changes of the first gone, the first at "
                                 << (missing.empty() ? 0 : missing[0]);
}

TEST(Merge, PickedUpBehindTheOthersDamageThatGoesOnBehindTheFirsts)
{
    /* runs of 2, 4 or 6 samples at 8000 Hz. The second capture loses a
     * run; right behind the change that ends its damage the first is held
     * up 50 ms, and 24 ms into that the second again for 50 ms. Behind
     * the first's damage every change has its partner in the second's
     * for some 45 changes: counted as tries, they used up the pairing's
     * tries and it called the captures different tapes. Each row puts
     * the pattern at another place in the data */
    std::mt19937 rng(4);
    std::vector<double> tp;
    for (double t = 0.2; t < 4.2; t += double(2 + 2 * (rng() % 3)) / 8000)
        tp.push_back(t);
    const Signal clean = capture(tp, {8000, 1.0, 0.0, 4.5});
    for (double at : {0.9, 1.7, 2.3, 3.1}) {
        const std::vector<uint64_t> &e = clean.edges;
        const size_t k = size_t(std::lower_bound(e.begin(), e.end(), uint64_t(at * 8000)) - e.begin());
        const uint64_t e0 = e[k], e1 = e[k + 1];
        MergeInput a = input("a.tap", clean), b = input("b.tap", clean);
        auto s = [](double samples) { return samples / 8000; };
        hold_up(b, {{s(e0 + 1.5), s(e1 - e0 - 2.0)}, {s(e1 + 191.5), s(401)}});
        hold_up(a, {{s(e1 + 1.5), s(398)}});
        ASSERT_EQ(b.map.gaps[0].start + b.map.gaps[0].length, e1) << at;
        MergeResult out;
        const MergeStatus st = merge({a, b}, out);
        EXPECT_EQ(st, MERGE_LEFT) << "at " << at << " s: " << out.trouble;
        if (st == MERGE_TROUBLE)
            continue;
        /* where both lost, the first's runs stay, listed */
        ASSERT_EQ(out.map.gaps.size(), 1u) << at << gapmap_text(out.map);
        EXPECT_EQ(out.map.gaps[0].start, a.map.gaps[0].start) << at;
    }
}

TEST(Merge, SmallInputsAreRefusedOrThemselves)
{
    /* captures of a handful of changes or none: nothing to align on is
     * said so, and never loops or reads beyond them; a capture merged
     * with itself is itself */
    auto sig = [](std::vector<uint64_t> edges, uint64_t samples = 8) {
        Signal s;
        s.samples = samples;
        s.edges = std::move(edges);
        return s;
    };
    struct Row {
        const char *why;
        Signal first, second;
        MergeStatus status;
        const char *trouble; /* MERGE_TROUBLE: a part of the reason */
    } rows[] = {
        {"a first of two changes, a second of none", sig({1, 3}), sig({}), MERGE_TROUBLE,
         "b.tap is not the same tape as a.tap: it has 0 level changes"},
        {"a second of one change", capture(tape(1), {}), sig({5}), MERGE_TROUBLE,
         "b.tap is not the same tape as a.tap: it has 1 level change"},
        {"a first of no change, the second a whole tape", sig({}, 0), capture(tape(1), {}), MERGE_TROUBLE,
         "nothing to pair b.tap by: a.tap has 0 level changes"},
        {"a first of one change, the second another", sig({2}), sig({4}), MERGE_TROUBLE,
         "nothing to pair b.tap by: a.tap has 1 level change"},
        {"two empty captures alike", sig({}, 0), sig({}, 0), MERGE_CLEAN, nullptr},
        {"two captures of one change alike", sig({5}), sig({5}), MERGE_CLEAN, nullptr},
        {"two captures of two changes alike", sig({1, 3}), sig({1, 3}), MERGE_CLEAN, nullptr},
        {"a tape merged with itself", capture(tape(2), {}), capture(tape(2), {}), MERGE_CLEAN, nullptr},
    };
    for (const Row &r : rows) {
        MergeResult out;
        const MergeStatus st = merge({input("a.tap", r.first), input("b.tap", r.second)}, out);
        ASSERT_EQ(st, r.status) << r.why << ": " << out.trouble;
        if (r.trouble) {
            EXPECT_NE(out.trouble.find(r.trouble), std::string::npos) << r.why << ": " << out.trouble;
            continue;
        }
        EXPECT_EQ(out.signal.edges, r.first.edges) << r.why;
        EXPECT_EQ(out.signal.samples, r.first.samples) << r.why;
        EXPECT_TRUE(out.map.gaps.empty()) << r.why;
    }
}

TEST(Merge, ACaptureWithLostStretchesMergedWithItselfIsItself)
{
    /* its stretches lost in both: left as they are, listed as they were */
    const Signal clean = capture(tape(1), {22050, 1.0, 0.0, 3.0});
    MergeInput a = input("a.tap", clean);
    hold_up(a, {{0.35, 0.0004}, {0.9, 0.003}, {2.1, 0.03}});
    MergeResult out;
    ASSERT_EQ(merge({a, a}, out), MERGE_LEFT) << out.trouble;
    EXPECT_EQ(out.signal.edges, a.signal.edges);
    ASSERT_EQ(out.map.gaps.size(), a.map.gaps.size());
    for (size_t k = 0; k < a.map.gaps.size(); k++) {
        EXPECT_EQ(out.map.gaps[k].start, a.map.gaps[k].start);
        EXPECT_EQ(out.map.gaps[k].length, a.map.gaps[k].length);
    }
    EXPECT_EQ(out.lines[0], "a.tap: 3 lost, none filled; 3 left");
}

TEST(Merge, TheSpeedOfTheOtherHasTheComparisonsSign)
{
    /* a capture that played fast is "+" as the comparison through a tape
     * says it, and by as much */
    const std::vector<double> tp = tape(1);
    for (double speed : {0.97, 1.0, 1.02, 1.05}) {
        const Signal a = capture(tp, {}), b = capture(tp, {8000, speed, 0.0, 3.0});
        MergeResult out;
        ASSERT_EQ(merge({input("a.tap", a), input("b.tap", b)}, out), MERGE_CLEAN) << speed;
        ASSERT_EQ(out.lines.size(), 2u);
        const std::string &line = out.lines[1];
        const size_t at = line.find("at speed ");
        ASSERT_NE(at, std::string::npos) << line;
        const double pct = std::atof(line.c_str() + at + 9);
        const TapeComparison c = compare_through_tape(a, b);
        ASSERT_TRUE(c.speed_known);
        EXPECT_NEAR(pct, (c.speed - 1.0) * 100.0, 0.02) << line;
        EXPECT_NEAR(pct, (speed - 1.0) * 100.0, 0.05) << line;
    }
}

TEST(Merge, DenseBridgedHoldUpsAt200000Hz)
{
    /* a loaded machine at 200000 Hz bridges a hold-up every few runs: no
     * stretch of 64 runs is free of them, and the pairing still finds the
     * captures one tape; a fill across the other's short bridges is taken
     * (each change at most a few samples off), one across a bridge of half
     * a run is not */
    const std::vector<double> tp = tape(1);
    const Take fast{200000, 1.0, 0.0, 3.0};
    const Signal clean = capture(tp, fast);
    auto bridge = [](MergeInput &in, size_t every, uint64_t len, size_t phase) {
        in.map.rate = in.signal.rate;
        for (size_t k = phase; k < in.signal.edges.size(); k += every) {
            uint64_t &e = in.signal.edges[k];
            in.map.gaps.push_back(Gap{e - len / 2, len, GAP_BRIDGED});
            e += len / 4; /* placed mid-gap, off by up to half of it */
        }
    };
    struct Row {
        const char *why;
        uint64_t b_len; /* samples of each of the second's bridged hold-ups */
        MergeStatus status;
    } rows[] = {
        {"bridges of 8 samples in both", 8, MERGE_CLEAN},
        {"the second's bridges half a run long", 26, MERGE_LEFT},
    };
    for (const Row &r : rows) {
        MergeInput a = input("a.tap", clean), b = input("b.tap", clean);
        bridge(a, 7, 8, 3);
        bridge(b, 5, r.b_len, 1);
        MergeInput held = a;
        held.map.gaps.clear();
        lose(held, 1.2, 0.003);
        a.signal = held.signal;
        for (const Gap &g : held.map.gaps)
            a.map.gaps.push_back(g);
        std::sort(a.map.gaps.begin(), a.map.gaps.end(),
                  [](const Gap &x, const Gap &y) { return x.start < y.start; });
        a.map.gaps.erase(std::remove_if(a.map.gaps.begin(), a.map.gaps.end(),
                                        [&](const Gap &g) {
                                            return g.cls == GAP_BRIDGED &&
                                                   g.start + g.length > held.map.gaps[0].start &&
                                                   g.start < held.map.gaps[0].start + held.map.gaps[0].length;
                                        }),
                         a.map.gaps.end());
        MergeResult out;
        const MergeStatus st = merge({a, b}, out);
        ASSERT_EQ(st, r.status) << r.why << ": " << out.trouble << (out.lines.empty() ? "" : out.lines[0]);
        EXPECT_TRUE(compare_through_tape(clean, out.signal).match || st == MERGE_LEFT) << r.why;
    }
}

namespace
{

/* A tone and data as the tool's loop captures them: it sets its grid by
 * every level change, so each run is stored as a whole number of samples
 * (a run of 5.26 periods as 5), every edge moved by up to `jitter` either
 * way; across a hold-up [h0, h1) (seconds) it misses the changes and
 * counts the samples in true time, and the map's lost stretch runs from
 * the hold-up's first sample to the first change seen behind it. */
MergeInput loop_capture(const char *name, const std::vector<double> &tp, uint32_t rate, double jitter,
                        unsigned seed, double h0 = -1, double h1 = -1)
{
    std::mt19937 rng(seed);
    MergeInput in;
    in.name = name;
    Signal &s = in.signal;
    s.rate = rate;
    s.first_high = false;
    const double period = 1.0 / rate;
    double seen = 0; /* true time of the last change placed */
    uint64_t at = 0; /* its sample */
    uint64_t lost_from = 0;
    bool in_hold = false;
    size_t missed = 0;
    for (double t : tp) {
        const double j = t + jitter * (double(rng() % 2001) / 1000.0 - 1.0);
        if (h0 >= 0 && j >= h0 && j < h1) {
            in_hold = true;
            missed++;
            continue;
        }
        uint64_t n;
        if (in_hold) {
            /* behind the hold-up: its samples counted in true time, and
             * taken at the level seen behind it */
            lost_from = at + uint64_t(std::llround((h0 - seen) / period));
            n = lost_from + uint64_t(std::llround((j - h0) / period));
            if (missed % 2)
                s.edges.push_back(lost_from);
            in_hold = false;
            in.map.rate = rate;
            in.map.gaps.push_back(Gap{lost_from, n - lost_from, GAP_LOST});
        } else {
            n = at + std::max<uint64_t>(1, uint64_t(std::llround((j - seen) / period)));
        }
        if (at == 0 && s.edges.empty())
            n = uint64_t(std::llround(j / period));
        s.edges.push_back(n);
        at = n;
        seen = j;
    }
    s.samples = at + rate / 2;
    return in;
}

/* Two programs (a lead-in tone of 0 bits, then data of 0 and 1 bits, 250
 * and 500 us a half) with a second of blank tape between, as level change
 * times in seconds from 0.3 s on. */
std::vector<double> two_programs()
{
    auto program = [](std::vector<double> &tp, double &x, unsigned seed, int tone, int bits) {
        for (int c = 0; c < tone; c++, x += 0.0005) {
            tp.push_back(x);
            tp.push_back(x + 0.00025);
        }
        std::mt19937 rng(seed);
        for (int b = 0; b < bits; b++) {
            const double half = rng() & 1 ? 0.0005 : 0.00025;
            tp.push_back(x);
            tp.push_back(x + half);
            x += 2 * half;
        }
    };
    std::vector<double> tp;
    double x = 0.3;
    program(tp, x, 1, 1500, 1500);
    x += 1.0;
    program(tp, x, 2, 800, 1500);
    return tp;
}

/* A capture of tape `tp` as the loop takes it on a guest whose timer tick
 * holds it up `hold` seconds (up to `spread` shorter or longer) every
 * `every` seconds from `phase` on: each run in whole samples, every edge
 * moved by up to `jitter` either way; a tick over three quarters of a
 * period is a lost stretch, its missed samples counted in true time and
 * taken at the level seen behind it (where a change fell in it, the image
 * changes at its first sample), the stretch those samples and the one
 * behind them. */
MergeInput ticked_capture(const char *name, const std::vector<double> &tp, uint32_t rate, double jitter,
                          unsigned seed, double phase, double every, double hold, double spread)
{
    std::mt19937 rng(seed);
    MergeInput in;
    in.name = name;
    in.map.rate = rate;
    Signal &s = in.signal;
    s.rate = rate;
    s.first_high = false;
    const double period = 1.0 / rate;
    double seen = 0; /* true time the grid was last set by */
    uint64_t at = 0; /* its sample */
    double h0 = phase;
    auto length = [&] { return hold + spread * (double(rng() % 2001) / 1000.0 - 1.0); };
    double h1 = h0 + length();
    size_t missed = 0;
    /* the tick from h0 to h1 is over: its stretch, and the next tick */
    auto tick_over = [&] {
        if (h1 - h0 > 0.75 * period) {
            const uint64_t from = at + uint64_t(std::llround((h0 - seen) / period));
            const uint64_t to = at + uint64_t(std::llround((h1 - seen) / period));
            if (missed % 2)
                s.edges.push_back(from);
            in.map.gaps.push_back(Gap{from, to - from + 1, GAP_LOST});
            if (missed % 2) {
                seen = h1;
                at = to;
            }
        }
        missed = 0;
        h0 += every;
        h1 = h0 + length();
    };
    for (double t : tp) {
        const double j = t + jitter * (double(rng() % 2001) / 1000.0 - 1.0);
        while (h1 <= j)
            tick_over();
        if (j >= h0 && h1 - h0 > 0.75 * period) {
            missed++;
            continue;
        }
        const uint64_t n = at == 0 && s.edges.empty()
                               ? uint64_t(std::llround(j / period))
                               : at + std::max<uint64_t>(1, uint64_t(std::llround((j - seen) / period)));
        s.edges.push_back(n);
        at = n;
        seen = j;
    }
    const double end = seen + 0.5;
    while (h1 <= end)
        tick_over();
    s.samples = at + uint64_t(std::llround((end - seen) / period));
    while (!in.map.gaps.empty() && in.map.gaps.back().start + in.map.gaps.back().length > s.samples)
        in.map.gaps.pop_back();
    return in;
}

} // namespace

TEST(Merge, AFillAcrossAToneIsWithinTheToleranceOrLeft)
{
    /* a leader tone of runs of 5.26 periods at 22050 Hz and data behind
     * it; the first capture held up 40 ms in the tone, the other clean,
     * each with 10 us of jitter of its own; the truth is the first
     * without the hold-up. The first's span holds the hold-up in true
     * time, some 0.26 samples a run more than any capture of the tone:
     * spread over the fill, a run the other saw a sample long (jitter)
     * came out two samples off the truth's, 40 % of a run of 5, with
     * "0 left". Each row: a place of the hold-up and jitter seeds. */
    const uint32_t rate = 22050;
    const double run = 5.26 / rate;
    std::vector<double> tp;
    double x = 0.3;
    for (int c = 0; c < 3000; c++, x += run)
        tp.push_back(x);
    std::mt19937 bits(3);
    for (int b = 0; b < 1500; b++) {
        const double half = bits() & 1 ? 2 * run : run;
        tp.push_back(x);
        tp.push_back(x + half);
        x += 2 * half;
    }
    struct Row {
        double at;      /* seconds into the tone */
        unsigned seeds; /* of the first's jitter; the other's is the next */
    } rows[] = {{0.35, 1}, {0.42, 3}, {0.50, 5}, {0.55, 7}, {0.61, 9}, {0.66, 11}, {0.45, 13}, {0.38, 15}};
    for (const Row &r : rows) {
        const MergeInput truth = loop_capture("truth.tap", tp, rate, 10e-6, r.seeds);
        MergeInput a = loop_capture("a.tap", tp, rate, 10e-6, r.seeds, r.at, r.at + 0.040);
        const MergeInput b = loop_capture("b.tap", tp, rate, 10e-6, r.seeds + 1);
        ASSERT_EQ(a.map.gaps.size(), 1u) << r.at;
        MergeResult out;
        const MergeStatus st = merge({a, b}, out);
        ASSERT_NE(st, MERGE_TROUBLE) << r.at << ": " << out.trouble;
        if (st == MERGE_CLEAN) {
            const TapeComparison c = compare_through_tape(truth.signal, out.signal);
            EXPECT_TRUE(c.match) << r.at << " seeds " << r.seeds << ": " << out.lines[0];
        } else {
            EXPECT_EQ(out.map.gaps.size(), 1u) << r.at;
        }
    }
}

/* Runs of the other that vanish on the first's grid (pulses of 30 us
 * filled into an 8000 Hz capture): trouble, with the reason. */
TEST(Merge, RunsTooShortForTheFirstsGridAreTrouble)
{
    std::vector<double> tp = tape(1);
    for (int q = 0; q < 6; q++) {
        tp.insert(tp.begin() + 2 * q, 0.05 + 0.01 * q);
        tp.insert(tp.begin() + 2 * q + 1, 0.05 + 0.01 * q + 30e-6);
    }
    MergeInput a = input("a.tap", capture(tp, {})), b = input("b.tap", capture(tp, {48000, 1.0, 0.0, 3.0}));
    lose(a, 0.0, 0.35);
    MergeResult out;
    ASSERT_EQ(merge({a, b}, out), MERGE_TROUBLE);
    EXPECT_EQ(out.why.kind, MERGE_WHY_TOO_SHORT);
    EXPECT_NE(out.trouble.find("runs of the other captures too short for 8000 Hz"), std::string::npos)
        << out.trouble;
}

TEST(Merge, CapturesOfOneTapeAreOneTapeAndOfAnotherNot)
{
    /* Two programs (a lead-in tone of 0 bits, then data of 0 and 1 bits,
     * 250 and 500 us a half) with a second of blank tape between, taken
     * as the loop takes them (whole samples a run, every edge moved by
     * the jitter; a hold-up counted in true time). Captures of one tape
     * are one tape, at 18 us of jitter (where two captures of a short
     * pulse part by more than the tolerance of its run) and behind long
     * hold-ups in a tone. Two bits of data swapped ("01" for "10", as
     * long, as many level changes) are another tape: at 18 us of jitter
     * the pairing, started from two places that tie, took itself for a
     * guess everywhere and let the difference by as a guess's. */
    const std::vector<double> tp = two_programs();
    /* "01" for "10" in the second program's data */
    std::vector<double> other = tp;
    for (size_t k = other.size() - 1200; k + 4 < other.size(); k += 2)
        if (std::fabs(other[k + 2] - other[k] - 0.0005) < 1e-9 &&
            std::fabs(other[k + 4] - other[k + 2] - 0.001) < 1e-9) {
            other[k + 1] = other[k] + 0.0005;
            other[k + 2] = other[k] + 0.001;
            other[k + 3] = other[k] + 0.00125;
            break;
        }
    struct Row {
        const char *why;
        uint32_t rate;
        double jitter;      /* seconds, either way */
        double a_at, a_for; /* the first's hold-up */
        double b_at, b_for; /* the other's */
        bool other_tape;
    } rows[] = {
        {"48000 Hz, 18 us of jitter", 48000, 18e-6, 1.0, 0.004, 2.0, 0.004, false},
        {"44100 Hz, 15 us of jitter, hold-ups in the tones", 44100, 15e-6, 0.5, 0.02, 3.2, 0.01, false},
        {"8000 Hz, 300 ms lost in the second tone, the other lost 20 ms further on", 8000, 3e-6, 2.85, 0.3,
         3.25, 0.02, false},
        {"22050 Hz, 200 ms lost in the first tone", 22050, 10e-6, 0.4, 0.2, 2.5, 0.01, false},
        {"another tape, 3 us of jitter", 22050, 3e-6, 1.0, 0.01, 2.0, 0.01, true},
        {"another tape, 18 us of jitter at 48000 Hz", 48000, 18e-6, 1.0, 0.004, 2.0, 0.004, true},
    };
    for (const Row &r : rows) {
        const MergeInput truth = loop_capture("truth.tap", tp, r.rate, r.jitter, 5);
        const MergeInput a = loop_capture("a.tap", tp, r.rate, r.jitter, 5, r.a_at, r.a_at + r.a_for);
        const MergeInput b =
            loop_capture("b.tap", r.other_tape ? other : tp, r.rate, r.jitter, 6, r.b_at, r.b_at + r.b_for);
        MergeResult out;
        const MergeStatus st = merge({a, b}, out);
        if (r.other_tape) {
            EXPECT_EQ(st, MERGE_TROUBLE) << r.why << ": " << (out.lines.empty() ? "" : out.lines[0]);
            continue;
        }
        ASSERT_NE(st, MERGE_TROUBLE) << r.why << ": " << out.trouble;
        if (st == MERGE_CLEAN) {
            EXPECT_TRUE(compare_through_tape(truth.signal, out.signal, TapeCompareOptions{}).match ||
                        r.jitter > 12e-6)
                << r.why << ": " << out.lines[0];
        }
    }
}

TEST(Merge, CapturesUnderAGuestsTimerTickPairAndFill)
{
    /* On a virtual machine's guest the timer tick holds the loop up 15-30
     * us every 4 ms: at 44100 Hz a lost stretch of two or three samples in
     * every 176, inside runs of 11 to 22 samples, in every capture, at
     * another phase in each. No window of runs free of lost stretches was
     * left to start the pairing from ("no stretch of level changes in
     * common"), so no further capture was ever merged. Such a stretch
     * moves a change by no more than its length and hides no pulse that
     * matters: the captures pair through them and fill each other, and
     * the result is the tape; another tape is still another tape. */
    const std::vector<double> tp = two_programs();
    std::vector<double> other = tp; /* "01" for "10" in the second program's data */
    for (size_t k = other.size() - 1200; k + 4 < other.size(); k += 2)
        if (std::fabs(other[k + 2] - other[k] - 0.0005) < 1e-9 &&
            std::fabs(other[k + 4] - other[k + 2] - 0.001) < 1e-9) {
            other[k + 1] = other[k] + 0.0005;
            other[k + 2] = other[k] + 0.001;
            other[k + 3] = other[k] + 0.00125;
            break;
        }
    struct Row {
        const char *why;
        uint32_t rate;
        double jitter, every, hold, spread;
        size_t captures;
        bool other_tape; /* the last one */
    } rows[] = {
        {"44100 Hz, 22 us every 4 ms", 44100, 0, 0.004, 22e-6, 8e-6, 2, false},
        {"44100 Hz, 5 us of jitter, three captures", 44100, 5e-6, 0.004, 25e-6, 5e-6, 3, false},
        {"48000 Hz, 35 us every 2 ms, 10 us of jitter", 48000, 10e-6, 0.002, 35e-6, 5e-6, 2, false},
        {"200000 Hz, 30 us every 4 ms", 200000, 3e-6, 0.004, 30e-6, 10e-6, 2, false},
        {"another tape, held up alike", 44100, 3e-6, 0.004, 22e-6, 8e-6, 2, true},
        /* with three the others' runs stand where it differs, or the
         * stretch is disputed */
        {"another tape third, held up alike", 48000, 3e-6, 0.004, 30e-6, 8e-6, 3, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        const MergeInput truth = ticked_capture("truth.tap", tp, r.rate, r.jitter, 5, 0, 1e9, 0, 0);
        /* the silences on its time line: before the first change, the
         * blank between the programs, behind the last */
        const std::vector<uint64_t> &e = truth.signal.edges;
        std::pair<uint64_t, uint64_t> blank{0, 0};
        for (size_t k = 0; k + 1 < e.size(); k++)
            if (e[k + 1] - e[k] > blank.second - blank.first)
                blank = {e[k], e[k + 1]};
        std::vector<MergeInput> in;
        const char *names[] = {"a.tap", "b.tap", "c.tap"};
        for (size_t k = 0; k < r.captures; k++) {
            const bool another = r.other_tape && k + 1 == r.captures;
            /* the first with the truth's jitter: outside its stretches it
             * is the truth to the sample */
            in.push_back(ticked_capture(names[k], another ? other : tp, r.rate, r.jitter, unsigned(5 + 7 * k),
                                        r.every * (0.1 + 0.37 * double(k)), r.every, r.hold, r.spread));
            ASSERT_GT(in.back().map.gaps.size(), 600u);
        }
        MergeResult out;
        const MergeStatus st = merge(in, out);
        if (r.other_tape && r.captures == 2) {
            EXPECT_EQ(st, MERGE_TROUBLE) << (out.lines.empty() ? "" : out.lines[0]);
            continue;
        }
        ASSERT_NE(st, MERGE_TROUBLE) << out.trouble;
        /* what is left touches the silences, where every capture was
         * held up somewhere: a fill needs the run whole (R -gN tells a
         * stretch inside it quiet) */
        for (const Gap &g : out.map.gaps) {
            const uint64_t x = g.start, y = g.start + g.length;
            if (r.other_tape)
                break;
            EXPECT_TRUE(x <= e.front() || (y >= blank.first && x <= blank.second) || y >= e.back())
                << x << ": " << gapmap_text(out.map);
        }
        TapeCompareOptions o;
        o.gaps_other = out.map.gaps;
        const TapeComparison c = compare_through_tape(truth.signal, out.signal, o);
        EXPECT_TRUE(c.match) << c.differences << " differences; " << out.lines[0];
    }
}
