// E, the PC as the recorder, against the simulator's X1 on the far end of
// the cable: what the X1 is answered, what it loads, what it saves, and
// what E says and writes. All on virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <random>

#include "cassette.h"
#include "testkit.h"

using testkit::SimRun;
using testkit::TempDir;

namespace
{

struct Session {
    SimRun run;
    std::vector<std::string> x1; /* the X1's trace events, in order */
};

/* magno-sim with the X1 doing `steps`, then E with the tool's args, in dir. */
Session emulate(const TempDir &dir, const std::string &steps, std::vector<std::string> sim_args,
                const std::vector<std::string> &tool_args)
{
    std::vector<std::string> args = {"--x1", steps, "--trace", "trace.csv", "--force-save"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    args.push_back("E");
    args.push_back("-c1000");
    args.insert(args.end(), tool_args.begin(), tool_args.end());
    Session s;
    s.run = testkit::run_sim(args, dir.path());
    for (const auto &e : testkit::only(testkit::read_trace(dir.file("trace.csv")), "x1"))
        s.x1.push_back(e.value);
    return s;
}

bool has(const std::string &out, const std::string &line)
{
    return out.find(line) != std::string::npos;
}

bool exists(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp)
        std::fclose(fp);
    return fp != nullptr;
}

/* The demo cassette as an image at 8000 Hz (its two programs and the
 * blank behind them). */
std::string demo_image(const TempDir &dir)
{
    SimRun r =
        testkit::run_sim({"--save-tape", "demo.tap", "--save-rate", "8000", "C", "-n", "-c1000"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file("demo.tap");
}

std::string compare(const std::string &a, const std::string &b)
{
    SimRun r = testkit::run_program(X1TAP_PATH, {"compare", a, b, "--tolerance"});
    return r.out + r.err;
}

/* The level changes of an X1EMU image, in ns from its start. */
std::vector<uint64_t> changes_ns(const std::string &path)
{
    std::string f = testkit::read_file(path);
    EXPECT_GE(f.size(), 4u);
    uint32_t rate = uint8_t(f[0]) | uint8_t(f[1]) << 8 | uint8_t(f[2]) << 16 | uint32_t(uint8_t(f[3])) << 24;
    std::vector<uint64_t> out;
    bool level = false;
    for (size_t i = 4; i < f.size(); i++)
        for (int b = 7; b >= 0; b--) {
            bool v = (uint8_t(f[i]) >> b) & 1;
            if (v != level) {
                uint64_t k = (i - 4) * 8 + (7 - b);
                out.push_back(k * 1000000000ull / rate);
                level = v;
            }
        }
    return out;
}

/* Every level change of `got` where `want` has it, counted from each
 * one's first change, within `slack` ns; "" or what differs first. */
std::string same_changes(const std::vector<uint64_t> &want, const std::vector<uint64_t> &got, uint64_t slack)
{
    if (want.size() != got.size())
        return "level changes " + std::to_string(got.size()) + " for " + std::to_string(want.size());
    for (size_t i = 1; i < want.size(); i++) {
        int64_t a = int64_t(want[i] - want[0]), b = int64_t(got[i] - got[0]);
        if (std::llabs(a - b) > int64_t(slack))
            return "change " + std::to_string(i) + " at " + std::to_string(b) + " ns for " +
                   std::to_string(a);
    }
    return "";
}

TEST(Emulate, EveryCommandIsAnsweredAsTheRecorderAnswersIt)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    /* the answers are the new state's code, the sensor byte for 80
     * (0x80 + 4 tape end + 2 protect + 1 tape in), the state for 81; REC
     * on the protected cassette and PLAY without one leave the state */
    struct Step {
        const char *cmd;
        const char *answer; /* as the trace writes it */
    };
    const Step steps[] = {
        {"c80", "answer 80 83"}, {"c81", "answer 81 01"}, {"c2", "answer 02 02"},  {"w0.5", nullptr},
        {"c81", "answer 81 02"}, {"c1", "answer 01 01"},  {"c3", "answer 03 03"},  {"w1", nullptr},
        {"c81", "answer 81 03"}, {"c4", "answer 04 04"},  {"w2", nullptr},         {"c81", "answer 81 01"},
        {"c5", "answer 05 05"},  {"u", nullptr},          {"c81", "answer 81 01"}, {"c6", "answer 06 06"},
        {"u", nullptr},          {"c81", "answer 81 01"}, {"ca", "answer 0a 01"},  {"c0", "answer 00 00"},
        {"c2", "answer 02 00"},  {"c80", "answer 80 80"}, {"c81", "answer 81 00"},
    };
    std::string script;
    std::vector<std::string> want;
    for (const Step &s : steps) {
        script += (script.empty() ? "" : ",") + std::string(s.cmd);
        if (s.answer)
            want.push_back(s.answer);
    }
    want.push_back("key");
    Session s = emulate(dir, script, {}, {demo});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
    EXPECT_EQ(s.x1, want);
    /* each change of the transport, once, with where the tape stood */
    for (const char *line :
         {"PLAY テープ0:00.0\n", "STOP テープ0:00.5\n", "FF テープ0:00.5\n", "REW テープ0:31.4\n",
          "STOP テープ0:00.0\n", "AFF テープ0:00.0\n", "AREW テープ0:00.5\n",
          "REC 拒否: 書き込み禁止のカセットです（-w で録音できます）\n", "EJECT テープ0:00.0\n",
          "PLAY 拒否: カセットが入っていません\n", "録音はありません（ファイルは書き込みません）\n"})
        EXPECT_TRUE(has(s.run.out, line)) << line << "\n" << s.run.out;
}

TEST(Emulate, LoadOfTheDemoCassetteReachesTheX1)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    Session s = emulate(dir, "c2,l,c81,c1", {"--x1-load", "heard.tap"}, {demo});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
    /* the X1 follows read data until the recorder stops at the tape's
     * end (BUSY HIGH), then its next command is answered */
    EXPECT_EQ(s.x1, (std::vector<std::string>{"answer 02 02", "load", "load-end", "answer 81 01",
                                              "answer 01 01", "key"}));
    EXPECT_TRUE(has(s.run.out, "PLAY テープ0:00.0\nSTOP テープ2:11.1\n")) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "再生: 2:11.1  録音: 0:00.0\n")) << s.run.out;
    EXPECT_TRUE(has(compare(demo, dir.file("heard.tap")), "within tolerance"));
    EXPECT_EQ(same_changes(changes_ns(demo), changes_ns(dir.file("heard.tap")), 1000000000 / 48000 + 5000),
              "");
    /* the cassette is not written when nothing was recorded */
    EXPECT_EQ(testkit::read_file(demo).size(), 4u + 569264 / 8);
}

