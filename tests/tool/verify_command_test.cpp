// V through magno-sim: an image written onto a blank tape by W in one
// run, read back and compared in another, as the recorder plays it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "compare_tape.h"
#include "tapfile.h"
#include "testkit.h"

using testkit::SimRun;

namespace
{

/* Seconds from the start of a stream of `rate` to its first HIGH sample. */
double first_rise(const std::string &payload, uint32_t rate)
{
    for (size_t i = 0; i < payload.size() * 8; i++)
        if ((static_cast<uint8_t>(payload[i / 8]) >> (7 - i % 8)) & 1)
            return double(i) / rate;
    return -1;
}

/* A second of blank tape, runs of 2 to 8 samples at 8000 Hz (a few
 * seconds of data), two seconds of blank tape. */
std::string program(uint32_t seed)
{
    std::vector<uint32_t> runs = {8000};
    for (uint32_t r : testkit::random_runs(9001, 8, seed))
        runs.push_back(r);
    runs.push_back(16000);
    return testkit::bits_from_runs(runs);
}

/* The last line of the output. */
std::string last_line(const std::string &out)
{
    size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    size_t begin = out.rfind('\n', end ? end - 1 : 0);
    return out.substr(begin == std::string::npos ? 0 : begin + 1);
}

/* M:SS.mmm as seconds, from the end of a result line. */
double place_of(const std::string &line)
{
    size_t colon = line.rfind(':');
    size_t space = line.rfind(' ', colon);
    return std::atof(line.substr(space + 1, colon - space - 1).c_str()) * 60 +
           std::atof(line.substr(colon + 1).c_str());
}

std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST(VerifyCommand, TheTapeWrittenByWAgainstItsImage)
{
    testkit::TempDir d;
    const std::string prog = program(5);
    testkit::write_file(d.file("prog.tap"), testkit::x1emu_bytes(8000, prog));
    testkit::write_file(d.file("other.tap"), testkit::x1emu_bytes(8000, program(6)));
    SimRun w = testkit::run_sim(
        {"--blank", "60", "--save-tape", "tape.tap", "W", "-c1000", "-i2", "prog.tap"}, d.path());
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    /* where the image begins on the tape (saved at 48000 Hz) */
    const std::string saved = testkit::read_file(d.file("tape.tap")).substr(4);
    const double offset = first_rise(saved, 48000) - first_rise(prog, 8000);
    ASSERT_GT(offset, 0.1);
    const double dropout_at = 3.0; /* in the image */
    const std::string dropout = std::to_string(std::llround((offset + dropout_at) * 1000)) + ":30";
    const size_t changes = testkit::runs_of(prog, prog.size() * 8).size() - 1;

    struct Case {
        const char *why;
        std::vector<std::string> args;
        int status;
        std::string result; /* the last line begins with it */
        std::string shown;  /* and the output shows this */
        double place;       /* the difference's place in the image (s), if any */
        double speed = NAN; /* on a match, the speed shown (%) within half a percent */
    };
    const std::string match = "照合結果: 一致 エッジ" + std::to_string(changes) + " 速度";
    const Case cases[] = {
        {"plain, the tape wound on first",
         {"--position", "5", "V", "-c1000", "prog.tap"},
         0,
         match,
         "テープを巻き戻します\nCZ8RL1ステータス code=04h(REW)\n巻き戻しました\n",
         -1,
         0.0},
        {"a state query lost while the tape rewinds is asked again",
         {"--position", "20", "--fault", "no-header@4", "V", "-c1000", "prog.tap"},
         0,
         match,
         "CZ8RL1ステータス code=04h(REW)\n巻き戻しました\n",
         -1},
        {"4 % fast, with wow and jitter",
         {"--speed", "4", "--wow", "2", "--jitter-us", "20", "V", "-c1000", "prog.tap"},
         0,
         match + "+",
         "サンプリングレート:44100Hz\n", /* V's rate, whatever the image's */
         -1,
         4.0},
        {"a dropout",
         {"--dropout", dropout, "V", "-c1000", "prog.tap"},
         3,
         "照合結果: 不一致 ドロップアウト ",
         "相違: ドロップアウト イメージ",
         dropout_at},
        {"another image", {"V", "-c1000", "other.tap"}, 3, "照合結果: 不一致 ", "", -1},
        {"by hand",
         {"V", "-c1000", "-n", "prog.tap"},
         0,
         match,
         "カセットを巻き戻して再生状態にしてから、何かキーを押してください\n",
         -1},
        {"an image that is not there",
         {"V", "-c1000", "none.tap"},
         3,
         "ファイル'none.tap'がオープンできないか、ＴＡＰファイルではありません\n",
         "",
         -1},
    };
    const std::set<std::string> before = files_in(d.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = {"--tape", "tape.tap"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string line = last_line(r.out);
        EXPECT_EQ(line.substr(0, c.result.size()), c.result) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        if (!std::isnan(c.speed)) {
            const size_t at = line.find("速度");
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_NEAR(std::atof(line.c_str() + at + std::string("速度").size()), c.speed, 0.5) << line;
        }
        if (c.place >= 0) {
            /* within one run (at most 1 ms here) of where the tape fell silent */
            EXPECT_NEAR(place_of(line), c.place, 0.0015) << line;
        }
        EXPECT_EQ(files_in(d.path()), before) << "nothing is written";
    }
}

TEST(VerifyCommand, EverySpeedWithinTheLimitAtEveryRate)
{
    /* the demo cassette captured once, then read back at each rate and
     * speed: within 6 % it verifies, however each rate rounds its runs;
     * beyond, the speed is the mismatch */
    testkit::TempDir d;
    SimRun r0 = testkit::run_sim({"R", "-c1000", "demo.tap"}, d.path());
    ASSERT_EQ(r0.status, 0) << r0.out << r0.err;
    struct Case {
        const char *rate;
        std::vector<const char *> speeds;
        int status;
    };
    const Case cases[] = {
        {"8000", {"-6", "-3", "0", "3", "6"}, 3}, /* too coarse to tell a 250 us pulse: said so */
        {"22050", {"-6", "-3", "0", "3", "6"}, 0},  {"32000", {"-6", "-3", "0", "3", "6"}, 0},
        {"44100", {"-6", "-3", "0", "3", "6"}, 0},  {"48000", {"-6", "-3", "0", "3", "6"}, 0},
        {"200000", {"-6", "-3", "0", "3", "6"}, 0}, {"22050", {"-9.5", "-7", "7", "9.5"}, 3},
        {"48000", {"-9.5", "-7", "7", "9.5"}, 3},   {"200000", {"-7", "7"}, 3},
    };
    for (const Case &c : cases)
        for (const char *speed : c.speeds) {
            SCOPED_TRACE(std::string(c.rate) + " Hz, " + speed + " %");
            SimRun r = testkit::run_sim(
                {"--speed", speed, "V", "-c1000", std::string("-s") + c.rate, "demo.tap"}, d.path());
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            const std::string line = last_line(r.out);
            if (c.status == 0)
                EXPECT_EQ(line.substr(0, std::string("照合結果: 一致 ").size()), "照合結果: 一致 ") << line;
            else if (std::string(c.rate) == "8000")
                EXPECT_EQ(line.substr(0, std::string("照合結果: 判定不能 ").size()), "照合結果: 判定不能 ")
                    << line;
            else
                EXPECT_NE(r.out.find("相違: 速度超過"), std::string::npos) << r.out;
        }
}

TEST(VerifyCommand, TwoCapturesOfOneTapeFromTheRightStart)
{
    /* one tape captured twice, with wow and then with jitter as well: the
     * comparison begins where both begin and pairs nearly every change */
    testkit::TempDir d;
    SimRun r1 =
        testkit::run_sim({"--wow", "1", "--seed", "10", "R", "-c1000", "-s44100", "r1.tap"}, d.path());
    SimRun r2 = testkit::run_sim(
        {"--wow", "1", "--seed", "10", "--jitter-us", "30", "R", "-c1000", "-s44100", "r2.tap"}, d.path());
    ASSERT_EQ(r1.status, 0) << r1.out;
    ASSERT_EQ(r2.status, 0) << r2.out;
    TapImage a, b;
    std::string err;
    ASSERT_TRUE(tap_load(d.file("r1.tap"), a, err)) << err;
    ASSERT_TRUE(tap_load(d.file("r2.tap"), b, err)) << err;
    TapeComparison r = compare_through_tape(a.sig, b.sig);
    EXPECT_GE(double(r.matched), 0.99 * double(r.ref_changes)) << r.matched << " of " << r.ref_changes;
    EXPECT_EQ(r.stop, TAPE_STOP_NONE);
    for (const TapeDifference &f : r.first)
        EXPECT_NE(f.kind, TAPE_DIFF_MISSING) << "at " << f.ref_ns;
}

} // namespace
