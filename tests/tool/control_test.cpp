// Recorder command reports: the recorder's answer (or the exchange's
// failure) to the printed lines and the verdict.
#include <gtest/gtest.h>

#include <ostream>

#include "cz8rl1.h"
#include "magno.h"
#include "platform.h"
#include "sim_machine.h"
#include "testkit.h"

using testkit::Machine;

namespace
{

// Runs cmt_controll against scripted recorder lines and compares the exact text on stdout and the
// returned verdict with a table. A row gives a command code and a shape; shape() turns the shape
// into timed line levels, which the simulator plays back in virtual time while the command runs.
// The tests share the global cz8rl1_controll: the table test sets it before each run, and the test
// that clears it sets it back.
const uint8_t BUSY = 0x40, STATUS = 0x20;

enum Shape { ANSWER, NO_BUSY, BUSY_STUCK, NO_HEADER, SHORT_HEADER, SEARCH_STUCK };

// Each pair is a virtual time in ns and the line levels from then on; the last pair holds for
// good. Except in SEARCH_STUCK the lines start with BUSY low and STATUS high, and t0 is when the
// recorder reacts, if it does. Only ANSWER uses v.
std::vector<std::pair<uint64_t, uint8_t>> shape(Shape sh, uint64_t t0, int v)
{
    switch (sh) {
    case ANSWER: {
        auto s = testkit::answer(t0, 1000, testkit::byte_periods(static_cast<uint8_t>(v)));
        s.insert(s.begin(), {0, STATUS});
        return s;
    }
    case NO_BUSY:
        return {{0, STATUS}};
    case BUSY_STUCK:
        return {{0, STATUS}, {t0, BUSY | STATUS}};
    case NO_HEADER:
        // BUSY falls 1.1 ms after it rose, just past the strobe that the receiver raises 1 ms
        // after BUSY, so the wait for BUSY succeeds and only the header is missing.
        return {{0, STATUS}, {t0, BUSY | STATUS}, {t0 + 1100000, STATUS}};
    case SHORT_HEADER: {
        auto s = testkit::answer(t0, 500, {});
        s.insert(s.begin(), {0, STATUS});
        return s;
    }
    case SEARCH_STUCK:
        return {{0, BUSY}};
    }
    return {};
}

struct Case {
    const char *why;
    int code;
    Shape shape;
    int answer;
    const char *printed;
    int verdict;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

class Report : public ::testing::TestWithParam<Case>
{
};

TEST_P(Report, LinesAndVerdict)
{
    const Case &c = GetParam();
    sim::Options o;
    o.in_ns = o.out_ns = 50;
    Machine m(o, false);
    m.init_lines();
    cz8rl1_controll = 1;
    // The reaction must come after the command frame has gone out. A frame lasts 5 ms plus 0.5 ms
    // for each set bit, at most 9 ms, so 12 ms leaves room for every code.
    sim_script_input(shape(c.shape, sim_now_ns() + 12000000, c.answer));
    testing::internal::CaptureStdout();
    int v = cmt_controll(c.code);
    con_flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.printed) << c.why;
    EXPECT_EQ(v, c.verdict) << c.why;
}

// The answer is compared with the request for PLAY and REC, and on the whole code: 0x102 has the
// low byte 2, yet a STOP answer to it gives verdict 1. Answers 80h to 87h are sensor bytes with
// three flags in the low bits: 85h ends in 101, so WPROTECT, the middle one, is 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, Report,
    ::testing::Values(
        Case{"PLAY obeyed", 2, ANSWER, 2, "CZ8RL1ステータス code=02h(PLAY)\n", 1},
        Case{"PLAY refused", 2, ANSWER, 1,
             "CZ8RL1制御に失敗しました 要求=2 ステータス=1\nCZ8RL1ステータス code=01h(STOP)\n", 0},
        Case{"REC obeyed", 10, ANSWER, 10, "CZ8RL1ステータス code=0ah(REC)\n", 1},
        Case{"REC refused with an unknown answer", 10, ANSWER, 0x77,
             "CZ8RL1制御に失敗しました 要求=10 ステータス=119\nCZ8RL1ステータス code=77h(不明です)\n", 0},
        Case{"STOP answered PLAY is not checked", 1, ANSWER, 2, "CZ8RL1ステータス code=02h(PLAY)\n", 1},
        Case{"sensor byte, even to PLAY", 2, ANSWER, 0x85,
             "CZ8RL1センサー状態 TAPEEND=1,WPROTECT=0,WAPEIN=1\n", 1},
        Case{"sensor byte 80", 128, ANSWER, 0x80, "CZ8RL1センサー状態 TAPEEND=0,WPROTECT=0,WAPEIN=0\n", 1},
        Case{"sensor byte 87", 128, ANSWER, 0x87, "CZ8RL1センサー状態 TAPEEND=1,WPROTECT=1,WAPEIN=1\n", 1},
        Case{"88 is no sensor byte", 128, ANSWER, 0x88, "CZ8RL1ステータス code=88h(不明です)\n", 0},
        Case{"state EJECT", 129, ANSWER, 0, "CZ8RL1ステータス code=00h(EJECT)\n", 1},
        Case{"state AREW", 129, ANSWER, 6, "CZ8RL1ステータス code=06h(AREW)\n", 1},
        Case{"7 is not recognised", 129, ANSWER, 7, "CZ8RL1ステータス code=07h(不明です)\n", 0},
        Case{"9 is not recognised", 3, ANSWER, 9, "CZ8RL1ステータス code=09h(不明です)\n", 0},
        Case{"BREAK", 1, ANSWER, 255, "CZ8RL1ステータス code=ffh(BREAK)\n", 1},
        Case{"BREAK to PLAY", 2, ANSWER, 255,
             "CZ8RL1制御に失敗しました 要求=2 ステータス=255\nCZ8RL1ステータス code=ffh(BREAK)\n", 0},
        Case{"still busy after the strobe", 10, BUSY_STUCK, 0, "CZ8RL1ステータス APSS実行中です\n", 1},
        Case{"no BUSY", 128, NO_BUSY, 0, "CZ8RL1送受信エラーです code=-2 , BUSYがHIGHに応答しなかった\n", 0},
        Case{"no header", 128, NO_HEADER, 0, "CZ8RL1送受信エラーです code=-4 , STATUSのヘッダーが来ない\n",
             0},
        Case{"short header", 2, SHORT_HEADER, 0,
             "CZ8RL1送受信エラーです code=-5 , STATUSのヘッダーに長さが規定外\n", 0},
        Case{"a search that does not yield", 129, SEARCH_STUCK, 0,
             "CZ8RL1送受信エラーです code=-3 , APSS実行中です\n", 0},
        Case{"code 102 goes out as PLAY but is not checked", 0x102, ANSWER, 1,
             "CZ8RL1ステータス code=01h(STOP)\n", 1}));

TEST(Report, WithoutControlLinesNothingIsSentOrPrinted)
{
    Machine m;
    m.init_lines();
    cz8rl1_controll = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmt_controll(2), 1);
    EXPECT_EQ(cmt_controll(128), 1);
    con_flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    cz8rl1_controll = 1;
    EXPECT_EQ(testkit::only(m.stop(), "out").size(), 1u) << "only the line set-up";
}

TEST(Report, CommandTable)
{
    // The empty names at 7 to 9 keep REC at index 10, its command code.
    const char *names[] = {"EJECT", "STOP", "PLAY", "FF", "REW", "AFF", "AREW", "", "", "", "REC"};
    for (int i = 0; i < 11; i++)
        EXPECT_STREQ(cz8rl1_cmd_str[i], names[i]);
}

} // namespace