TEST(Emulate, SaveOntoABlankCassetteIsWrittenOnExit)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    Session s = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-t3", "-s44100", "new.tap"});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "新しいカセット: 3分、44100Hzで録音します\n")) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "REC テープ0:00.0\nSTOP テープ1:11.1\n")) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "録音を'new.tap'に書き込みました\n")) << s.run.out;
    EXPECT_TRUE(has(compare(demo, dir.file("new.tap")), "within tolerance"));
    EXPECT_EQ(same_changes(changes_ns(demo), changes_ns(dir.file("new.tap")), 1000000000 / 44100 + 5000), "");
    /* no temporary file is left beside it */
    EXPECT_FALSE(exists(dir.file("new.tap.tmp")));
}

TEST(Emulate, SaveWithWReplacesTheImageAndWithoutItIsRefused)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    /* a short cassette of its own, recorded over by the demo */
    testkit::write_file(dir.file("own.tap"), testkit::x1emu_bytes(8000, std::string(8000, '\0')));
    Session refused = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"own.tap"});
    EXPECT_EQ(refused.run.status, 0) << refused.run.out;
    EXPECT_TRUE(has(refused.run.out, "REC 拒否: 書き込み禁止のカセットです")) << refused.run.out;
    EXPECT_EQ(testkit::read_file(dir.file("own.tap")).size(), 4u + 8000);

    Session s = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-w", "own.tap"});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "録音するとファイルを置き換えます\n")) << s.run.out;
    EXPECT_TRUE(has(compare(demo, dir.file("own.tap")), "within tolerance"));
}

/* -t with an existing image: the cassette's length, the image at its
 * start. Without it one minute of blank follows the image, and a SAVE of
 * the demo (71 s) from the start stops at the tape's end; on a cassette
 * of -t3 all of it goes on. An image longer than -t, or -t beyond what its
 * rate counts, is refused before the session, the file untouched. */
