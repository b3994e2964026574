// W -v through magno-sim: the image written, the tape rewound and read
// back as V reads it, and written again while it does not match and writes
// are left; breaks at each step end it with the recorder stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "testkit.h"

using testkit::SimRun;

namespace
{

/* A second of blank tape, runs of 2 to 8 samples at 8000 Hz (about four
 * seconds of data), a second of blank tape. */
std::string program()
{
    // The 6001 random runs are an odd number, so the blank stretches before and after them are at
    // the same level. The times in the table below count on this length: 1 s, about 3.75 s of data
    // (6001 runs of 5 samples on average), 1 s. With another length the hold-ups and breaks would
    // land in other steps.
    std::vector<uint32_t> runs = {8000};
    for (uint32_t r : testkit::random_runs(6001, 8, 31))
        runs.push_back(r);
    runs.push_back(8000);
    return testkit::x1emu_bytes(8000, testkit::bits_from_runs(runs));
}

// Counts without overlap by going on behind each hit. what must not be empty, or the search would
// stay at the same place and never end.
size_t count_of(const std::string &out, const std::string &what)
{
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + what.size()))
        n++;
    return n;
}

// The line keeps its newline, so the expected strings end in one. For "a\nb\n" the search goes
// back from index 2, past the final newline, finds the one at 1 and returns "b\n". An empty output
// gives an empty string.
std::string last_line(const std::string &out)
{
    size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    size_t begin = out.rfind('\n', end ? end - 1 : 0);
    return out.substr(begin == std::string::npos ? 0 : begin + 1);
}

/* The recorder's last state in the trace (as it started: STOP, or EJECT
 * without a cassette, if it never changed). */
std::string last_state(const std::vector<testkit::Event> &all, const std::string &start)
{
    // Each state event replaces the one before, so the last in the trace wins. "state STOP" loses
    // its first 6 characters and leaves "STOP"; other events of the recorder are passed over.
    std::string state = start;
    for (const auto &e : testkit::only(all, "rec"))
        if (e.value.rfind("state ", 0) == 0)
            state = e.value.substr(6);
    return state;
}

// Announces a write and is counted for Case::writes. It is expected even where nothing gets
// recorded: the write-protected and the no-cassette rows both count one.
const char *WRITE = "－－－－－－－－－－書き出し開始－－－－－－－－－－\n";
// Belongs to the comparison, not to the capture before it, so a verify broken off while sampling
// adds nothing to Case::verifies.
const char *VERIFY = "イメージと照合しています\n";
const char *LATE = "再生が遅れました: ";

// The counts are exact, while shown lists only some of the output; last must match the whole final
// line, newline included.
struct Case {
    const char *why;
    std::vector<std::string> sim; /* besides the trace (and 60 s of blank tape unless given) */
    std::vector<std::string> tool;
    int status;
    size_t writes, verifies, late;
    std::vector<std::string> shown; /* in this order */
    std::string last;
};

// gtest prints a failing row with this; without it the struct would be dumped as bytes.
std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

class WriteVerify : public ::testing::TestWithParam<Case>
{
};

