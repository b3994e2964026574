// The R command end to end on magno-sim: the dialogue, the existence and
// creatability refusals, silence trimming, and the captured signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "outfile.h"
#include "platform_api.h"
#include "publish.h"
#include "testkit.h"

using testkit::SimRun;
using testkit::TempDir;

namespace
{

// Puts whole R runs on a simulated recorder and checks what a user would see: console text, exit
// status and the image left on disk. A run test makes a TempDir, usually a cassette through
// tape_image, calls run_sim, then reads the image back through payload_of and inner_runs and,
// where the order of events matters, a trace. The ImageFile tests call the temporary-name
// functions directly instead; these keep their list of names inside the test process, so what one
// call registers a later plat_temp_remove_on_signal can delete.
const char *START = "周波数は1000MHzですね\n"
                    "ＣＺ８ＲＬ１　Ｉ／Ｆポート初期化 out_address=0378 , in_address =0379\n";

// Rebuilds the settings block the tool is expected to print; the defaults match a run given no
// options but the clock and a name. The buffer size has to agree with rate and minutes: 8000
// samples/s for 60 minutes is 3,600,000 bytes at 8 samples a byte, shown as 3515 KB, and one
// minute is 60,000 bytes, shown as 58.
std::string settings(const std::string &name, int rate = 8000, int minutes = 60, const char *jit = "50.00",
                     const char *jith = "50.00", int brk = 15, int idle = 3, int kb = 3515)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "ＣＺ８ＲＬ１のテープからファイルに記録します\n\n"
                  "ファイル名　　　　:%s\n"
                  "サンプリングレート:%dHz\n"
                  "最大時間　　　　　:%02d分\n"
                  "アジャストジッター:L=%s%%/H=%s%%\n"
                  "無音自動停止時間　:%dsec\n"
                  "自動停止時空白時間:%dsec\n"
                  "バッファーサイズ　:%dKB\n",
                  name.c_str(), rate, minutes, jit, jith, brk, idle, kb);
    return buf;
}

/* A cassette: one second of LOW lead-in, then the runs (an odd number of
 * them, so that the lead-out is LOW too), then half a second of LOW. */
std::string tape_image(TempDir &d, const std::vector<uint32_t> &runs, uint32_t rate = 8000)
{
    // Levels alternate from LOW, so an entry with an even index is LOW. With 101 runs the lead-out
    // has index 102 and is LOW; with an even number of runs it would be HIGH and the tape would
    // not end in silence.
    std::vector<uint32_t> all = {rate};
    all.insert(all.end(), runs.begin(), runs.end());
    all.push_back(rate / 2);
    std::string path = d.file("cassette.tap");
    testkit::write_file(path, testkit::x1emu_bytes(rate, testkit::bits_from_runs(all)));
    return path;
}

/* The captured image's payload after its 4-byte rate word. */
std::string payload_of(const std::string &path, uint32_t *rate = nullptr)
{
    std::string s = testkit::read_file(path);
    // A file too short for the rate word gives an empty payload and leaves *rate as the caller set
    // it, which is why callers start it at 0.
    if (s.size() < 4)
        return "";
    // The rate is stored low byte first: 40 1f 00 00 is 0x1f40, or 8000. Each char goes through
    // uint8_t so that a byte above 7f is not sign-extended, and the top byte is widened before the
    // shift by 24 so that it cannot overflow an int.
    if (rate)
        *rate = static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 |
                static_cast<uint8_t>(s[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
    return s.substr(4);
}

/* The inner runs (between the first and the last level change). */
std::vector<uint32_t> inner_runs(const std::string &payload)
{
    auto r = testkit::runs_of(payload, payload.size() * 8);
    // With fewer than two runs there is no level change, and the iterator range below would be
    // invalid. Exactly two runs give an empty result as well, by way of that range.
    if (r.size() < 2)
        return {};
    // The outer runs depend on when the capture began and how much silence was kept, so they are
    // dropped; what remains can be compared exactly with the runs given to tape_image.
    return std::vector<uint32_t>(r.begin() + 1, r.end() - 1);
}

/* The names in a folder, sorted. */
std::vector<std::string> dir_entries(const std::string &path)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same empty list as an empty folder.
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(dir);
    }
    // readdir promises no order, and the tests compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

} // namespace