TEST(Emulate, TIsTheLengthOfTheExistingImagesCassette)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    const std::string own = testkit::x1emu_bytes(8000, std::string(1000, '\0')); /* one second */
    testkit::write_file(dir.file("own.tap"), own);
    Session short_tape = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-w", "own.tap"});
    EXPECT_EQ(short_tape.run.status, 0) << short_tape.run.out;
    EXPECT_FALSE(has(short_tape.run.out, "カセットの長さ")) << short_tape.run.out;
    EXPECT_TRUE(has(short_tape.run.out, "REC テープ0:00.0\nSTOP テープ1:01.0\n")) << short_tape.run.out;

    testkit::write_file(dir.file("own.tap"), own);
    Session s = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-w", "-t3", "own.tap"});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "カセットの長さ: 3分\n録音するとファイルを置き換えます\n")) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "REC テープ0:00.0\nSTOP テープ1:11.")) << s.run.out;
    EXPECT_TRUE(has(compare(demo, dir.file("own.tap")), "within tolerance"));

    struct Refusal {
        const char *why;
        uint32_t rate;
        size_t bytes;
        const char *t, *line;
    } refusals[] = {
        {"an image of two minutes on a one-minute cassette", 8000, 8000 * 120 / 8, "-t1",
         "カセット(-t 1分)がイメージ(2:00.0)より短いです\n"},
        {"more samples than 32 bits count at 200000 Hz", 200000, 1000, "-t200",
         "200000Hzのイメージのカセットは178分までです(-t)\n"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.why);
        const std::string image = testkit::x1emu_bytes(r.rate, std::string(r.bytes, '\x0f'));
        testkit::write_file(dir.file("long.tap"), image);
        Session no = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-w", r.t, "long.tap"});
        EXPECT_EQ(no.run.status, 1) << no.run.out;
        EXPECT_TRUE(has(no.run.out, r.line)) << no.run.out;
        EXPECT_FALSE(has(no.run.out, "エミュレーション開始")) << no.run.out;
        EXPECT_EQ(testkit::read_file(dir.file("long.tap")), image);
    }
}

TEST(Emulate, ASearchStopsAheadOfTheNextProgram)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    recorder_model::Cassette c;
    uint64_t len = 0;
    std::string err;
    ASSERT_TRUE(recorder_model::cassette_load(demo, c, len, err)) << err;
    c.length = len + 60000000000ull;
    /* from 3 s into the first program: the second one */
    uint64_t want = c.search_forward(3000000000ull);
    ASSERT_LT(want, len);
    Session s = emulate(dir, "c2,w3,c1,c5,u,c81", {}, {demo});
    char line[64];
    std::snprintf(line, sizeof line, "AFF テープ0:03.0\nSTOP テープ0:%02u.%u\n", unsigned(want / 1000000000),
                  unsigned(want / 100000000 % 10));
    EXPECT_TRUE(has(s.run.out, line)) << line << s.run.out;
    EXPECT_EQ(s.x1.back(), "key");
    EXPECT_EQ(s.x1[s.x1.size() - 2], "answer 81 01");
}

TEST(Emulate, ACommandDuringASearchBreaksItFirst)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    /* AREW from the tape's far end searches long enough to be broken */
    Session s = emulate(dir, "c3,w6,c6,w0.1,c81", {}, {demo});
    EXPECT_EQ(s.x1, (std::vector<std::string>{"answer 03 03", "answer 06 06", "break", "break-answer ff",
                                              "answer 81 01", "key"}));
}

TEST(Emulate, ABadFrameIsIgnored)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    Session s = emulate(dir, "c2,x,c81,c1", {}, {demo});
    EXPECT_EQ(s.x1,
              (std::vector<std::string>{"answer 02 02", "bad-frame", "answer 81 02", "answer 01 01", "key"}));
    EXPECT_EQ(s.run.status, 0) << s.run.out;
}

TEST(Emulate, ABreakDuringPlayOrRecordEndsItAndKeepsTheRecording)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    Session play = emulate(dir, "c2,l", {"--signal-at", "2500:INT"}, {demo});
    EXPECT_EQ(play.run.status, 0) << play.run.out;
    EXPECT_TRUE(has(play.run.out, "エミュレーションを終わります\n再生: 0:01.4  録音: 0:00.0\n"))
        << play.run.out;

    Session rec = emulate(dir, "ca,s", {"--x1-save", demo, "--signal-at", "4000:TERM"}, {"-t1", "new.tap"});
    EXPECT_EQ(rec.run.status, 0) << rec.run.out;
    EXPECT_TRUE(has(rec.run.out, "録音: 0:02.9\n")) << rec.run.out;
    EXPECT_TRUE(has(rec.run.out, "録音を'new.tap'に書き込みました\n")) << rec.run.out;
    /* what was recorded is the demo's start, change for change */
    std::vector<uint64_t> want = changes_ns(demo), got = changes_ns(dir.file("new.tap"));
    ASSERT_GT(got.size(), 100u);
    want.resize(got.size());
    EXPECT_EQ(same_changes(want, got, 1000000000 / 8000 + 5000), "");
}

