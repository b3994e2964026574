// Captures with -g on magno-sim: hold-ups of the virtual processor at
// known moments (--stall) become bridged or lost gaps in the image's map,
// the exit status says whether anything was lost, and -gN reads the tape
// again.
//
// The demo cassette at 8000 Hz, as the capture sees it: PLAY at about
// 135 ms of virtual time (a second of tape plays at that second plus
// 135 ms), the capture from about 343 ms, the first level change 0.79 s
// into it, four seconds without a change from 3.46 s to 7.46 s of virtual
// time, the last change at about 10.45 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>

#include <unistd.h>

#include "gapmap.h"
#include "merge.h"
#include "compare_tape.h"
#include "tapfile.h"
#include "tapsignal.h"
#include "testkit.h"

using testkit::SimRun;
using testkit::TempDir;

namespace
{

/* The image at `path` as a signal. */
Signal image_signal(const std::string &path)
{
    std::string s = testkit::read_file(path);
    if (s.size() < 4)
        return Signal();
    uint32_t rate = static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 |
                    static_cast<uint8_t>(s[2]) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + 4;
    return signal_from_bits(p, s.size() - 4, static_cast<uint64_t>(s.size() - 4) * 8, rate);
}

/* The map beside an image: false when there is none. Every map R
 * writes names the image beside it. */
bool load_map(const std::string &image, GapMap &map)
{
    std::string err;
    int r = gapmap_load(image, map, err);
    EXPECT_GE(r, 0) << err;
    if (r == 1) {
        ImageId id;
        EXPECT_TRUE(tap_identity(image, id, err)) << err;
        EXPECT_TRUE(map.bound) << gapmap_text(map);
        EXPECT_TRUE(gapmap_check(map, map.rate, id, err)) << image << ": " << err;
    }
    return r == 1;
}

int count(const GapMap &m, GapClass cls)
{
    int n = 0;
    for (const Gap &g : m.gaps)
        n += g.cls == cls;
    return n;
}

/* The clean capture of the demo cassette with these tool options, once
 * per set of options. */
std::string clean_capture(TempDir &d, const std::vector<std::string> &opts,
                          const std::vector<std::string> &sim = {})
{
    /* the same tape, the same recorder, no hold-up */
    std::vector<std::string> args;
    for (size_t i = 0; i < sim.size(); i++)
        if (sim[i] == "--stall")
            i++;
        else
            args.push_back(sim[i]);
    args.insert(args.end(), {"R", "-c1000"});
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("clean.tap");
    SimRun r = testkit::run_sim(args, d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    return d.file("clean.tap");
}

struct Case {
    const char *why;
    std::vector<std::string> sim;  /* simulator options */
    std::vector<std::string> opts; /* the tool's options (besides -c1000 and the file) */
    int status;
    const char *says;   /* the ending line */
    const char *delays; /* the start of the line of hold-ups, or "" for none */
    int bridged, lost;  /* rows of the map */
    bool same_length;   /* the image as long as the clean capture's */
    bool tolerant;      /* the image compares with the clean one within tolerance */
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

class Gaps : public ::testing::TestWithParam<Case>
{
};

TEST_P(Gaps, MapStatusAndImage)
{
    const Case &c = GetParam();
    TempDir d;
    std::string clean = clean_capture(d, c.opts, c.sim);
    std::vector<std::string> args = c.sim;
    args.insert(args.end(), {"R", "-c1000", "-g"});
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back("out.tap");
    SimRun r = testkit::run_sim(args, d.path());
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    if (*c.delays)
        EXPECT_NE(r.out.find(std::string("遅れ: ") + c.delays), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out.find("遅れ: "), std::string::npos) << r.out;
    /* the speed error and its hint never come with -g */
    EXPECT_EQ(r.out.find("処理速度エラー"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("-g を付けると"), std::string::npos) << r.out;

    GapMap map;
    bool has_map = load_map(d.file("out.tap"), map);
    EXPECT_EQ(has_map, c.bridged + c.lost > 0);
    EXPECT_EQ(count(map, GAP_BRIDGED), c.bridged) << gapmap_text(map);
    EXPECT_EQ(count(map, GAP_LOST), c.lost) << gapmap_text(map);
    Signal a = image_signal(clean), b = image_signal(d.file("out.tap"));
    if (has_map) {
        EXPECT_EQ(map.rate, b.rate);
        for (const Gap &g : map.gaps)
            EXPECT_LE(g.start + g.length, b.samples) << gapmap_text(map);
    }
    if (c.same_length) {
        EXPECT_EQ(a.samples, b.samples);
    }
    if (c.tolerant) {
        TapeComparison t = compare_through_tape(a, b);
        EXPECT_TRUE(t.match) << t.differences << " differences";
    }
    /* whatever the map does not call lost is the tape */
    if (has_map) {
        TapeCompareOptions opt;
        opt.gaps_other = map.gaps;
        TapeComparison t = compare_through_tape(a, b, opt);
        EXPECT_TRUE(t.match) << t.differences << " differences outside the map";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gaps,
    ::testing::Values(
        Case{"a stall under three quarters of a period at 44100 Hz is bridged",
             {"--stall", "3000:14"},
             {"-s44100"},
             0,
             "無音検出で自動停止しました",
             "1か所（補間1、欠落0）",
             1,
             0,
             true,
             true},
        Case{"bridged at 200000 Hz, several stalls",
             {"--stall", "2500:1.55", "--stall", "3000:1.6", "--stall", "8100.3:1.65"},
             {"-s200000"},
             0,
             "無音検出で自動停止しました",
             "3か所（補間3、欠落0）",
             3,
             0,
             true,
             true},
        Case{
            "a stall of several periods is lost though shorter than every run so far: a pulse may hide in it",
            {"--stall", "3000:150"},
            {"-s44100"},
            4,
            "無音検出で自動停止しました",
            "1か所（補間0、欠落1）",
            0,
            1,
            true,
            false},
        Case{"a stall just under the shortest run is lost, not bridged half a run off",
             {"--stall", "3000:240"},
             {"-s44100"},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             true,
             false},
        Case{"a stall over a pulse shorter than the long runs before it is lost",
             {"--position", "1.7964", "--stall", "728.20:400"},
             {"-s44100"},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             true,
             false},
        Case{"a stall of one to two periods at 8000 Hz, on a fast tape, is seen and lost",
             {"--speed", "3", "--stall", "2313.059:238.2"},
             {},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             true,
             false},
        Case{"a stall of one to two periods at 22050 Hz with jitter is seen and lost",
             {"--jitter-us", "10", "--seed", "7", "--stall", "1901.182:73.1"},
             {"-s22050"},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             false,
             false},
        Case{"a stall longer than the shortest run is lost, the image as long as the clean one",
             {"--stall", "3333:250"},
             {"-s44100"},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             true,
             false},
        Case{"a stall before the first run is lost whatever its length",
             {"--stall", "1000:30"},
             {"-s44100"},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             true,
             true},
        Case{"a second stall inside the damage of the first is one lost stretch, counted once",
             {"--stall", "4000:400", "--stall", "4000.3:400"},
             {},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             true,
             true},
        Case{"two stalls in the blank between the programs are two lost stretches, each of its own samples",
             {"--stall", "4000:400", "--stall", "4500:400"},
             {},
             4,
             "無音検出で自動停止しました",
             "2か所（補間0、欠落2）",
             0,
             2,
             true,
             true},
        Case{"a stall across the silence limit: silence the loop did not watch does not end the capture",
             {"--stall", "5000:1500000"},
             {"-k2", "-i1"},
             4,
             "無音検出で自動停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             false,
             false},
        Case{"a stall across a recorder stop: the stretch up to the stop is lost",
             {"--stop-after", "5", "--stall", "5000:600000"},
             {},
             4,
             "カセットが停止しました",
             "1か所（補間0、欠落1）",
             0,
             1,
             false,
             false},
        Case{"a signal during a stall is a break: nothing recorded for it, the image up to the stall",
             {"--stall", "5000:3000", "--signal-at", "5001:INT"},
             {},
             0,
             "中断されました",
             "",
             0,
             0,
             false,
             false},
        Case{"no stall: no map, exit 0",
             {},
             {"-s44100"},
             0,
             "無音検出で自動停止しました",
             "",
             0,
             0,
             true,
             true}));

/* A file at FILE.gaps beside the new image would be taken for its map
 * (merge would report its stretches lost in a clean capture): with -g or
 * without, R refuses the name as it refuses FILE's, before PLAY. */
TEST(GapsMap, ANameTakenByTheMapIsRefusedBeforePlay)
{
    const std::vector<std::string> opts[] = {{"-g"}, {}, {"-g3"}};
    for (const auto &o : opts) {
        SCOPED_TRACE(o.empty() ? "without -g" : o[0]);
        TempDir d;
        testkit::write_file(d.file("out.tap.gaps"), "notes\n");
        std::vector<std::string> args = {"--trace", "trace.csv", "R", "-c1000"};
        args.insert(args.end(), o.begin(), o.end());
        args.push_back("out.tap");
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.out.find("すでに'out.tap.gaps'が存在します\n"), std::string::npos) << r.out;
        EXPECT_EQ(testkit::read_file(d.file("out.tap.gaps")), "notes\n");
        EXPECT_EQ(access(d.file("out.tap").c_str(), F_OK), -1);
        auto plays = testkit::only(testkit::read_trace(d.file("trace.csv")), "rec");
        for (const auto &e : plays)
            EXPECT_NE(e.value, "state PLAY");
    }
}

/* A name taken while the tape plays (the check before PLAY found it free):
 * the capture is not thrown away for it. It stays under its temporary
 * name, its map beside it under the matching one, and the taken file as it
 * was. The capture walks pass by pass over a minute of tape, so that it
 * runs long enough in real time for the file to be made while it runs. */
TEST(GapsMap, ANameTakenWhileTheTapePlaysKeepsTheCapture)
{
    const char *const names[] = {"out.tap", "out.tap.gaps"};
    for (const char *taken : names) {
        SCOPED_TRACE(taken);
        TempDir d;
        testkit::write_file(
            d.file("minute.tap"),
            testkit::x1emu_bytes(8000, testkit::bits_from_runs(testkit::random_runs(96000, 8, 3))));
        const std::string script =
            std::string("'") + MAGNO_SIM_PATH +
            "' --pass-by-pass --tape minute.tap --stall 3000:5000 R -c1000 -s44100 -k2 -i1 -g out.tap "
            ">o.txt 2>&1 & until grep -q 'ロックします' o.txt; do sleep 0.01; done; echo taken >" +
            taken + "; wait $!; echo \"status $?\"";
        SimRun r = testkit::run_program("/bin/sh", {"-c", script}, d.path());
        ASSERT_EQ(r.out, "status 3\n") << r.err;
        const std::string out = testkit::read_file(d.file("o.txt"));
        EXPECT_NE(out.find(std::string("すでに'") + taken + "'が存在します\n"), std::string::npos) << out;
        EXPECT_EQ(testkit::read_file(d.file(taken)), "taken\n");
        const std::string kept = "サンプリングデータは'";
        const size_t at = out.find(kept);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string tmp =
            out.substr(at + kept.size(), out.find('\'', at + kept.size()) - at - kept.size());
        EXPECT_EQ(tmp.rfind("out.tap.tmp", 0), 0u) << tmp;
        Signal sig = image_signal(d.file(tmp));
        EXPECT_EQ(sig.rate, 44100u);
        EXPECT_GT(sig.edges.size(), 90000u);
        GapMap map;
        ASSERT_TRUE(load_map(d.file(tmp), map));
        EXPECT_EQ(count(map, GAP_LOST), 1);
    }
}

TEST(GapsMap, WithoutGTheSpeedErrorNamesTheOption)
{
    TempDir d;
    SimRun r = testkit::run_sim({"--stall", "3000:150", "R", "-c1000", "-s44100", "out.tap"}, d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("magno-doctorで原因を調べられます\n-g を付けると遅れを記録して取り込みを続けます\n"
                         "CZ8RL1ステータス code=01h(STOP)\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(testkit::read_file(d.file("out.tap")).empty());
    GapMap map;
    EXPECT_FALSE(load_map(d.file("out.tap"), map));
}

/* A guest's timer tick (magno-sim --tick) at 44100 Hz: under half a
 * period it is a pass on time and leaves the clean capture; longer, every
 * tick is a lost stretch of the samples it missed and the one behind, one
 * every period of the tick; the seed moves its phase. */
TEST(GapsMap, AGuestsTimerTickIsAStretchAtEveryTick)
{
    TempDir d;
    const std::string clean = clean_capture(d, {"-s44100"});
    struct Row {
        const char *tick, *seed;
        int status;
        uint64_t shortest, longest; /* of the rows, samples */
        uint64_t apart_lo, apart_hi;
    } rows[] = {
        {"4:10", "1", 0, 0, 0, 0, 0},
        {"4:22", "1", 4, 2, 3, 176, 177},
        {"4:22", "2", 4, 2, 3, 176, 177},
        {"10:40:5", "1", 4, 2, 4, 440, 442},
    };
    std::vector<uint64_t> first_rows;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.tick) + " seed " + row.seed);
        std::remove(d.file("out.tap").c_str());
        std::remove(d.file("out.tap.gaps").c_str());
        SimRun r = testkit::run_sim(
            {"--tick", row.tick, "--seed", row.seed, "R", "-c1000", "-s44100", "-g", "out.tap"}, d.path());
        EXPECT_EQ(r.status, row.status) << r.out;
        GapMap map;
        if (row.status == 0) {
            EXPECT_FALSE(load_map(d.file("out.tap"), map));
            EXPECT_EQ(testkit::read_file(d.file("out.tap")), testkit::read_file(clean));
            continue;
        }
        ASSERT_TRUE(load_map(d.file("out.tap"), map));
        ASSERT_GT(map.gaps.size(), 1000u);
        first_rows.push_back(map.gaps[0].start);
        for (size_t k = 0; k < map.gaps.size(); k++) {
            const Gap &g = map.gaps[k];
            EXPECT_EQ(g.cls, GAP_LOST) << g.start;
            EXPECT_GE(g.length, row.shortest) << g.start;
            EXPECT_LE(g.length, row.longest) << g.start;
            if (k > 0) {
                const uint64_t apart = g.start - map.gaps[k - 1].start;
                EXPECT_TRUE(apart >= row.apart_lo && apart <= row.apart_hi) << g.start << " " << apart;
            }
        }
        EXPECT_TRUE(compare_through_tape(image_signal(clean), image_signal(d.file("out.tap")),
                                         [&] {
                                             TapeCompareOptions o;
                                             o.gaps_other = map.gaps;
                                             return o;
                                         }())
                        .match);
    }
    ASSERT_EQ(first_rows.size(), 3u);
    EXPECT_NE(first_rows[0], first_rows[1]) << "the seed draws the phase";
}

TEST(GapsVerify, LostStretchLeftOutOfTheComparison)
{
    TempDir d;
    std::string clean = clean_capture(d, {"-s44100"});
    /* the lost stretch alone would make the comparison fail */
    SimRun plain = testkit::run_sim({"--stall", "3333:250", "V", "-c1000", "-s44100", "clean.tap"}, d.path());
    EXPECT_EQ(plain.status, 3) << plain.out;
    SimRun r =
        testkit::run_sim({"--stall", "3333:250", "V", "-c1000", "-s44100", "-g", "clean.tap"}, d.path());
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("欠落: 1か所は照合していません\n照合結果: 一致 "), std::string::npos) << r.out;
    /* bridged only: a plain match */
    SimRun b =
        testkit::run_sim({"--stall", "3000:14", "V", "-c1000", "-s44100", "-g", "clean.tap"}, d.path());
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(b.out.find("欠落: "), std::string::npos) << b.out;
    /* V reads once: no passes */
    SimRun u = testkit::run_sim({"V", "-c1000", "-g2", "clean.tap"}, d.path());
    EXPECT_EQ(u.status, 1);
}

/* Whether the merge of captures fills a lost stretch from another
 * capture: until it does, a second pass cannot leave nothing lost. */
bool merge_fills()
{
    Signal s;
    s.rate = 8000;
    s.samples = 8000;
    for (uint64_t i = 100; i < 7900; i += 10)
        s.edges.push_back(i);
    std::vector<MergeInput> in(2);
    in[0].name = "a";
    in[0].signal = s;
    in[0].map.rate = 8000;
    in[0].map.gaps.push_back({4000, 40, GAP_LOST});
    in[1].name = "b";
    in[1].signal = s;
    MergeResult out;
    return signal_merge(in, out) == MERGE_CLEAN;
}

/* Virtual time between the starts of two passes over the demo cassette
 * at 8000 Hz (rewind included). */
const double pass_ms = 26249;

TEST(GapsPasses, SecondPassFillsWhatTheFirstLost)
{
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    TempDir d;
    std::string clean = clean_capture(d, {});
    SimRun r = testkit::run_sim(
        {"--trace", "trace.csv", "--stall", "4000:400", "R", "-c1000", "-g2", "out.tap"}, d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2回目の読み込みを始めます（埋める欠落1か所）\nテープを巻き戻します\n"),
              std::string::npos)
        << r.out;
    auto rec = testkit::only(testkit::read_trace(d.file("trace.csv")), "rec");
    int rewinds = 0;
    for (const auto &e : rec)
        rewinds += e.value == "state REW";
    EXPECT_EQ(rewinds, 1);
    GapMap map;
    if (load_map(d.file("out.tap"), map)) {
        EXPECT_EQ(count(map, GAP_LOST), 0) << gapmap_text(map);
    }
    TapeComparison t = compare_through_tape(image_signal(clean), image_signal(d.file("out.tap")));
    EXPECT_TRUE(t.match);
}

TEST(GapsPasses, StallsAtOnePlaceInEveryPassLeaveItLost)
{
    TempDir d;
    char s1[32], s2[32];
    std::snprintf(s1, sizeof s1, "%.0f:400", 4000 + pass_ms);
    std::snprintf(s2, sizeof s2, "%.0f:400", 4000 + 2 * pass_ms);
    SimRun r = testkit::run_sim({"--trace", "trace.csv", "--stall", "4000:400", "--stall", s1, "--stall", s2,
                                 "R", "-c1000", "-g3", "out.tap"},
                                d.path());
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("2回目の読み込みを始めます（埋める欠落1か所）\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3回目の読み込みを始めます（埋める欠落1か所）\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4回目"), std::string::npos) << r.out;
    /* each pass met its own stall */
    size_t n = 0;
    for (size_t at = r.out.find("遅れ: 1か所（補間0、欠落1）"); at != std::string::npos;
         at = r.out.find("遅れ: 1か所（補間0、欠落1）", at + 1))
        n++;
    EXPECT_EQ(n, 3u) << r.out;
    GapMap map;
    ASSERT_TRUE(load_map(d.file("out.tap"), map));
    EXPECT_GE(count(map, GAP_LOST), 1) << gapmap_text(map);
    EXPECT_TRUE(r.out.find("完了！\n") != std::string::npos);
}

/* Stalls given as (ms of virtual time in the first pass, us) and the
 * pass they fall in, as the simulator's options. */
std::vector<std::string> stalls_in_passes(const std::vector<std::pair<int, std::pair<double, double>>> &at)
{
    std::vector<std::string> o;
    char b[48];
    for (const auto &s : at) {
        std::snprintf(b, sizeof b, "%.3f:%.1f", s.second.first + s.first * pass_ms, s.second.second);
        o.insert(o.end(), {"--stall", b});
    }
    return o;
}

TEST(GapsPasses, HoldUpsInTheSilencesOfEveryPassAreTold)
{
    /* a hold-up in the leading silence and one in the blank between the
     * programs, in every pass, each pass at other places: each pass's
     * stretch is the samples it missed, inside one long run, and a pass
     * that read the line on time over the same stretch of tape saw no
     * change there. (When a lost stretch ran on to the first level change
     * behind it, every pass lacked the whole rest of the silence, the
     * stretches overlapped and no pass filled any: exit 4 after three.) */
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    struct Row {
        const char *why;
        std::vector<std::string> opts;
        std::vector<std::pair<int, std::pair<double, double>>> stalls;
    } rows[] = {
        {"8000 Hz",
         {},
         {{0, {600, 300}},
          {0, {4500, 400}},
          {1, {800, 300}},
          {1, {5200, 400}},
          {2, {1000, 900}},
          {2, {6000, 2000}}}},
        {"44100 Hz, long hold-ups",
         {"-s44100"},
         {{0, {500, 5000}}, {0, {4100, 30000}}, {1, {900, 4000}}, {1, {6500, 20000}}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        TempDir d;
        const std::string clean = clean_capture(d, row.opts);
        std::vector<std::string> args = stalls_in_passes(row.stalls);
        args.insert(args.end(), {"R", "-c1000", "-g3"});
        args.insert(args.end(), row.opts.begin(), row.opts.end());
        args.push_back("out.tap");
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("2回目の読み込みを始めます（埋める欠落2か所）\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("3回目"), std::string::npos) << r.out;
        GapMap map;
        if (load_map(d.file("out.tap"), map)) {
            EXPECT_EQ(count(map, GAP_LOST) + count(map, GAP_DISPUTED), 0) << gapmap_text(map);
        }
        EXPECT_TRUE(compare_through_tape(image_signal(clean), image_signal(d.file("out.tap"))).match);
    }
}

TEST(GapsPasses, APulseHiddenInTheBlankIsNeverToldQuiet)
{
    /* a lone pulse in the blank, hidden by the first pass's hold-up: a
     * further pass that saw the line there saw the pulse, so the stretch
     * is not quiet; where that pass has the whole run clean the merge puts
     * the pulse in, where it was held up elsewhere in the run the stretch
     * stays lost. Never exit 0 without the pulse. */
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    TempDir d;
    ASSERT_EQ(
        testkit::run_sim({"--save-tape", "rec.tap", "--save-rate", "48000", "R", "-c1000", "x.tap"}, d.path())
            .status,
        0);
    TapImage img;
    std::string err;
    ASSERT_TRUE(tap_load(d.file("rec.tap"), img, err)) << err;
    /* 5.0 s of tape is in the blank, at 5134.7 ms of the first pass */
    img.sig.edges.push_back(5 * 48000);
    img.sig.edges.push_back(5 * 48000 + 24);
    std::sort(img.sig.edges.begin(), img.sig.edges.end());
    ASSERT_TRUE(tap_save(d.file("dust.tap"), img.sig, false, true, err)) << err;
    const std::string clean = clean_capture(d, {}, {"--tape", "dust.tap"});
    ASSERT_EQ(image_signal(clean).edges.size(), image_signal(d.file("x.tap")).edges.size() + 2);
    struct Row {
        const char *why;
        std::vector<std::pair<int, std::pair<double, double>>> stalls;
        int status;
    } rows[] = {
        {"the further passes held up elsewhere in the blank",
         {{0, {5134.4, 2000}}, {1, {4000, 400}}, {2, {6500, 400}}},
         4},
        {"the second pass clean over the blank", {{0, {5134.4, 2000}}}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<std::string> args = stalls_in_passes(row.stalls);
        args.insert(args.end(), {"--tape", "dust.tap", "R", "-c1000", "-g3", "out.tap"});
        unlink(d.file("out.tap").c_str());
        unlink(d.file("out.tap.gaps").c_str());
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, row.status) << r.out;
        GapMap map;
        TapeCompareOptions opt;
        if (load_map(d.file("out.tap"), map))
            opt.gaps_other = map.gaps;
        EXPECT_EQ(gap_damage(map.gaps.data(), map.gaps.size()) == 0, row.status == 0) << gapmap_text(map);
        EXPECT_TRUE(compare_through_tape(image_signal(clean), image_signal(d.file("out.tap")), opt).match);
    }
}

/* A stop (Ctrl-C) while the tape rewinds for the next pass: the recorder
 * is stopped and the passes read so far are written, not thrown away with
 * the tool. The rewind runs from about 25.3 s to 26.1 s of virtual time. */
TEST(GapsPasses, AStopWhileTheTapeRewindsKeepsThePassesRead)
{
    const char *const at[] = {"25400:INT", "26000:TERM"};
    for (const char *sig : at) {
        SCOPED_TRACE(sig);
        TempDir d;
        SimRun r = testkit::run_sim({"--trace", "trace.csv", "--stall", "4000:400", "--signal-at", sig, "R",
                                     "-c1000", "-g2", "out.tap"},
                                    d.path());
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_NE(
            r.out.find("テープを巻き戻します\nCZ8RL1ステータス code=04h(REW)\n中断されました\n"
                       "CZ8RL1ステータス code=01h(STOP)\nファイル書き込み中\n"
                       "遅れの記録: 'out.tap.gaps'（補間0、欠落1）\n"
                       "欠落を埋めるには -g3 で読み直すか、別の読み込みと x1tap merge で合わせてください\n"
                       "完了！\n"),
            std::string::npos)
            << r.out;
        GapMap map;
        ASSERT_TRUE(load_map(d.file("out.tap"), map));
        EXPECT_EQ(count(map, GAP_LOST), 1) << gapmap_text(map);
        EXPECT_GT(image_signal(d.file("out.tap")).edges.size(), 18000u);
        int plays = 0;
        for (const auto &e : testkit::only(testkit::read_trace(d.file("trace.csv")), "rec"))
            plays += e.value == "state PLAY";
        EXPECT_EQ(plays, 1);
    }
}

/* A further pass that a stop breaks off keeps what it read: the second
 * pass had read past the first one's lost stretch (at about 3 s of the
 * first pass, 29.2 s of virtual time) when the stop came at 31 s, so the
 * image is whole, and no third pass is read. */
TEST(GapsPasses, APassBrokenOffFillsWhatItRead)
{
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    TempDir d;
    const std::string clean = clean_capture(d, {"-s44100"});
    SimRun r = testkit::run_sim(
        {"--signal-at", "31000:INT", "--stall", "3000:300", "R", "-c1000", "-s44100", "-g3", "out.tap"},
        d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("中断されました\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3回目"), std::string::npos) << r.out;
    GapMap map;
    if (load_map(d.file("out.tap"), map)) {
        EXPECT_EQ(count(map, GAP_LOST), 0) << gapmap_text(map);
    }
    TapeComparison t = compare_through_tape(image_signal(clean), image_signal(d.file("out.tap")));
    EXPECT_TRUE(t.match) << t.differences << " differences";
}

/* An exchange that fails while the tape rewinds between passes (the REW
 * command's answer, a status poll) is asked again, as a user would press
 * the key again: the rewind goes on and the second pass is read. Frames:
 * the two start-up queries, PLAY, STOP, then REW (5) and the polls. */
TEST(GapsPasses, TheRewindSurvivesABadAnswer)
{
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    for (const char *fault : {"no-header@5", "no-header@6", "mute@6", "slow-bit@7", "short-header@8"}) {
        SCOPED_TRACE(fault);
        TempDir d;
        SimRun r = testkit::run_sim(
            {"--fault", fault, "--stall", "4000:400", "R", "-c1000", "-g2", "out.tap"}, d.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("巻き戻しました\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("テープを巻き戻せません"), std::string::npos) << r.out;
    }
}

/* The number in a line "N回目の読み込みを始めます（埋める欠落Mか所）": M, or -1
 * when the tool printed no such line for pass N. */
int to_fill(const std::string &out, int pass)
{
    const std::string head = std::to_string(pass) + "回目の読み込みを始めます（埋める欠落";
    size_t at = out.find(head);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + head.size());
}

TEST(GapsPasses, DenseHoldUpsInEveryPassAreMerged)
{
    /* a loaded machine: in every pass a hold-up of 0.2 to 3 ms every 10
     * to 90 ms, each longer than the shortest run, so about a hundred
     * lost stretches a pass, at other places in each. About half of them
     * end on the other level, and the image then changes at the
     * hold-up's first sample; taken for differences between the passes,
     * those called the passes different tapes ("合いません") and nothing
     * was filled. Here the second pass fills most of what the first
     * lost, and the image is the clean capture outside what is left */
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    TempDir d;
    const std::string clean = clean_capture(d, {});
    std::vector<std::string> args = {"--trace", "trace.csv"};
    std::mt19937 rng(2);
    char buf[48];
    for (int p = 0; p < 3; p++)
        for (double t = 1000 + rng() % 50; t < 24000; t += 10 + rng() % 81) {
            std::snprintf(buf, sizeof buf, "%.0f:%u", t + p * pass_ms, unsigned(200 + rng() % 2801));
            args.push_back("--stall");
            args.push_back(buf);
        }
    for (const char *a : {"R", "-c1000", "-g3", "out.tap"})
        args.push_back(a);
    SimRun r = testkit::run_sim(args, d.path());
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(r.out.find("合いません"), std::string::npos) << r.out;
    /* the tape was rewound twice, as the passes asked */
    int rewinds = 0;
    for (const auto &e : testkit::only(testkit::read_trace(d.file("trace.csv")), "rec"))
        rewinds += e.value == "state REW";
    EXPECT_EQ(rewinds, 2) << r.out;
    const int first = to_fill(r.out, 2), second = to_fill(r.out, 3);
    EXPECT_GE(first, 80) << r.out; /* the hold-ups were dense */
    EXPECT_GE(second, 1) << r.out;
    /* not all: a stretch lost inside a tone is left lost where the
     * cycle behind it cannot be told (at 8000 Hz a tone's run stored as
     * two samples may be 1.5 to 2.5 periods of tape), and so is one
     * whose pairing was picked up from such a guess, until the tone's
     * end tells the cycle */
    EXPECT_LE(second, first * 2 / 3) << r.out;
    GapMap map;
    ASSERT_TRUE(load_map(d.file("out.tap"), map));
    const int left = count(map, GAP_LOST) + count(map, GAP_DISPUTED);
    EXPECT_GE(left, 1) << gapmap_text(map);
    EXPECT_LE(left, second) << gapmap_text(map);
    TapeCompareOptions opt;
    opt.gaps_other = map.gaps;
    TapeComparison t = compare_through_tape(image_signal(clean), image_signal(d.file("out.tap")), opt);
    EXPECT_TRUE(t.match) << t.differences << " differences";
}

TEST(GapsPasses, PassesUnderAGuestsTimerTickAreMerged)
{
    /* a virtual machine's guest: its timer tick holds the loop up 14-30 us
     * every 4 ms, a lost stretch of two or three samples every 176 at
     * 44100 Hz in every pass, at another phase in each. No window of runs
     * was free of them to pair the passes by, and every further pass was
     * refused ("合いません"): R -g3 ended with the first pass's map. Now
     * each pass fills what the others lost in the data; what is left lies
     * in the silences, where each pass was held up too */
    if (!merge_fills())
        GTEST_SKIP() << "the merge of captures keeps the first as it is";
    TempDir d;
    const std::string clean = clean_capture(d, {"-s44100"});
    SimRun r = testkit::run_sim({"--tick", "4:22:8", "R", "-c1000", "-s44100", "-g3", "out.tap"}, d.path());
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(r.out.find("合いません"), std::string::npos) << r.out;
    const int first = to_fill(r.out, 2), second = to_fill(r.out, 3);
    EXPECT_GE(first, 2500) << r.out;
    EXPECT_LE(second, first * 2 / 3) << r.out;
    GapMap map;
    ASSERT_TRUE(load_map(d.file("out.tap"), map));
    const Signal c = image_signal(clean);
    const std::vector<uint64_t> &e = c.edges;
    std::pair<uint64_t, uint64_t> blank{0, 0}; /* between the programs */
    for (size_t k = 0; k + 1 < e.size(); k++)
        if (e[k + 1] - e[k] > blank.second - blank.first)
            blank = {e[k], e[k + 1]};
    for (const Gap &g : map.gaps) {
        const uint64_t x = g.start, y = g.start + g.length;
        EXPECT_TRUE(x <= e.front() || (y >= blank.first && x <= blank.second) || y >= e.back())
            << x << ": " << gapmap_text(map);
    }
    TapeCompareOptions opt;
    opt.gaps_other = map.gaps;
    EXPECT_TRUE(compare_through_tape(c, image_signal(d.file("out.tap")), opt).match);
}

TEST(GapsPasses, WithoutControlLinesEachPassAsksTheUser)
{
    TempDir d;
    SimRun r = testkit::run_sim(
        {"--trace", "trace.csv", "--stall", "4000:400", "R", "-c1000", "-n", "-g2", "-k2", "-i1", "out.tap"},
        d.path());
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("2回目の読み込みを始めます（埋める欠落1か所）\n"
                         "－－－－－－－－－－サンプリング開始－－－－－－－－－－\n"
                         "カセットを巻き戻して再生状態にしてから、何かキーを押してください\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("テープを巻き戻します"), std::string::npos) << r.out;
    /* no command goes out on a cable without control lines */
    for (const auto &e : testkit::only(testkit::read_trace(d.file("trace.csv")), "rec"))
        EXPECT_EQ(e.value.find("frame"), std::string::npos) << e.value;
}

} // namespace