// Each row gets a folder of its own, so prog.tap and t.csv are not shared between rows. The checks
// are EXPECT, so one failure does not hide the ones after it.
TEST_P(WriteVerify, LinesStatusAndTheRecorderStopped)
{
    const Case &c = GetParam();
    testkit::TempDir d;
    testkit::write_file(d.file("prog.tap"), program());
    std::vector<std::string> args = {"--trace", "t.csv"};
    // A row that sets its own tape length or takes the cassette out must not get the 60 s tape as
    // well.
    if (std::find(c.sim.begin(), c.sim.end(), "--blank") == c.sim.end() &&
        std::find(c.sim.begin(), c.sim.end(), "--no-tape") == c.sim.end())
        args.insert(args.end(), {"--blank", "60"});
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    // The simulator's options stand before W, the tool's after it, and the image comes last.
    args.insert(args.end(), {"W", "-c1000", "-i2", "-k2"});
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    args.push_back("prog.tap");
    SimRun r = testkit::run_sim(args, d.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, WRITE), c.writes) << r.out;
    EXPECT_EQ(count_of(r.out, VERIFY), c.verifies) << r.out;
    EXPECT_EQ(count_of(r.out, LATE), c.late) << r.out;
    // at moves behind each hit, so a string listed three times must appear three times. After a
    // miss it stays put, and the later strings are still looked for from the last hit.
    size_t at = 0;
    for (const std::string &s : c.shown) {
        size_t found = r.out.find(s, at);
        EXPECT_NE(found, std::string::npos) << "'" << s << "' (in order) in\n" << r.out;
        if (found != std::string::npos)
            at = found + s.size();
    }
    EXPECT_EQ(last_line(r.out), c.last) << r.out;
    /* whatever happened, the tape is not left moving */
    const bool cassette = std::find(c.sim.begin(), c.sim.end(), "--no-tape") == c.sim.end();
    // A trace without state events passes, since the recorder then stayed as it started.
    EXPECT_EQ(last_state(testkit::read_trace(d.file("t.csv")), cassette ? "STOP" : "EJECT"),
              cassette ? "STOP" : "EJECT");
}

const std::string REWIND = "テープを巻き戻します\n";
// Open at the end, so that whatever follows on the line is not fixed here.
const std::string MATCH = "照合結果: 一致 エッジ";

