// The start-up and the C command against the recorder model: what a user
// with that recorder (or that fault) sees, and the exit status.
#include <gtest/gtest.h>

#include <ostream>

#include "testkit.h"

namespace
{

// Expected start-up banner, which opens the output in all the cases below. The port numbers are
// pasted in as text, so they must be written as the tool prints them, four lower-case hex digits:
// the wiring 278/2a9 needs "0278" and "02a9".
std::string startup(const char *out = "0378", const char *in = "0379")
{
    // The 1000MHz is fixed text, so each case has to pass -c1000; another rate would need another
    // banner.
    return std::string("周波数は1000MHzですね\nＣＺ８ＲＬ１　Ｉ／Ｆポート初期化 out_address=") + out +
           " , in_address =" + in + "\n";
}

// Sensor line for a writable cassette that is not at its end. Cases with no cassette, a protected
// one or the tape's end spell out their own line, one flag changed.
const std::string SENSE = "CZ8RL1センサー状態 TAPEEND=0,WPROTECT=0,WAPEIN=1\n";
// Same text as state("01", "STOP"). It serves twice: as the state found at start-up and as the
// state reported after a refused command.
const std::string STOPPED = "CZ8RL1ステータス code=01h(STOP)\n";
// Follows a failed() line when the exchange breaks during start-up, and then goes with exit status
// 1. A failure of the command itself prints no such line and exits with 3.
const std::string NOLINK = "CZ8RL1と通信できません\n";
// The code is shown as typed in full, not cut to a byte: "102" prints 102h although the recorder
// then acts on 02.
std::string sent(const char *hex)
{
    return std::string("コマンド送信開始 code=") + hex + "h\n";
}
// The hex text must have two lower-case digits, and the name must be the tool's word for that
// code: 09 goes with 不明です, ff with BREAK.
std::string state(const char *hex, const char *name)
{
    return std::string("CZ8RL1ステータス code=") + hex + "h(" + name + ")\n";
}
// Code and text belong together and must be changed together; the short and the long header share
// -5 and its text.
std::string failed(int code, const char *text)
{
    return "CZ8RL1送受信エラーです code=" + std::to_string(code) + " , " + text + "\n";
}

struct Case {
    // Shown only in failure messages. GoogleTest names the tests by index, so a case inserted in
    // the middle renumbers those after it.
    const char *why;
    // Command codes are read as hex: "a" is REC, and its refusal line prints the same code in
    // decimal as 要求=10.
    std::vector<std::string> args;
    std::string out;
    // 0 when the run went through, 1 when start-up lost the recorder, 3 when the command was
    // refused or failed.
    int status;
};
// GoogleTest finds this through the argument's namespace; without it a failing case would be
// printed as raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

class Startup : public ::testing::TestWithParam<Case>
{
};

// Compares the whole standard output byte for byte, so an extra, missing or reordered line fails.
// Standard error is not compared. Each case is a process of its own, so no recorder state carries
// over.
TEST_P(Startup, WhatTheUserSees)
{
    const Case &c = GetParam();
    testkit::SimRun r = testkit::run_sim(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
}

// Wiring as ten hex fields; the first and the sixth are the output and input ports the banner
// shows. Given to both --cable and -p the ends agree, given to --cable alone the tool still talks
// to its default ports.
const std::string CUSTOM = "278,1,2,4,8,2a9,ff,10,20,40";

// The number after @ in a fault counts exchanges from 1. Start-up makes two, sensors and then
// state, and the command is the third: mute@2 still lets SENSE appear, while slow-bit@3 leaves
// start-up whole and spoils only the command. With -n none of the three takes place, so even a
// mute recorder gives status 0.
INSTANTIATE_TEST_SUITE_P(
    Recorder, Startup,
    ::testing::Values(
        Case{"only the start-up", {"C", "-c1000"}, startup() + SENSE + STOPPED, 0},
        Case{"PLAY", {"C", "-c1000", "2"}, startup() + SENSE + STOPPED + sent("02") + state("02", "PLAY"), 0},
        Case{"REC", {"C", "-c1000", "a"}, startup() + SENSE + STOPPED + sent("0a") + state("0a", "REC"), 0},
        Case{"status query", {"C", "-c1000", "81"}, startup() + SENSE + STOPPED + sent("81") + STOPPED, 0},
        Case{"EJECT",
             {"C", "-c1000", "0"},
             startup() + SENSE + STOPPED + sent("00") + state("00", "EJECT"),
             0},
        Case{"PLAY without a cassette",
             {"--no-tape", "C", "-c1000", "2"},
             startup() + "CZ8RL1センサー状態 TAPEEND=0,WPROTECT=0,WAPEIN=0\n" + state("00", "EJECT") +
                 sent("02") + "CZ8RL1制御に失敗しました 要求=2 ステータス=0\n" + state("00", "EJECT"),
             3},
        Case{"PLAY at the tape's end",
             {"--blank", "10", "--position", "10", "C", "-c1000", "2"},
             startup() + "CZ8RL1センサー状態 TAPEEND=1,WPROTECT=0,WAPEIN=1\n" + STOPPED + sent("02") +
                 "CZ8RL1制御に失敗しました 要求=2 ステータス=1\n" + STOPPED,
             3},
        Case{"REC on a protected cassette",
             {"--protect", "C", "-c1000", "a"},
             startup() + "CZ8RL1センサー状態 TAPEEND=0,WPROTECT=1,WAPEIN=1\n" + STOPPED + sent("0a") +
                 "CZ8RL1制御に失敗しました 要求=10 ステータス=1\n" + STOPPED,
             3},
        Case{"an unknown code answers the state",
             {"C", "-c1000", "7"},
             startup() + SENSE + STOPPED + sent("07") + STOPPED,
             0},
        Case{"a code above 255 goes out as its low byte",
             {"C", "-c1000", "102"},
             startup() + SENSE + STOPPED + sent("102") + state("02", "PLAY"),
             0},
        Case{"a recorder that does not answer",
             {"--fault", "mute", "C", "-c1000", "2"},
             startup() + failed(-2, "BUSYがHIGHに応答しなかった") + NOLINK,
             1},
        Case{"a search that never yields",
             {"--fault", "stuck-search", "C", "-c1000"},
             startup() + failed(-3, "APSS実行中です") + NOLINK,
             1},
        Case{"no header",
             {"--fault", "no-header", "C", "-c1000"},
             startup() + failed(-4, "STATUSのヘッダーが来ない") + NOLINK,
             1},
        Case{"short header",
             {"--fault", "short-header", "C", "-c1000"},
             startup() + failed(-5, "STATUSのヘッダーに長さが規定外") + NOLINK,
             1},
        Case{"long header",
             {"--fault", "long-header", "C", "-c1000"},
             startup() + failed(-5, "STATUSのヘッダーに長さが規定外") + NOLINK,
             1},
        Case{"slow bit",
             {"--fault", "slow-bit", "C", "-c1000"},
             startup() + failed(-6, "データビットの長さが規定外") + NOLINK,
             1},
        Case{"BUSY stuck reads as a search running",
             {"--fault", "busy-stuck", "C", "-c1000"},
             startup() + "CZ8RL1ステータス APSS実行中です\nCZ8RL1ステータス APSS実行中です\n",
             0},
        Case{"the second query fails: the first is reported",
             {"--fault", "mute@2", "C", "-c1000", "2"},
             startup() + SENSE + failed(-2, "BUSYがHIGHに応答しなかった") + NOLINK,
             1},
        Case{"a failure of the command itself: exit status 3",
             {"--fault", "slow-bit@3", "C", "-c1000", "2"},
             startup() + SENSE + STOPPED + sent("02") + failed(-6, "データビットの長さが規定外"),
             3},
        Case{"an odd answer to PLAY",
             {"--fault", "answer=09@3", "C", "-c1000", "2"},
             startup() + SENSE + STOPPED + sent("02") + "CZ8RL1制御に失敗しました 要求=2 ステータス=9\n" +
                 state("09", "不明です"),
             3},
        Case{"the first query answered 255",
             {"--fault", "answer=ff@1", "C", "-c1000"},
             startup() + state("ff", "BREAK") + STOPPED,
             0},
        Case{"a search that yields: broken off, then the command",
             {"--fault", "search", "C", "-c1000", "2"},
             startup() + SENSE + STOPPED + sent("02") + state("02", "PLAY"),
             0},
        Case{"a search started by the command is reported by the next one",
             {"--fault", "search@2", "C", "-c1000", "81"},
             startup() + SENSE + STOPPED + sent("81") + STOPPED,
             0},
        Case{"no control lines: nothing is exchanged",
             {"--fault", "mute", "C", "-n", "-c1000", "2"},
             startup() + sent("02"),
             0},
        Case{"another wiring, the same on both ends",
             {"--cable", CUSTOM, "C", "-c1000", "-p" + CUSTOM, "2"},
             startup("0278", "02a9") + SENSE + STOPPED + sent("02") + state("02", "PLAY"),
             0},
        Case{"an unwired port reads all ones: BUSY seems stuck",
             {"--cable", CUSTOM, "C", "-c1000"},
             startup() + "CZ8RL1ステータス APSS実行中です\nCZ8RL1ステータス APSS実行中です\n",
             0},
        Case{"BUSY and STATUS on other bits than the tool thinks",
             {"--cable", "378,3f,20,40,80,379,0,1,2,10", "C", "-c1000"},
             startup() + failed(-2, "BUSYがHIGHに応答しなかった") + NOLINK,
             1}));

} // namespace