TEST(Emulate, AHoldUpThatMovesALevelChangeIsReportedAndFailsTheSession)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    /* the demo's first program runs from 1.0 s to 3.33 s of tape, then
     * four seconds of silence; PLAY comes at about 1.014 s */
    struct Case {
        const char *why;
        const char *steps, *stall;
        int status;
        const char *says;
    } cases[] = {
        {"a stall in STOP is no distortion", "w2,c2,w1,c1", "1500:400", 0, "最大の遅れ: 401us\n"},
        {"nor one while the tape plays silence", "c2,w5,c1", "5000:300", 0, "最大の遅れ: 301us\n"},
        {"one while the tape plays the program is", "c2,w3,c1", "2500:300", 3,
         "PLAY中の遅れ: テープ0:01.4 300us\n"
         "再生・録音中に処理が遅れました。その部分は正しく伝わっていない可能性があります\n"
         "最大の遅れ: 301us\n"},
    };
    for (const Case &c : cases) {
        Session s = emulate(dir, c.steps, {"--stall", c.stall}, {demo});
        EXPECT_EQ(s.run.status, c.status) << c.why << "\n" << s.run.out;
        EXPECT_TRUE(has(s.run.out, c.says)) << c.why << "\n" << s.run.out;
        EXPECT_EQ(has(s.run.out, "中の遅れ"), c.status != 0) << c.why;
    }
}

TEST(Emulate, AHoldUpWhileRecordingIsReported)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    /* the SAVE's first program reaches write data from about 2 s on */
    Session s = emulate(dir, "ca,s,c1", {"--x1-save", demo, "--stall", "2600:200"}, {"-t2", "new.tap"});
    EXPECT_EQ(s.run.status, 3) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "REC中の遅れ: テープ0:01.5 ")) << s.run.out;
    /* the recording is written all the same: the X1's SAVE, distorted there */
    EXPECT_TRUE(has(s.run.out, "録音を'new.tap'に書き込みました\n")) << s.run.out;
}

TEST(Emulate, FilesAreRefusedBeforeTheSession)
{
    TempDir dir;
    testkit::write_file(dir.file("junk.tap"), std::string("RIFF"));
    Session junk = emulate(dir, "c81", {}, {"junk.tap"});
    EXPECT_EQ(junk.run.status, 3);
    EXPECT_TRUE(has(junk.run.out, "ファイル'junk.tap'がオープンできないか、ＴＡＰファイルではありません\n"));
    EXPECT_FALSE(has(junk.run.out, "エミュレーション開始"));
    Session nowhere = emulate(dir, "c81", {}, {"no/such/folder.tap"});
    EXPECT_EQ(nowhere.run.status, 3);
    EXPECT_TRUE(has(nowhere.run.out, "ファイル'no/such/folder.tap'がオープンできません\n"));
    EXPECT_FALSE(has(nowhere.run.out, "エミュレーション開始"));
}

TEST(Emulate, OtherWiringsOfTheCableAreTakenAsTheToolsPortOptionGivesThem)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    /* the second printer port; then every line of the X1 inverted on
     * the wire and BUSY and read data swapped on the data bits */
    const std::vector<std::vector<std::string>> wirings = {
        {"278,8f,10,40,20,279,50,40,20,10", "-p278"},
        {"378,8f,40,10,20,379,af,40,20,10", "-p378,8f,40,10,20,379,af,40,20,10"},
    };
    for (const auto &w : wirings) {
        Session s = emulate(dir, "c80,c2,w0.3,c1", {"--cable", w[0]}, {w[1], demo});
        EXPECT_EQ(s.x1, (std::vector<std::string>{"answer 80 83", "answer 02 02", "answer 01 01", "key"}))
            << w[1];
        EXPECT_TRUE(has(s.run.out, "PLAY テープ0:00.0\nSTOP テープ0:00.3\n")) << w[1] << s.run.out;
    }
}