// Status 0 goes with a last line of 一致, and 3 with each other ending. Hold-ups and breaks are set
// at a time of the run in ms, dropouts at a place on the tape. So the hold-up at 11000 spoils the
// first verify and the second one passes, while the dropout at 2500 comes back after each write
// and uses up all three. A hold-up of 5000 us covers 40 bits of 125 us, and the rows expect 41
// late. The pairs with -v and -v2 show what one more write changes.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteVerify,
    ::testing::Values(
        Case{"verified on the first write",
             {},
             {"-v3"},
             0,
             1,
             1,
             0,
             {WRITE, "何かキーを押してください\n", REWIND, "CZ8RL1ステータス code=0ah(REC)\n",
              "書き込み終了\n", "ＣＺ８ＲＬ１のテープをファイルと照合します\n\n",
              "サンプリングレート:", REWIND, "CZ8RL1ステータス code=02h(PLAY)\n", VERIFY, MATCH},
             "書き込み照合結果: 一致 1回目の書き込み\n"},
        Case{"-v alone is one write and its verify",
             {},
             {"-v"},
             0,
             1,
             1,
             0,
             {MATCH},
             "書き込み照合結果: 一致 1回目の書き込み\n"},
        Case{"a state query lost while the tape rewinds for the verify",
             {"--fault", "no-header@8"},
             {"-v"},
             0,
             1,
             1,
             0,
             {"書き込み終了\n", REWIND, "CZ8RL1ステータス code=04h(REW)\n巻き戻しました\n", MATCH},
             "書き込み照合結果: 一致 1回目の書き込み\n"},
        Case{"held up during the first write: written again without reading it, then verified",
             {"--stall", "2000:5000"},
             {"-v2"},
             0,
             2,
             1,
             1,
             {"再生が遅れました: 41ビット、最大5000us\n", "CZ8RL1ステータス code=01h(STOP)\n",
              "2回目の書き込みを始めます（再生の遅れ 41ビット、最大5000us）\n", WRITE, REWIND,
              "CZ8RL1ステータス code=0ah(REC)\n", "書き込み終了\n", VERIFY, MATCH},
             "書き込み照合結果: 一致 2回目の書き込み\n"},
        Case{"held up with no write left: not verified",
             {"--stall", "2000:5000"},
             {"-v"},
             3,
             1,
             0,
             1,
             {"再生が遅れました: 41ビット、最大5000us\n"},
             "書き込み照合結果: 不一致 1回目の書き込み テープの記録は遅れで乱れています\n"},
        Case{"-g: a stretch the verify's capture lost is read again after another write",
             {"--stall", "11000:3000"},
             {"-v2", "-g"},
             0,
             2,
             2,
             0,
             {"欠落: 1か所は照合していません\n", "2回目の書き込みを始めます（欠落 1か所）\n", WRITE, VERIFY,
              MATCH},
             "書き込み照合結果: 一致 2回目の書き込み\n"},
        Case{"-g: a stretch lost on the last write leaves the tape partly unproved",
             {"--stall", "11000:3000"},
             {"-v", "-g"},
             3,
             1,
             1,
             0,
             {"欠落: 1か所は照合していません\n"},
             "書き込み照合結果: 未確認 1回目の書き込み テープの記録は一部照合していません\n"},
        Case{"a dropout on the tape fails every write",
             {"--dropout", "2500:30"},
             {"-v3"},
             3,
             3,
             3,
             0,
             {"照合結果: 不一致 ドロップアウト ", "2回目の書き込みを始めます（不一致 ドロップアウト ",
              "照合結果: 不一致 ドロップアウト ", "3回目の書き込みを始めます（不一致 ドロップアウト ",
              "照合結果: 不一致 ドロップアウト "},
             "書き込み照合結果: 不一致 3回目の書き込み テープの記録はイメージと一致しません\n"},
        Case{"a verify's rate that cannot tell the image's shortest runs: no further write",
             {},
             {"-v3", "-s8000"},
             3,
             1,
             1,
             0,
             {"判定不能: 8000Hzでは", "照合結果: 判定不能 エッジ"},
             "書き込み照合結果: 判定不能 1回目の書き込み テープの記録は照合していません\n"},
        Case{"write protected: REC refused before any verify",
             {"--protect"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {"CZ8RL1制御に失敗しました 要求=10 ステータス=1\n"},
             "書き込み照合結果: 失敗 1回目の書き込み テープには書き込んでいません\n"},
        Case{"no cassette: the rewind fails before anything is written",
             {"--no-tape"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {REWIND, "テープを巻き戻せません\n"},
             "書き込み照合結果: 失敗 1回目の書き込み テープには書き込んでいません\n"},
        Case{"a tape too short for the image: the recorder stops the write",
             {"--blank", "3"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {"ブレークされました\n", "書き込み済み:"},
             "書き込み照合結果: 停止 1回目の書き込み テープの記録は途中までです\n"},
        Case{"a break during the first rewind: nothing written",
             {"--signal-at", "300:INT"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {REWIND, "中断されました\n", "CZ8RL1ステータス code=01h(STOP)\n"},
             "書き込み照合結果: 中断 1回目の書き込み テープには書き込んでいません\n"},
        Case{"a break during the write",
             {"--signal-at", "3000:INT"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {"ブレークされました\n", "CZ8RL1ステータス code=01h(STOP)\n"},
             "書き込み照合結果: 中断 1回目の書き込み テープの記録は途中までです\n"},
        Case{"a break in the idle stretch",
             {"--signal-at", "7800:TERM"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {"無音部分を2秒間書き込んでいます。\n", "中断されました\n", "CZ8RL1ステータス code=01h(STOP)\n"},
             "書き込み照合結果: 中断 1回目の書き込み テープの記録は照合していません\n"},
        Case{"a break during the verify: nothing compared",
             {"--signal-at", "11000:INT"},
             {"-v3"},
             3,
             1,
             0,
             0,
             {"サンプリング開始", "中断されました\n", "CZ8RL1ステータス code=01h(STOP)\n"},
             "書き込み照合結果: 中断 1回目の書き込み テープの記録は照合していません\n"},
        Case{"a break during the rewind before a further write",
             {"--dropout", "2500:30", "--signal-at", "16100:HUP"},
             {"-v3"},
             3,
             2,
             1,
             0,
             {"2回目の書き込みを始めます（不一致 ドロップアウト ", REWIND, "中断されました\n"},
             "書き込み照合結果: 中断 2回目の書き込み テープの記録はイメージと一致しません\n"}));

} // namespace