// Jitter of 25 us is a fifth of the 125 us sample period at 8000 Hz. The run lengths must come out
// the same with it as without.
TEST(ReadCommand, CapturesTheSignalEdgeForEdge)
{
    for (double jitter : {0.0, 25.0}) {
        TempDir d;
        auto runs = testkit::random_runs(3001, 9, 11);
        std::string tape = tape_image(d, runs);
        std::string out = "out.tap";
        SimRun r = testkit::run_sim(
            {"--tape", tape, "--jitter-us", std::to_string(jitter), "R", "-c1000", "-k2", "-i1", "-t1", out},
            d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uint32_t rate = 0;
        std::string p = payload_of(d.file(out), &rate);
        EXPECT_EQ(rate, 8000u);
        EXPECT_EQ(inner_runs(p), runs) << "jitter " << jitter;
        EXPECT_NE(r.out.find("無音検出で自動停止しました\n"), std::string::npos);
        // 3001 runs between two stretches of silence make 3002 level changes: one into the first
        // run, 3000 between runs and one out of the last.
        EXPECT_NE(r.out.find("総エッジ数 3002\n"), std::string::npos) << r.out;
    }
}

TEST(ReadCommand, DialogueWithTrimming)
{
    /* 2 s of signal; the capture stops after 15 s of silence and keeps 3 */
    TempDir d;
    // 4001 runs of 4 samples are 16,004 samples, just over 2 s at 8000 Hz, and the count is odd as
    // tape_image needs.
    std::vector<uint32_t> runs(4001, 4);
    std::string tape = tape_image(d, runs);
    std::string out = "x.tap";
    SimRun r = testkit::run_sim({"--tape", tape, "R", "-c1000", out}, d.path());
    ASSERT_EQ(r.status, 0);
    std::string head = std::string(START) + "CZ8RL1センサー状態 TAPEEND=0,WPROTECT=0,WAPEIN=1\n" +
                       "CZ8RL1ステータス code=01h(STOP)\n" + settings(out) +
                       "－－－－－－－－－－サンプリング開始－－－－－－－－－－\n"
                       "何かキーを押してください\n"
                       "CZ8RL1ステータス code=02h(PLAY)\n"
                       "終了するまでロックします。ＣＭＴを停止でブレークします。\n"
                       "－－－－－－－－－－サンプリング終了－－－－－－－－－－\n"
                       "無音検出で自動停止しました\n"
                       "CZ8RL1ステータス code=01h(STOP)\n";
    // The comparison is by prefix, so the order of the whole dialogue up to the recorder's stop is
    // fixed, while the statistics after it are checked on their own.
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    std::string p = payload_of(d.file(out));
    /* silence kept: 3 s = 24000 samples, less the partial byte at the cut */
    auto all = testkit::runs_of(p, p.size() * 8);
    ASSERT_GE(all.size(), 3u);
    EXPECT_GE(all.back(), 24000u - 8);
    EXPECT_LE(all.back(), 24000u);
    // The expected time and size are worked out from the image itself, so the printed figures have
    // to describe the capture after the silence was cut, not the longer stretch that was sampled.
    uint32_t t = static_cast<uint32_t>(p.size() * 8 / 8000);
    char stats[256];
    std::snprintf(stats, sizeof stats,
                  "サンプリング時間 %02u:%02u\nサンプリングサイズ %zuKB\n総エッジ数 4002\n", t / 60, t % 60,
                  p.size() / 1024);
    EXPECT_NE(r.out.find(stats), std::string::npos) << r.out;
    // The label alone is looked for here; the percentages after it are not compared.
    EXPECT_NE(r.out.find("推奨ジッター LOW="), std::string::npos);
    EXPECT_EQ(testkit::tail(r.out, std::string("ファイル書き込み中\n完了！\n").size()),
              "ファイル書き込み中\n完了！\n");
}

TEST(ReadCommand, SecondRunWithTheSameNameIsRefusedBeforeTheRecorderStarts)
{
    TempDir d;
    std::string tape = tape_image(d, std::vector<uint32_t>(101, 5));
    std::string out = "same.tap";
    SimRun first = testkit::run_sim({"--tape", tape, "R", "-c1000", "-k1", "-i1", "-t1", out}, d.path());
    ASSERT_EQ(first.status, 0);
    std::string before = testkit::read_file(d.file(out));
    std::string trace = d.file("trace.csv");
    SimRun second = testkit::run_sim(
        {"--tape", tape, "--trace", trace, "R", "-c1000", "-k1", "-i1", "-t1", out}, d.path());
    EXPECT_EQ(second.status, 3);
    // The refusal has to follow directly after the settings block, with nothing printed behind it.
    // The buffer for one minute is 60,000 bytes, hence 58 KB.
    std::string tail =
        settings(out, 8000, 1, "50.00", "50.00", 1, 1, 58) + "すでに'" + out + "'が存在します\n";
    ASSERT_GE(second.out.size(), tail.size());
    EXPECT_EQ(testkit::tail(second.out, tail.size()), tail);
    EXPECT_EQ(testkit::read_file(d.file(out)), before) << "left unchanged";
    // The trace shows each command byte that reached the recorder as a frame, and PLAY is code 2.
    // The loop also passes when no frame was sent at all.
    auto frames = testkit::only(testkit::read_trace(trace), "rec");
    for (const auto &e : frames)
        EXPECT_NE(e.value, "frame 02") << "PLAY was never sent";
}

// Without a name the settings show a fixed text in its place, the line about writing is missing,
// and the run still ends in success.
TEST(ReadCommand, WithoutAFileOnlyReports)
{
    TempDir d;
    std::string tape = tape_image(d, std::vector<uint32_t>(101, 5));
    SimRun r = testkit::run_sim({"--tape", tape, "R", "-c1000", "-k1", "-i1", "-t1"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ファイル名　　　　:調査のみ\n"), std::string::npos);
    EXPECT_EQ(r.out.find("ファイル書き込み中"), std::string::npos);
    EXPECT_EQ(testkit::tail(r.out, std::string("完了！\n").size()), "完了！\n");
}

TEST(ReadCommand, ManualStartWithoutControlLines)
{
    TempDir d;
    std::string tape = tape_image(d, std::vector<uint32_t>(101, 5));
    std::string out = "n.tap";
    // With -n the user starts the tape by hand, so the prompt differs and no status line may
    // appear. The capture itself must be as good as in a controlled run, which the comparison of
    // the inner runs shows.
    SimRun r = testkit::run_sim({"--tape", tape, "R", "-n", "-c1000", "-k1", "-i1", "-t1", out}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("カセットを再生状態にしてから、何かキーを押してください\n"
                         "終了するまでロックします。"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("CZ8RL1ステータス"), std::string::npos) << "no exchange with the recorder";
    EXPECT_EQ(inner_runs(payload_of(d.file(out))), std::vector<uint32_t>(101, 5));
}

TEST(ReadCommand, RecorderStoppingEndsTheCapture)
{
    TempDir d;
    // 40,001 runs of 3 samples last about 15 s, so the recorder stops while the signal is still
    // running and the end cannot come from the silence stop.
    std::string tape = tape_image(d, std::vector<uint32_t>(40001, 3));
    SimRun r =
        testkit::run_sim({"--tape", tape, "--stop-after", "3", "R", "-c1000", "-t1", "s.tap"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("カセットが停止しました\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("完了！\n"), std::string::npos);
}

TEST(ReadCommand, FullBuffer)
{
    TempDir d;
    // 600,003 samples are about 75 s of signal, more than the one minute allowed by -t1. The
    // buffer therefore fills first, at 60 * 8000 / 8 = 60,000 bytes, which prints as 58 KB.
    std::string tape = tape_image(d, std::vector<uint32_t>(200001, 3));
    std::string out = "f.tap";
    SimRun r = testkit::run_sim({"--tape", tape, "R", "-c1000", "-t1", out}, d.path());
    EXPECT_NE(r.out.find("最大時間経過\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("サンプリング時間 01:00\nサンプリングサイズ 58KB\n"), std::string::npos);
    EXPECT_EQ(payload_of(d.file(out)).size(), 60000u);
}

TEST(ReadCommand, SpeedErrorStillStopsReportsAndWrites)
{
    /* the line after the message says how far behind the loop was (past a
     * whole period, no more than the 400 us stall plus one) against the
     * sample period, both to the nearest microsecond */
    const struct {
        uint32_t rate;
        unsigned period_us;
    } cases[] = {{8000, 125}, {44100, 23}}; /* 22.675 us */
    for (const auto &c : cases) {
        TempDir d;
        // Both rates are even, so rate + 1 is an odd number of runs. At 4 samples each they last
        // about 4 s whatever the rate, which keeps the stall inside the signal.
        std::string tape = tape_image(d, std::vector<uint32_t>(c.rate + 1, 4), c.rate);
        std::string out = "late.tap";
        SimRun r = testkit::run_sim(
            {"--tape", tape, "--stall", "1500:400", "R", "-c1000", "-s" + std::to_string(c.rate), "-t1", out},
            d.path());
        const std::string head = "処理速度エラーです、ＰＣの処理速度が遅すぎました\nループの遅れ:";
        const std::string rest = "us（サンプル周期" + std::to_string(c.period_us) +
                                 "us）— magno-doctorで原因を調べられます\n"
                                 "-g を付けると遅れを記録して取り込みを続けます\n"
                                 "CZ8RL1ステータス code=01h(STOP)\nサンプリング時間 ";
        // The text is located in two parts because the delay between them varies from run to run:
        // first the fixed head, then the number, then the rest right behind it.
        size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << c.rate << r.out;
        unsigned late = 0;
        int used = 0;
        // %n stores how many characters the number took and is not counted in the result, hence 1.
        // The stored length tells where the fixed text must go on.
        ASSERT_EQ(std::sscanf(r.out.c_str() + at + head.size(), "%u%n", &late, &used), 1);
        // For 8000 Hz the accepted range is 125 to 525 us, for 44100 Hz 23 to 423 us.
        EXPECT_GE(late, c.period_us) << c.rate;
        EXPECT_LE(late, 400 + c.period_us) << c.rate;
        EXPECT_EQ(r.out.compare(at + head.size() + used, rest.size(), rest), 0) << c.rate << r.out;
        EXPECT_EQ(r.status, 3) << "the image is written, but the tape was not captured to its end";
        EXPECT_NE(r.out.find("ファイル書き込み中\n完了！\n"), std::string::npos) << c.rate;
        EXPECT_GT(payload_of(d.file(out)).size(), 0u) << c.rate;
    }
}

TEST(ReadCommand, UnwritableImageIsRefusedBeforeTheRecorderStarts)
{
    TempDir d;
    std::string tape = tape_image(d, std::vector<uint32_t>(101, 5));
    // The folder of this name does not exist, and --force-save does not get past that: the tool
    // must find out before it prints the start of sampling or sends PLAY.
    for (std::string out : {"no/such/dir/x.tap"}) {
        std::string trace = d.file("t.csv");
        SimRun r = testkit::run_sim(
            {"--tape", tape, "--force-save", "--trace", trace, "R", "-c1000", "-k1", "-i1", "-t1", out},
            d.path());
        EXPECT_EQ(r.status, 3);
        std::string tail = "ファイル'" + out + "'がオープンできません\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << r.out;
        EXPECT_EQ(count(r.out, "サンプリング開始"), 0u);
        for (const auto &e : testkit::only(testkit::read_trace(trace), "rec"))
            EXPECT_NE(e.value, "frame 02");
    }
}

TEST(ReadCommand, ImageThatCannotBeWrittenWholeIsReported)
{
    /* files limited to 500 bytes, as on a full disk: a small payload waits
     * in the stream's buffer and is refused when the image is closed, a
     * large one while it is written; either way nothing claims success */
    for (uint32_t runs : {101u, 20001u}) {
        // With about a second of silence on either side, 101 runs of 5 samples come to roughly 2
        // KB and 20,001 runs to roughly 14 KB. Both exceed the 500 byte limit, but they meet it at
        // different moments of the writing.
        TempDir d;
        std::string tape = tape_image(d, std::vector<uint32_t>(runs, 5));
        SimRun r =
            testkit::run_sim({"--tape", tape, "R", "-c1000", "-k1", "-i1", "-t1", "x.tap"}, d.path(), 500);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.out.find("ファイル書き込み中\nファイル'x.tap'にデータが書き込めません\n"),
                  std::string::npos)
            << runs << r.out;
        EXPECT_EQ(r.out.find("完了！"), std::string::npos) << runs;
        // The cassette made by the test is the one file allowed to remain, so a leftover under
        // whatever temporary name would show up here.
        EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{"cassette.tap"})
            << runs << ": nothing at the name, no temporary file left";
    }
}

TEST(ReadCommand, NoCassetteRefusesPlay)
{
    TempDir d;
    SimRun r = testkit::run_sim({"--no-tape", "R", "-c1000", "e.tap"}, d.path());
    EXPECT_EQ(r.status, 3);
    // The failure line names the request, 2 for PLAY, and the state that came back, 0 for EJECT.
    // Nothing about sampling may follow it.
    std::string tail = "何かキーを押してください\n"
                       "CZ8RL1制御に失敗しました 要求=2 ステータス=0\n"
                       "CZ8RL1ステータス code=00h(EJECT)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << r.out;
    struct stat st;
    EXPECT_NE(stat(d.file("e.tap").c_str(), &st), 0) << "nothing written";
}

TEST(ReadCommand, DemoCassetteGivesBothPrograms)
{
    TempDir d;
    SimRun r = testkit::run_sim({"R", "-c1000", "demo.tap"}, d.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("無音検出で自動停止しました\n"), std::string::npos);
    uint32_t rate = 0;
    std::string p = payload_of(d.file("demo.tap"), &rate);
    EXPECT_EQ(rate, 8000u);
    /* two bursts of signal with a gap of more than a second between them,
     * then the 3 s of silence kept */
    auto runs = testkit::runs_of(p, p.size() * 8);
    ASSERT_GT(runs.size(), 100u);
    int gaps = 0;
    // The first and last runs are left out, being the lead-in and the silence kept at the end.
    // Writing the bound as i + 1 < size() avoids a subtraction on an unsigned size. A run above
    // 8000 samples is longer than one second.
    for (size_t i = 1; i + 1 < runs.size(); i++)
        if (runs[i] > 8000)
            gaps++;
    EXPECT_EQ(gaps, 1) << "one gap between the programs";
    EXPECT_GE(runs.back(), 24000u - 8);
    EXPECT_LE(runs.back(), 24000u);
}

// The kind of thing found at the name makes no difference, and neither does --force-save: each
// case ends in the same message and status 3, with PLAY unsent and the entry as it was.
TEST(ReadCommand, AnythingAtTheNameIsRefusedAndLeftAsItIs)
{
    TempDir d;
    std::string tape = tape_image(d, std::vector<uint32_t>(101, 5));
    const struct {
        const char *why;
        std::string name;
        std::string bytes; /* written there first (empty: made below) */
    } cases[] = {
        {"a text file", "notes.txt", "side A: BASIC, side B: games\n"},
        {"an image at a rate no image may carry", "slow.tap",
         testkit::x1emu_bytes(999, std::string(64, '\x0f'))},
        {"an image of this tool", "old.tap", testkit::x1emu_bytes(8000, std::string(64, '\x0f'))},
        {"an empty file", "empty.tap", ""},
        {"a folder", "folder", ""},
        {"a link that leads nowhere", "dangling", ""},
        {"an X1EMU file too long to open", "huge.tap", ""},
        {"a device, by its absolute path", "/dev/null", ""},
    };
    for (const auto &c : cases) {
        // A name that begins with a slash is used as it stands; the others are placed in the
        // test's folder, where the tool runs. The last branch below tests the slash again so that
        // nothing is written to the device.
        std::string path = c.name[0] == '/' ? c.name : d.file(c.name);
        if (c.name == "folder")
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else if (c.name == "dangling")
            ASSERT_EQ(symlink("nowhere.tap", path.c_str()), 0);
        else if (c.name == "huge.tap") {
            /* 600 MiB, sparse: its rate word says 8000 */
            testkit::write_file(path, testkit::x1emu_bytes(8000, ""));
            ASSERT_EQ(truncate(path.c_str(), 600L << 20), 0);
        } else if (c.name[0] != '/')
            testkit::write_file(path, c.bytes);
        // lstat looks at the entry itself. With stat the link that leads nowhere would fail here,
        // and after the run a link replaced by a file could go unnoticed.
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0) << c.why;
        // Contents are read for regular files under 1 MiB, which leaves out the folder, the
        // device, the link and the 600 MiB file. Those are compared by mode and size alone.
        std::string content =
            S_ISREG(before.st_mode) && before.st_size < (1 << 20) ? testkit::read_file(path) : "";

        std::string trace = d.file("t.csv");
        SimRun r = testkit::run_sim(
            {"--tape", tape, "--force-save", "--trace", trace, "R", "-c1000", "-k1", "-i1", "-t1", c.name},
            d.path());
        EXPECT_EQ(r.status, 3) << c.why;
        std::string tail = "すでに'" + c.name + "'が存在します\n";
        EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << c.why << r.out;
        for (const auto &e : testkit::only(testkit::read_trace(trace), "rec"))
            EXPECT_NE(e.value, "frame 02") << c.why << ": PLAY was never sent";
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.why;
        // The mode holds the type of the entry as well as its permissions, so a folder or link
        // turned into a plain file fails here.
        EXPECT_EQ(after.st_mode, before.st_mode) << c.why;
        EXPECT_EQ(after.st_size, before.st_size) << c.why;
        if (!content.empty()) {
            EXPECT_EQ(testkit::read_file(path), content) << c.why << ": byte for byte";
        }
    }
}

TEST(ReadCommand, CaptureWithNoSamplesWritesNoImage)
{
    /* an input port that reads all ones: BUSY HIGH at the first pass */
    TempDir d;
    SimRun r = testkit::run_sim({"--cable", "278,1,2,4,8,2a9,ff,10,20,40", "R", "-c1000", "e.tap"}, d.path());
    EXPECT_EQ(r.status, 3);
    // The statistics are still printed for an empty capture, and the verdict comes after them in
    // place of the writing step.
    std::string tail = "サンプリングサイズ 0KB\n"
                       "総エッジ数 1\n"
                       "推奨ジッター LOW=99.99% HIGH=98.36%\n"
                       "サンプリングデータがありません\n";
    EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << r.out;
    // No cassette file was made for this run, so the folder has to be entirely empty.
    EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{}) << "no image, no temporary file";
}

TEST(ReadCommand, AbsolutePathIsTheFileName)
{
    TempDir d;
    std::string tape = tape_image(d, std::vector<uint32_t>(101, 5));
    std::string out = d.file("abs.tap");
    // The test means something only if the name really is absolute, so that is settled before the
    // run.
    ASSERT_EQ(out[0], '/');
    SimRun r = testkit::run_sim({"--tape", tape, "R", "-c1000", "-k1", "-i1", "-t1", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ファイル名　　　　:" + out + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(inner_runs(payload_of(out)), std::vector<uint32_t>(101, 5));
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"abs.tap", "cassette.tap"}));
}

TEST(ImageFile, PublishingNeverReplacesWhatAppearedAtTheName)
{
    TempDir d;
    char tmp[4096];
    std::string name = d.file("x.tap");
    // The return values differ between these functions: plat_temp_beside gives 1 when it has found
    // a name, while plat_temp_publish gives 0 when the file took its name and 1 when the name was
    // taken.
    ASSERT_EQ(plat_temp_beside(name.c_str(), tmp, sizeof tmp), 1);
    // rfind with position 0 can match at the very start alone, so this asks whether the temporary
    // name begins with the full final path.
    EXPECT_EQ(std::string(tmp).rfind(name, 0), 0u) << "beside the name, in its folder";
    testkit::write_file(tmp, "capture");
    testkit::write_file(name, "someone else's");
    EXPECT_EQ(plat_temp_publish(tmp, name.c_str()), 1);
    EXPECT_EQ(testkit::read_file(name), "someone else's");
    EXPECT_EQ(testkit::read_file(tmp), "capture") << "the capture stays where it was";

    // Once the name is free the same temporary file can be published: a refused attempt leaves it
    // usable for another try.
    std::remove(name.c_str());
    EXPECT_EQ(plat_temp_publish(tmp, name.c_str()), 0);
    EXPECT_EQ(testkit::read_file(name), "capture");
    EXPECT_FALSE(plat_path_exists(tmp));
    plat_temp_remove_on_signal();
    EXPECT_TRUE(plat_path_exists(name.c_str())) << "a published image is no longer the signal's to remove";
}

/* An image written anew over the one it came from (E's -t with an
 * existing image) replaces it, and is then no longer a temporary file: a
 * later signal leaves whatever comes to have that temporary name. */
TEST(ImageFile, ReplacingTakesTheNameAndLeavesTheList)
{
    TempDir d;
    char tmp[4096];
    std::string name = d.file("e.tap");
    testkit::write_file(name, "the image before");
    ASSERT_EQ(plat_temp_beside(name.c_str(), tmp, sizeof tmp), 1);
    testkit::write_file(tmp, "the image after");
    // Unlike plat_temp_publish, this call succeeds although the name is in use, and the old
    // content is gone afterwards.
    EXPECT_EQ(plat_temp_replace(tmp, name.c_str()), 0);
    EXPECT_EQ(testkit::read_file(name), "the image after");
    EXPECT_FALSE(plat_path_exists(tmp));
    // A new file is put at the old temporary name so that a stale entry would be noticed: if the
    // name were still listed, the cleanup below would delete this file.
    testkit::write_file(tmp, "someone else's");
    plat_temp_remove_on_signal();
    EXPECT_TRUE(plat_path_exists(tmp)) << "the replaced image's temporary name was still listed";
    EXPECT_TRUE(plat_path_exists(name.c_str()));
}

TEST(ImageFile, SignalRemovesTheImageStillBeingWritten)
{
    TempDir d;
    char tmp[4096];
    std::string name = d.file("y.tap");
    ASSERT_EQ(plat_temp_beside(name.c_str(), tmp, sizeof tmp), 1);
    // The explicit length 4 is needed because the rate word, 8000 low byte first, contains zero
    // bytes that would otherwise end the string early.
    testkit::write_file(tmp, std::string("\x40\x1f\0\0", 4) + "half a capture");
    plat_temp_remove_on_signal();
    EXPECT_FALSE(plat_path_exists(tmp));
    EXPECT_FALSE(plat_path_exists(name.c_str()));
}

/* An image and its map named together: the map first; where a name is
 * taken, what was there stays, the capture keeps its temporary name and
 * its map stands beside it, and nothing at the map's kept name is
 * replaced either. */
TEST(ImageFile, ImageAndMapTakeTheirNamesTogetherOrStayTogether)
{
    // In both results 0 means the name was taken over and 1 that it was already in use. An image_r
    // of 2 means the image was held back because its map could not be named, even though the
    // image's own name was free.
    struct Case {
        const char *why;
        bool image_taken, map_taken, kept_taken;
        int map_r, image_r;
        const char *image, *map, *kept_image, *kept_map; /* what each name holds after, "" nothing */
    } cases[] = {
        {"both names free", false, false, false, 0, 0, "capture", "map", "", ""},
        {"the map's name taken", false, true, false, 1, 2, "", "theirs", "capture", "map"},
        {"the image's name taken", true, false, false, 0, 1, "theirs", "", "capture", "map"},
        {"the image's and the kept map's name taken", true, false, true, 0, 1, "theirs", "map", "capture",
         "theirs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        const std::string image = d.file("c.tap"), map = d.file("c.tap.gaps");
        char tmp[4096], maptmp[4096];
        ASSERT_EQ(plat_temp_beside(map.c_str(), maptmp, sizeof maptmp), 1);
        ASSERT_EQ(plat_temp_beside(image.c_str(), tmp, sizeof tmp), 1);
        // The kept map is named after the image's temporary file, not after its final name, so the
        // two can still be matched when neither got the name it wanted.
        const std::string kept = std::string(tmp) + ".gaps";
        testkit::write_file(tmp, "capture");
        testkit::write_file(maptmp, "map");
        if (c.image_taken)
            testkit::write_file(image, "theirs");
        if (c.map_taken)
            testkit::write_file(map, "theirs");
        if (c.kept_taken)
            testkit::write_file(kept, "theirs");
        // No case expects -9, so a call that failed to report on the map would be caught.
        int map_r = -9;
        EXPECT_EQ(plat_temp_publish_with_map(tmp, image.c_str(), maptmp, map.c_str(), kept.c_str(), &map_r),
                  c.image_r);
        EXPECT_EQ(map_r, c.map_r);
        // A missing file reads as an empty string, which is how the table writes "nothing there".
        // This works because each file made here has some content.
        auto holds = [](const std::string &path) {
            return plat_path_exists(path.c_str()) ? testkit::read_file(path) : std::string();
        };
        EXPECT_EQ(holds(image), c.image);
        EXPECT_EQ(holds(map), c.map);
        EXPECT_EQ(holds(tmp), c.kept_image);
        // When the image is refused after its map was named, the map moves on to the kept name. If
        // that is taken too, it stays at its first name, as the last case shows, so the map is not
        // lost.
        EXPECT_EQ(holds(kept), c.kept_map);
        EXPECT_FALSE(plat_path_exists(maptmp)) << "the map's temporary name is always given up";
    }
}

/* In the simulator the tool and the simulator's outputs share a process:
 * a signal that ends the tool's run takes the image and its map still
 * being written, and leaves the trace the simulator saves after it; the
 * program's own end takes the outputs. */
TEST(ImageFile, SignalToTheToolLeavesTheOutputsOfTheProgram)
{
    TempDir d;
    char image[4096], map[4096];
    ASSERT_EQ(plat_temp_beside(d.file("z.tap").c_str(), image, sizeof image), 1);
    ASSERT_EQ(plat_temp_beside(d.file("z.tap.gaps").c_str(), map, sizeof map), 1);
    OutFile trace;
    std::string err;
    ASSERT_TRUE(out_prepare(trace, d.file("t.csv"), err)) << err;
    ASSERT_TRUE(out_begin(trace, err)) << err;
    // The path is copied while the output is open, because the checks after each cleanup need it.
    const std::string trace_temp = out_path(trace);

    plat_temp_remove_on_signal();
    EXPECT_FALSE(plat_path_exists(image));
    EXPECT_FALSE(plat_path_exists(map));
    EXPECT_TRUE(plat_path_exists(trace_temp.c_str())) << "the simulator's trace is not the tool's to remove";

    // This call names the group it clears. The trace survived the tool's cleanup above and has to
    // go now, without ever having appeared under its final name.
    publish_temps_unlink(PUBLISH_OUTPUT);
    EXPECT_FALSE(plat_path_exists(trace_temp.c_str()));
    EXPECT_FALSE(plat_path_exists(d.file("t.csv").c_str()));
}

TEST(ReadCommand, StopSignalDuringTheCaptureKeepsEverySample)
{
    /* a second of signal, then silence; the signal comes 3 s into the run,
     * inside the silence, before the silence stop: the capture ends there
     * as if the recorder had stopped, the silence is not cut, the recorder
     * gets STOP and the image holds every whole byte sampled */
    const struct {
        const char *sig;
        uint32_t rate;
    } cases[] = {{"INT", 8000}, {"TERM", 44100}, {"HUP", 200000}};
    for (const auto &c : cases) {
        TempDir d;
        // A tenth of the rate, at 10 samples a run, is one second of signal. The extra run keeps
        // the count odd at all three rates: 801, 4411 and 20,001.
        std::string tape = tape_image(d, std::vector<uint32_t>(c.rate / 10 + 1, 10), c.rate);
        std::string out = "b.tap", trace = d.file("t.csv");
        SimRun r =
            testkit::run_sim({"--tape", tape, "--trace", trace, "--signal-at", std::string("3000:") + c.sig,
                              "R", "-c1000", "-s" + std::to_string(c.rate), "-t1", out},
                             d.path());
        EXPECT_EQ(r.status, 0) << c.sig << r.out << r.err;
        EXPECT_NE(r.out.find("－－－－－－－－－－サンプリング終了－－－－－－－－－－\n中断されました\n"
                             "CZ8RL1ステータス code=01h(STOP)\n"),
                  std::string::npos)
            << c.sig << r.out;
        EXPECT_EQ(testkit::tail(r.out, std::string("ファイル書き込み中\n完了！\n").size()),
                  "ファイル書き込み中\n完了！\n")
            << c.sig;

        auto all = testkit::read_trace(trace);
        uint64_t t_loop = 0, t_signal = 0, t_stop = 0;
        for (const auto &e : all) {
            // The exchange that sends STOP closes the gate again after the signal, so cli events
            // stop counting once t_signal is set.
            if (e.ev == "cli" && !t_signal)
                t_loop = e.t; /* the last masked stretch before the signal: the capture */
            else if (e.ev == "signal")
                t_signal = e.t;
            else if (t_signal && e.ev == "rec" && e.value == "frame 01")
                t_stop = e.t;
        }
        // The times are unsigned: if the signal came before the loop, the difference below would
        // wrap to a huge number of samples.
        ASSERT_GT(t_signal, t_loop) << c.sig;
        EXPECT_GT(t_stop, t_signal) << c.sig << ": STOP sent after the break";

        uint32_t rate = 0;
        std::string p = payload_of(d.file(out), &rate);
        EXPECT_EQ(rate, c.rate) << c.sig;
        // Nanoseconds times rate over 10^9 gives the samples due by the signal. Two seconds at
        // 8000 Hz would be 16,000 samples or 2000 bytes, and the checks then accept 1999 to 2001.
        uint64_t samples = (t_signal - t_loop) * c.rate / 1000000000u;
        EXPECT_GE(p.size() + 1, samples / 8) << c.sig << ": every sample up to the signal";
        EXPECT_LE(p.size(), samples / 8 + 1) << c.sig;
        /* a silence stop would have cut 12 s, more than the whole capture */
        EXPECT_GT(testkit::runs_of(p, p.size() * 8).back(), c.rate / 2) << c.sig << ": the silence is kept";
    }
}

TEST(ReadCommand, StopSignalThatHoldsTheLoopUpIsStillABreak)
{
    /* the signal is taken on the loop's own CPU: when its handling makes
     * the pass late, the capture ends as the break it is, not as too slow */
    TempDir d;
    // 8001 runs of 4 samples are about 4 s of signal, so the break falls among level changes and
    // not in silence. The 400 us stall given for the same moment is more than three sample
    // periods, enough to count as too slow on its own.
    std::string tape = tape_image(d, std::vector<uint32_t>(8001, 4));
    SimRun r = testkit::run_sim(
        {"--tape", tape, "--stall", "1500:400", "--signal-at", "1500:INT", "R", "-c1000", "-t1", "b.tap"},
        d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("サンプリング終了－－－－－－－－－－\n中断されました\nCZ8RL1ステータス code=01h(STOP)\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("処理速度エラー"), std::string::npos) << r.out;
    EXPECT_GT(payload_of(d.file("b.tap")).size(), 0u);
}

namespace
{

TEST(ReadCommand, ACaptureWithoutOneLevelChangeIsNoSuccess)
{
    /* a blank tape: the statistics, then the verdict instead of success;
     * with a name the silence is still written (three seconds of it) */
    const std::string tail = "総エッジ数 0\n"
                             "推奨ジッター LOW=99.99% HIGH=99.99%\n"
                             "信号がありませんでした（エッジ0）\n";
    struct {
        const char *why;
        std::string name;
    } cases[] = {{"report only", ""}, {"into an image", "b.tap"}};
    for (const auto &c : cases) {
        TempDir d;
        std::vector<std::string> args = {"--blank", "60", "R", "-c1000"};
        // An empty name must be left off altogether, since it is the missing argument that makes
        // the run report without writing.
        if (!c.name.empty())
            args.push_back(c.name);
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, 3) << c.why;
        // With a name, the line about writing follows the verdict and ends the output; the usual
        // success line is absent in both cases and the status is 3.
        std::string want = c.name.empty() ? tail : tail + "ファイル書き込み中\n";
        EXPECT_EQ(testkit::tail(r.out, want.size()), want) << c.why << "\n" << r.out;
        EXPECT_EQ(r.out.find("完了！"), std::string::npos) << c.why;
        if (!c.name.empty()) {
            // Three seconds at 8000 samples/s and 8 samples a byte are 3000 bytes, all zero
            // because the level stayed LOW.
            EXPECT_EQ(payload_of(d.file(c.name)), std::string(3 * 8000 / 8, '\0')) << c.why;
        }
    }
}

} // namespace