TEST(Emulate, ATTuneImageKeepsItsFormatAndItsOwnProtectTab)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    std::string silence(4000, '\0');
    testkit::write_file(dir.file("open.tap"), testkit::ttune_bytes(8000, 32000, silence, 0, 1, 0, "MY TAPE"));
    testkit::write_file(dir.file("tab.tap"), testkit::ttune_bytes(8000, 32000, silence, 1, 1, 0, "MY TAPE"));
    Session tab = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-w", "tab.tap"});
    EXPECT_TRUE(has(tab.run.out, "イメージの書き込み禁止が付いているため録音できません\n")) << tab.run.out;
    EXPECT_TRUE(has(tab.run.out, "REC 拒否: 書き込み禁止のカセットです")) << tab.run.out;
    Session open = emulate(dir, "ca,s,c1", {"--x1-save", demo}, {"-w", "open.tap"});
    EXPECT_EQ(open.run.status, 0) << open.run.out;
    std::string f = testkit::read_file(dir.file("open.tap"));
    ASSERT_GT(f.size(), 40u);
    /* the header's name and format stay; the rate and the size are the
     * recording's */
    SimRun info = testkit::run_program(X1TAP_PATH, {"info", dir.file("open.tap")});
    EXPECT_TRUE(has(info.out, "T-TUNE")) << info.out;
    EXPECT_NE(f.find("MY TAPE"), std::string::npos);
    EXPECT_TRUE(has(compare(demo, dir.file("open.tap")), "within tolerance"));
}

TEST(Emulate, TheX1sLoadIsRefusedBeforeTheRunWhereItCannotGo)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    testkit::write_file(dir.file("taken.tap"), std::string("x"));
    for (const char *where : {"taken.tap", "no/such/folder.tap"}) {
        SimRun r =
            testkit::run_sim({"--x1", "c2,l1,c1", "--x1-load", where, "E", "-c1000", demo}, dir.path());
        EXPECT_EQ(r.status, 2) << where;
        EXPECT_EQ(r.out, "") << where << ": the tool never ran";
        EXPECT_TRUE(has(r.err, "--x1-load")) << r.err;
    }
    EXPECT_EQ(testkit::read_file(dir.file("taken.tap")), "x");
}

TEST(Emulate, AFullDiskLeavesNoImageAndFailsTheSession)
{
    TempDir dir;
    std::string demo = demo_image(dir);
    std::vector<std::string> args = {"--x1", "ca,s,c1", "--x1-save", demo, "E", "-c1000", "-t2", "new.tap"};
    SimRun r = testkit::run_sim(args, dir.path(), 20000);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, "ファイル'new.tap'にデータが書き込めません\n")) << r.out;
    EXPECT_FALSE(exists(dir.file("new.tap")));
}

/* An image of runs `low`..`high` samples wide (random, from the seed) at
 * `rate`, `secs` seconds of them between half a second of LOW before and
 * after, into dir as name. */
void write_runs_image(const TempDir &dir, const std::string &name, uint32_t rate, uint32_t secs,
                      uint32_t high, uint32_t seed)
{
    std::vector<uint32_t> runs = {rate / 2};
    uint64_t samples = 0;
    while (samples < uint64_t(secs) * rate) {
        auto r = testkit::random_runs(100000, high, seed++);
        for (uint32_t w : r)
            samples += w;
        runs.insert(runs.end(), r.begin(), r.end());
    }
    if (runs.size() % 2)
        runs.push_back(3);
    runs.push_back(rate / 2);
    testkit::write_file(dir.file(name), testkit::x1emu_bytes(rate, testkit::bits_from_runs(runs)));
}

/* A SAVE of eleven minutes of pulses 250 to 500 us wide (about 2700 level
 * changes a second) onto a new cassette: all of it recorded, change for
 * change, in the room kept for the tape. */
TEST(Emulate, ASaveLongerThanTenMinutesIsRecordedWhole)
{
    TempDir dir;
    write_runs_image(dir, "long.tap", 8000, 660, 4, 11);
    Session s = emulate(dir, "ca,s,c1", {"--x1-save", "long.tap"}, {"-t12", "new.tap"});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "REC テープ0:00.0\nSTOP テープ11:")) << s.run.out;
    EXPECT_FALSE(has(s.run.out, "録音の変化が多すぎて")) << s.run.out;
    EXPECT_TRUE(has(compare(dir.file("long.tap"), dir.file("new.tap")), "within tolerance"));
    EXPECT_EQ(same_changes(changes_ns(dir.file("long.tap")), changes_ns(dir.file("new.tap")),
                           1000000000 / 8000 + 5000),
              "");
}

/* Write data changing far faster than an X1 writes (24000 times a second)
 * onto a one-minute cassette: the room kept for it runs out, E says from
 * where the recording is not what came in and fails the session; what
 * fitted is written. */
TEST(Emulate, MoreChangesThanTheRoomKeptForThemAreSaidAndFailTheSession)
{
    TempDir dir;
    write_runs_image(dir, "fast.tap", 48000, 20, 2, 12);
    Session s = emulate(dir, "ca,s,c1", {"--x1-save", "fast.tap"}, {"-t1", "-s48000", "new.tap"});
    EXPECT_EQ(s.run.status, 3) << s.run.out;
    /* 360000 changes fit: 15 s of 24000 a second after the half second
     * of LOW ahead */
    EXPECT_TRUE(has(s.run.out, "録音の変化が多すぎて記録できませんでした: テープ0:15.")) << s.run.out;
    EXPECT_TRUE(has(s.run.out, "録音を'new.tap'に書き込みました\n")) << s.run.out;
    std::vector<uint64_t> in = changes_ns(dir.file("fast.tap")), got = changes_ns(dir.file("new.tap"));
    ASSERT_GE(got.size(), 360000u);
    in.resize(360000);
    got.resize(360000);
    EXPECT_EQ(same_changes(in, got, 1000000000 / 48000 + 5000), "");
}

/* Random images through E: loaded by the X1 and saved from it, judged by
 * the tolerant comparison and, change for change, against the image. */
struct Seed {
    uint32_t seed;
};
std::ostream &operator<<(std::ostream &os, const Seed &s)
{
    return os << "seed " << s.seed;
}
class EmulateCampaign : public ::testing::TestWithParam<Seed>
{
};

TEST_P(EmulateCampaign, LoadAndSaveOfRandomImages)
{
    const uint32_t seed = GetParam().seed;
    std::mt19937 rng(seed);
    const uint32_t rates[] = {8000, 11025, 22050, 44100, 48000};
    uint32_t rate = rates[rng() % 5];
    uint32_t save_rate = rates[rng() % 5];
    /* runs of 2 to 40 samples, LOW before and after */
    std::vector<uint32_t> runs = {rate / 2};
    auto r = testkit::random_runs(1000 + rng() % 2000, 2 + rng() % 38, seed);
    runs.insert(runs.end(), r.begin(), r.end());
    if (runs.size() % 2)
        runs.push_back(3);
    runs.push_back(rate / 2);
    TempDir dir;
    testkit::write_file(dir.file("in.tap"), testkit::x1emu_bytes(rate, testkit::bits_from_runs(runs)));
    uint64_t samples = 0;
    for (uint32_t w : runs)
        samples += w;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", double(samples) / rate + 0.5);

    Session load = emulate(dir, std::string("c2,l") + secs + ",c1", {"--x1-load", "heard.tap"}, {"in.tap"});
    ASSERT_EQ(load.run.status, 0) << load.run.out;
    EXPECT_TRUE(has(compare(dir.file("in.tap"), dir.file("heard.tap")), "within tolerance"));
    EXPECT_EQ(same_changes(changes_ns(dir.file("in.tap")), changes_ns(dir.file("heard.tap")),
                           1000000000 / 48000 + 5000),
              "");

    Session save = emulate(dir, "ca,s,c1", {"--x1-save", "in.tap"},
                           {"-t1", "-s" + std::to_string(save_rate), "new.tap"});
    ASSERT_EQ(save.run.status, 0) << save.run.out;
    EXPECT_TRUE(has(compare(dir.file("in.tap"), dir.file("new.tap")), "within tolerance"));
    EXPECT_EQ(same_changes(changes_ns(dir.file("in.tap")), changes_ns(dir.file("new.tap")),
                           1000000000 / save_rate + 5000),
              "");

    /* and with -w over an image of its own, silent and shorter: the
     * image becomes the recording, at its own rate */
    testkit::write_file(dir.file("own.tap"),
                        testkit::x1emu_bytes(save_rate, std::string(save_rate / 16, '\0')));
    Session over = emulate(dir, "ca,s,c1", {"--x1-save", "in.tap"}, {"-w", "own.tap"});
    ASSERT_EQ(over.run.status, 0) << over.run.out;
    EXPECT_TRUE(has(compare(dir.file("in.tap"), dir.file("own.tap")), "within tolerance"));
    EXPECT_EQ(same_changes(changes_ns(dir.file("in.tap")), changes_ns(dir.file("own.tap")),
                           1000000000 / save_rate + 5000),
              "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, EmulateCampaign,
                         ::testing::Values(Seed{1}, Seed{2}, Seed{3}, Seed{4}, Seed{5}));

} // namespace
