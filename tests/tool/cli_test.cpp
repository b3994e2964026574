// The command line of magno-sim's tool half: arguments to exact output
// and exit status. With -n the start-up talks to no recorder, so these
// runs show only the tool's own decisions.
#include <gtest/gtest.h>
#include <cstdio>

#include <ostream>

#include <unistd.h>

#include "image_bytes.h"
#include "cz8rl1_wiring.h"
#include "options.h"
#include "testkit.h"

namespace
{

// Compared byte for byte with standard output, so a change to the tool's usage text, even of one
// space, has to be made here too. Refused arguments are expected to print exactly this and exit
// with 1, while the words about the fault go to standard error; "--help" alone prints the same
// text with status 0.
const std::string USAGE =
    "Kasetron Ver.0.1\n"
    "  usage : MAGNO.EXE [command] [-option] [filename/code(hex)]\n"
    "\n"
    "  command:\n"
    "    R : read TAPE data from CZ8RL1 to write imagefile\n"
    "    W : read imagefile to write TAPE data to CZ8RL1\n"
    "    V : read TAPE data from CZ8RL1 to compare with imagefile\n"
    "    C : controll CZ8RL1\n"
    "    E : emulate CZ8RL1 conect to X1 CMT connector\n"
    "\n"
    "  option:              |cmd|deflt  | note\n"
    "    -c[cpu_speed_MHz]  |all|(auto) | use fixed 'rdttsc' cycles (no auto ditect)\n"
    "    -p[wp][,wd,ww,wc,ws|all|(LPT1) | I/O port,bit assign,and active level\n"
    "      ,rp,rd,rb,rs,rr]\n"
    "    -n                 |all|(ctrl) | ignore CZ8RL1 controll (for simple cable)\n"
    "    -s[rate_Hz]        | R | 8000  | sampling and imagefile frequency\n"
    "    -t[time_min]       | R | 60    | max sampling time\n"
    "    -j[hi(%)],[lo(%)]  | R | 50,50 | jitter rate of LO/HI eddge adjuster%\n"
    "                                   | 0 = no adjust when eddge found\n"
    "    -k[sec]            | R | 15    | auto stop ditect time\n"
    "    -i[sec]            | RW| R3,W15| idle time, (R)after autoditect,(W)after write\n"
    "    -g[passes]         | R | (stop)| keep sampling over late passes (gap map)\n"
    "    -v[writes]         | W | (none)| verify after writing, write again until it matches\n";

// Builds the two lines expected from a start-up that went through. The values are pasted in as
// text, so the caller supplies padding and case: the speed takes at least four places (" 100" for
// -c100, "10000" for -c10000) and the ports are four lower case hex digits ("03bc"). The defaults
// fit a run with -c1000 and no -p.
std::string startup(const char *mhz = "1000", const char *out = "0378", const char *in = "0379")
{
    // The leading std::string makes each + a string concatenation; two bare literals or char
    // pointers could not be added.
    return std::string("周波数は") + mhz + "MHzですね\n" +
           "ＣＺ８ＲＬ１　Ｉ／Ｆポート初期化 out_address=" + out + " , in_address =" + in + "\n";
}

// Follows the start-up lines when W runs with -n. The text is the same with and without -v but the
// status is not: plain W is expected to end with 0, W -v with 3, because nothing was written that
// could be verified.
const std::string NOCTRL_W = "ロジックコントロールでないと実行できません\n";

// One row of the table: the arguments given and everything the run must show for them. The members
// are filled in order by brace initialisation, so a new one belongs at the end with a default, or
// the existing rows shift.
struct Case {
    // Only a label for failure messages; it is not compared with anything.
    const char *why;
    std::vector<std::string> args;
    // The whole of standard output, not a part of it, so a stray extra line fails the row.
    std::string out;
    // 0 for a run that went through, 1 for refused arguments together with the usage text, 3 where
    // the start-up succeeded but the job did not, such as W with a file that cannot be opened.
    int status;
    /* the argument named on standard error beside the usage text, if any */
    std::string bad = "";
    /* the line after it that says why, or what is missing, if any */
    std::string reason = "";
};

// Gives the line on standard error that names the refused argument, newline included: "-s0"
// becomes 引数'-s0'が正しくありません. An empty word gives an empty string, which lets the same expression
// serve the rows where no argument is to blame.
std::string named(const std::string &bad)
{
    return bad.empty() ? "" : "引数'" + bad + "'が正しくありません\n";
}

// GoogleTest prints a parameter through this operator, and without it would show the raw bytes of
// the struct. It has to stay in the namespace of Case to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

// Holds no state; it only ties the parameter type to the suite. The rows run under the name
// Table/CommandLine, while the plain TESTs further down belong to CommandLine, so a filter of
// CommandLine.* selects those and not the table.
class CommandLine : public ::testing::TestWithParam<Case>
{
};

// Runs once for each row, in a test of its own, so one failing row does not hide the others. The
// tests are numbered by their place in the table, so a row put in the middle renumbers those
// behind it.
TEST_P(CommandLine, OutputAndStatus)
{
    const Case &c = GetParam();
    testkit::SimRun r = testkit::run_sim(c.args);
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(r.status, c.status) << c.why;
    // The newline after the reason is added here, and only when there is a reason, so rows write
    // the reason without one. A row with neither word nor reason thereby demands that standard
    // error stay empty; a row with only a reason, such as a missing file name, expects that single
    // line.
    EXPECT_EQ(r.err, named(c.bad) + (c.reason.empty() ? "" : c.reason + "\n")) << c.why;
}

// The longest file name the tool accepts. With the next constant it pins the limit from both
// sides: 127 characters run, 128 are refused whole instead of being cut to a different name.
const std::string name127(127, 'n');
const std::string name128(128, 'n');

// Rows that get past the arguments mostly give -c1000, since a measured speed would differ from
// run to run. Limits come in pairs around the edge: -c99 and -c100, -pfffe and -pffff (its input
// port would be ffff + 1 = 10000). The buffer limit is minutes * 60 * rate: 4474 * 60 * 8000 =
// 2147520000 is above 2147483647, 4473 minutes give 2147040000 and fit; at 200000 Hz 178 minutes
// is the last that fits. R's -k2 fails alone because the default idle time is 3, yet passes with
// -i2.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        Case{"no arguments", {}, USAGE, 1}, Case{"unknown command", {"X"}, USAGE, 1, "X"},
        Case{"an option is no command", {"-s8000"}, USAGE, 1, "-s8000"},
        Case{"lower case and whole words select the command", {"control", "-n", "-c1000"}, startup(), 0},
        Case{"C without a code runs the start-up only", {"C", "-n", "-c1000"}, startup(), 0},
        Case{"C with a negative code does the same", {"C", "-n", "-c1000", "ffffffff"}, startup(), 0},
        Case{"C with 80000000 is negative too", {"C", "-n", "-c1000", "80000000"}, startup(), 0},
        Case{"C with a code", {"C", "-n", "-c1000", "2"}, startup() + "コマンド送信開始 code=02h\n", 0},
        Case{"C code that is no number", {"C", "-n", "zz"}, USAGE, 1, "zz"},
        Case{
            "a word with control bytes is named without them", {"C", "-n", "z\x1b[2J\a"}, USAGE, 1, "z?[2J?"},
        Case{"two names", {"C", "-n", "1", "2"}, USAGE, 1, "2"},
        Case{"unknown option letter", {"C", "-x"}, USAGE, 1, "-x"},
        Case{"only the prefix", {"C", "-"}, USAGE, 1, "-"},
        Case{"slash prefix and upper case letters", {"C", "/N", "-C1000"}, startup(), 0},
        Case{"-n ignores its value", {"C", "-nonsense", "-c1000"}, startup(), 0},
        Case{"E needs the cassette's file",
             {"E"},
             USAGE,
             1,
             "",
             "E にはカセットになるイメージファイルの名前が要ります(例: magno E game.tap)"},
        Case{"E refuses a cable without control lines: an X1 drives them",
             {"e", "-n", "file.tap"},
             USAGE,
             1,
             "-n",
             "E の相手の X1 はいつも制御線を使います: -n は付けられません"},
        Case{"E records a new cassette at a rate an image holds",
             {"E", "-s999", "new.tap"},
             USAGE,
             1,
             "-s999",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"E with a blank cassette of no time",
             {"E", "-t0", "new.tap"},
             USAGE,
             1,
             "-t0",
             "最大時間(-t)は1分以上です"},
        Case{"E whose cassette exceeds 32 bits", {"E", "-s200000", "-t180", "new.tap"}, USAGE, 1, "-t180"},
        Case{"-w is E's alone", {"R", "-w", "a.tap"}, USAGE, 1, "-w"},
        Case{"E has no capture's gap map",
             {"E", "-g", "a.tap"},
             USAGE,
             1,
             "-g",
             "-g は取り込み(R、V、W -v)のオプションです"},
        Case{"-c100 is the lowest", {"C", "-n", "-c100"}, startup(" 100"), 0},
        Case{"-c10000 is the highest", {"C", "-n", "-c10000"}, startup("10000"), 0},
        Case{"-c truncates to whole ticks", {"C", "-n", "-c1234.5678"}, startup("1234"), 0},
        Case{"-c99", {"C", "-n", "-c99"}, USAGE, 1, "-c99"},
        Case{"-c99.9999999", {"C", "-n", "-c99.9999999"}, USAGE, 1, "-c99.9999999"},
        Case{"-c10001", {"C", "-n", "-c10001"}, USAGE, 1, "-c10001"},
        Case{"-c0", {"C", "-n", "-c0"}, USAGE, 1, "-c0"},
        Case{"-c-300", {"C", "-n", "-c-300"}, USAGE, 1, "-c-300"},
        Case{"-c with a word", {"C", "-n", "-cfast"}, USAGE, 1, "-cfast"},
        Case{"-p with one port moves the input port behind it",
             {"C", "-n", "-c1000", "-p3bc"},
             startup("1000", "03bc", "03bd"),
             0},
        Case{"-p with two fields keeps the input port",
             {"C", "-n", "-c1000", "-p3bc,3f"},
             startup("1000", "03bc", "0379"),
             0},
        Case{"-p with a port beyond 16 bits would drive another port",
             {"C", "-n", "-c1000", "-p10378"},
             USAGE,
             1,
             "-p10378"},
        Case{"-p with an input port beyond 16 bits",
             {"C", "-n", "-c1000", "-p378,3f,20,40,80,10379"},
             USAGE,
             1,
             "-p378,3f,20,40,80,10379"},
        Case{"-p with a byte beyond 8 bits would drive other lines",
             {"C", "-n", "-c1000", "-p378,13f"},
             USAGE,
             1,
             "-p378,13f"},
        Case{"-p ffff alone would put the input port at 10000",
             {"C", "-n", "-c1000", "-pffff"},
             USAGE,
             1,
             "-pffff"},
        Case{"-p fffe alone is the top pair",
             {"C", "-n", "-c1000", "-pfffe"},
             startup("1000", "fffe", "ffff"),
             0},
        Case{"-p digits beyond 32 bits do not wrap into a small port",
             {"C", "-n", "-c1000", "-p100000378"},
             USAGE,
             1,
             "-p100000378"},
        Case{
            "-p with a negative port is the top of 32 bits", {"C", "-n", "-c1000", "-p-1"}, USAGE, 1, "-p-1"},
        Case{"-p reads ten numbers and no more",
             {"C", "-n", "-c1000", "-p278,1,2,4,8,2a9,ff,10,20,40,fffff"},
             startup("1000", "0278", "02a9"),
             0},
        Case{"-p ignores what follows a number",
             {"C", "-n", "-c1000", "-p3bc:x"},
             startup("1000", "03bc", "03bd"),
             0},
        Case{"-p all ten fields",
             {"C", "-n", "-c1000", "-p278,1,2,4,8,2a9,ff,10,20,40"},
             startup("1000", "0278", "02a9"),
             0},
        Case{"-p reads a 0x prefix", {"C", "-n", "-c1000", "-p0x3bc"}, startup("1000", "03bc", "03bd"), 0},
        Case{"-p at the top of 32 bits is refused, not port 0",
             {"C", "-n", "-c1000", "-pffffffff"},
             USAGE,
             1,
             "-pffffffff"},
        Case{"-p without a value is no fault", {"C", "-n", "-c1000", "-p"}, startup(), 0},
        Case{"-p with no number is no fault", {"C", "-n", "-c1000", "-pxyz"}, startup(), 0},
        Case{"-j needs two numbers", {"R", "-n", "-j30"}, USAGE, 1, "-j30"},
        Case{"V needs the image to compare with",
             {"V", "-n", "-c1000"},
             USAGE,
             1,
             "",
             "V には照合するイメージファイルの名前が要ります(例: magno V tape.tap)"},
        Case{"V tests its capture options as R does",
             {"V", "-n", "-k2", "a.tap"},
             USAGE,
             1,
             "-k2",
             "無音自動停止時間(-k)は0秒以上で、自動停止時空白時間(-i)より短くはできません"},
        Case{"V reads the tape once: passes are named",
             {"V", "-n", "-g2", "a.tap"},
             USAGE,
             1,
             "-g2",
             "V はテープを1回だけ読みます: -g に回数は付けられません"},
        Case{"-s as a separate argument has no value",
             {"R", "-n", "-s", "8000"},
             USAGE,
             1,
             "-s",
             "値は空白を入れずにオプションに続けて書きます: -s8000"},
        Case{"R with -s0", {"R", "-s0"}, USAGE, 1, "-s0", "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"upper case option equals lower case",
             {"R", "-S0"},
             USAGE,
             1,
             "-S0",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"slash option",
             {"R", "/s0"},
             USAGE,
             1,
             "/s0",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"R with -t0", {"R", "-t0"}, USAGE, 1, "-t0", "最大時間(-t)は1分以上です"},
        Case{"R with -k2: idletime 3 is above it",
             {"R", "-k2"},
             USAGE,
             1,
             "-k2",
             "無音自動停止時間(-k)は0秒以上で、自動停止時空白時間(-i)より短くはできません"},
        Case{"R with equal -k and -i passes that test, -s0 still fails",
             {"R", "-k2", "-i2", "-n", "-s0"},
             USAGE,
             1,
             "-s0",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"R with a negative rate",
             {"R", "-s-8000"},
             USAGE,
             1,
             "-s-8000",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"R with a negative time", {"R", "-t-5"}, USAGE, 1, "-t-5", "最大時間(-t)は1分以上です"},
        Case{"R with a negative idle time",
             {"R", "-i-1", "-k-1"},
             USAGE,
             1,
             "-i-1",
             "自動停止時空白時間(-i)は0秒以上です"},
        Case{"R with a negative silence limit",
             {"R", "-k-5", "-i-10"},
             USAGE,
             1,
             "-i-10",
             "自動停止時空白時間(-i)は0秒以上です"},
        Case{"R whose buffer exceeds 32 bits",
             {"R", "-s8000", "-t4474"},
             USAGE,
             1,
             "-t4474",
             "4474分の取り込みには8000Hzで2147520000サンプルのバッファーが要りますが、上限は2147483647サンプ"
             "ル(8000Hzで4473分)です"},
        Case{"R with a rate beyond 32 bits", {"R", "-s99999999999"}, USAGE, 1, "-s99999999999"},
        Case{"R below the lowest rate an image holds",
             {"R", "-n", "-s999"},
             USAGE,
             1,
             "-s999",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"R above the highest rate an image holds",
             {"R", "-n", "-s200001"},
             USAGE,
             1,
             "-s200001",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"R with -s44k1 reads 44 Hz",
             {"R", "-n", "-s44k1"},
             USAGE,
             1,
             "-s44k1",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"R with a low edge adjustment of a whole period",
             {"R", "-n", "-j100,50"},
             USAGE,
             1,
             "-j100,50",
             "ジッター(-j)は100パーセント未満です"},
        Case{"R with a high edge adjustment beyond a period",
             {"R", "-n", "-j50,250"},
             USAGE,
             1,
             "-j50,250",
             "ジッター(-j)は100パーセント未満です"},
        Case{"W without a file",
             {"W", "-n"},
             USAGE,
             1,
             "",
             "W には再生するイメージファイルの名前が要ります(例: magno W tape.tap)"},
        Case{"only W verifies what it writes: R",
             {"R", "-n", "-v"},
             USAGE,
             1,
             "-v",
             "-v は書き込み(W)のオプションです"},
        Case{"only W verifies what it writes: V",
             {"V", "-n", "-v2", "a.tap"},
             USAGE,
             1,
             "-v2",
             "-v は書き込み(W)のオプションです"},
        Case{"only W verifies what it writes: C",
             {"C", "-n", "-v", "2"},
             USAGE,
             1,
             "-v",
             "-v は書き込み(W)のオプションです"},
        Case{"only W verifies what it writes: E",
             {"E", "-v", "a.tap"},
             USAGE,
             1,
             "-v",
             "-v は書き込み(W)のオプションです"},
        Case{"W -v0 makes no write", {"W", "-n", "-v0", "a.tap"}, USAGE, 1, "-v0"},
        Case{"W -v with more writes than allowed", {"W", "-n", "-v100", "a.tap"}, USAGE, 1, "-v100"},
        Case{"W -v with a word", {"W", "-n", "-vtwice", "a.tap"}, USAGE, 1, "-vtwice"},
        Case{"W -v reads back at a capture's rate",
             {"W", "-n", "-v", "-s0", "a.tap"},
             USAGE,
             1,
             "-s0",
             "サンプリングレート(-s)は1000から200000Hzまでです"},
        Case{"W -v reads back for a time",
             {"W", "-n", "-v", "-t0", "a.tap"},
             USAGE,
             1,
             "-t0",
             "最大時間(-t)は1分以上です"},
        Case{"-g with W, which captures nothing without -v",
             {"W", "-n", "-g", "a.tap"},
             USAGE,
             1,
             "-g",
             "-g は取り込み(R、V、W -v)のオプションです"},
        Case{"-g with C", {"C", "-n", "-g2"}, USAGE, 1, "-g2", "-g は取り込み(R、V、W -v)のオプションです"},
        Case{"W -v reads each write once: passes are named",
             {"W", "-n", "-v", "-g3", "a.tap"},
             USAGE,
             1,
             "-g3",
             "W -v は書いたテープを1回ずつ読みます: -g に回数は付けられません"},
        Case{"a rate and a time each fine, too long together: the buffer said",
             {"R", "-n", "-s200000", "-t1000", "a.tap"},
             USAGE,
             1,
             "-t1000",
             "1000分の取り込みには200000Hzで12000000000サンプルのバッファーが要りますが、上限は2147483647サン"
             "プル"
             "(200000Hzで178分)です"},
        Case{"-j with its values as a word of their own",
             {"R", "-n", "-j", "30,70", "a.tap"},
             USAGE,
             1,
             "-j",
             "値は空白を入れずにオプションに続けて書きます: -j30,70"},
        Case{"-s at the end has nothing to join", {"R", "-n", "-s"}, USAGE, 1, "-s"},
        Case{"-g with its count as a word of its own, taken for the name: the name is one too many",
             {"R", "-n", "-g", "3", "a.tap"},
             USAGE,
             1,
             "a.tap",
             "値は空白を入れずにオプションに続けて書きます: -g3"},
        Case{"-g and its count apart behind the name",
             {"R", "-n", "a.tap", "-g", "3"},
             USAGE,
             1,
             "3",
             "値は空白を入れずにオプションに続けて書きます: -g3"},
        Case{"-v with its count apart",
             {"W", "-n", "-v", "3", "a.tap"},
             USAGE,
             1,
             "a.tap",
             "値は空白を入れずにオプションに続けて書きます: -v3"},
        Case{"a second name that is no count is only named",
             {"R", "-n", "-g", "a.tap", "b.tap"},
             USAGE,
             1,
             "b.tap"},
        Case{"W -v with a negative silence limit",
             {"W", "-n", "-v", "-k-1", "a.tap"},
             USAGE,
             1,
             "-k-1",
             "無音自動停止時間(-k)は0秒以上です"},
        Case{"W -v keeps W's idle time above the silence limit",
             {"W", "-n", "-c1000", "-v", "-i30", "a.tap"},
             startup() + NOCTRL_W,
             3},
        Case{"W -v99 without control lines writes nothing, so verifies nothing",
             {"W", "-n", "-c1000", "-v99", "a.tap"},
             startup() + NOCTRL_W,
             3},
        Case{"an absolute path is the file name",
             {"W", "-n", "-c1000", "/nas/tapes/a.tap"},
             startup() + NOCTRL_W,
             0},
        Case{"a slash option with a second slash would be a path: none has one",
             {"W", "-n", "-c1000", "/n/x"},
             startup() + NOCTRL_W,
             0},
        Case{"a path beginning /n is no -n: the simulated cable keeps its control lines",
             {"W", "-c1000", "/nfs/tapes/a.tap"},
             startup() + "CZ8RL1センサー状態 TAPEEND=0,WPROTECT=0,WAPEIN=1\n" +
                 "CZ8RL1ステータス code=01h(STOP)\n" + "ファイル名　　　　:/nfs/tapes/a.tap\n" +
                 "ファイル'/nfs/tapes/a.tap'がオープンできないか、ＴＡＰファイルではありません\n",
             3},
        Case{"a slash option stays an option",
             {"W", "/n", "-c1000", "/nas"},
             USAGE,
             1,
             "",
             "W には再生するイメージファイルの名前が要ります(例: magno W tape.tap)"},
        Case{"W with two files", {"W", "-n", "a", "b"}, USAGE, 1, "b"},
        Case{"W leaves the capture settings alone",
             {"W", "-n", "-c1000", "-s0", "-t0", "-k0", "f"},
             startup() + NOCTRL_W,
             0},
        Case{"W with a negative idle time", {"W", "-n", "-i-1", "f"}, USAGE, 1, "-i-1"},
        Case{"a name that begins with - is an option", {"W", "-n", "-file"}, USAGE, 1, "-file"},
        Case{"a name of 127 characters", {"W", "-n", "-c1000", name127}, startup() + NOCTRL_W, 0},
        Case{"a name of 128 characters is refused, not cut",
             {"W", "-n", "-c1000", name128},
             USAGE,
             1,
             name128},
        Case{"--help after a command is an unknown option", {"R", "--help"}, USAGE, 1, "--help"},
        Case{"-- is no end of options", {"R", "--", "-x.tap"}, USAGE, 1, "--"},
        Case{"a bad command is named before a bad option", {"X", "-q"}, USAGE, 1, "X"},
        Case{"a missing name names no argument",
             {"W", "-n", "-c1000"},
             USAGE,
             1,
             "",
             "W には再生するイメージファイルの名前が要ります(例: magno W tape.tap)"},
        Case{"the first fault ends the scan", {"W", "-q", "-i-1"}, USAGE, 1, "-q"}));

// Without -c the speed is measured and its number depends on the run, so only the text in front of
// the number can be compared. The measuring notice has no newline of its own, and the speed
// sentence follows it directly.
TEST(CommandLine, MeasuredClockIsAnnouncedOnTheSameLine)
{
    testkit::SimRun r = testkit::run_sim({"C", "-n"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 tries a match at the start only, so a result of 0 means the output
    // begins with this text; anything else gives npos.
    EXPECT_EQ(r.out.rfind("基準クロック(rdtsc)計測中周波数は", 0), 0u) << r.out;
}

// The counter is required even when -c supplies the speed, because the refusal comes in both runs.
// The status is 1 as for bad arguments, but no usage text is printed.
TEST(CommandLine, ProcessorWithoutCounter)
{
    // --no-tsc is an option of the simulator and has to stand before the command letter; behind it
    // the word would go to the tool.
    testkit::SimRun r = testkit::run_sim({"--no-tsc", "C", "-n"});
    EXPECT_EQ(r.out, "基準クロック(rdtsc)計測中rdtsc命令が使えないこのＣＰＵはサポートされていません\n");
    EXPECT_EQ(r.status, 1);
    // With a fixed speed nothing is measured, so the notice about measuring must be gone and the
    // refusal stands alone.
    r = testkit::run_sim({"--no-tsc", "C", "-n", "-c1000"});
    EXPECT_EQ(r.out, "rdtsc命令が使えないこのＣＰＵはサポートされていません\n");
    EXPECT_EQ(r.status, 1);
}

// The accepting side of limits that the table tests from the refusing side: 1000 and 200000 Hz run
// where 999 and 200001 are refused, and 99.99 percent runs where 100 is refused.
TEST(CommandLine, RatesAndAdjustmentsAtTheirLimitsRun)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-s1000"}, {"-s200000"}, {"-j99.99,0"}, {"-j-40,-5"}, /* negative: no adjustment */
    };
    for (const auto &extra : cases) {
        // -k1 makes the capture of silence short, and -i1 has to go with it: the default idle time
        // of 3 would exceed the silence limit and be refused before anything ran. -t1 is the
        // shortest capture time allowed.
        std::vector<std::string> args = {"--no-tape", "R", "-n", "-c1000", "-k1", "-i1", "-t1"};
        // The option under test goes behind the common ones, after the command letter, so the tool
        // reads it and not the simulator.
        args.insert(args.end(), extra.begin(), extra.end());
        testkit::SimRun r = testkit::run_sim(args);
        /* the capture ran to its verdict on the empty recorder */
        EXPECT_EQ(r.status, 3) << extra[0] << r.out;
        // Searched for instead of compared whole, because the report around it contains lines that
        // this test does not fix.
        EXPECT_NE(r.out.find("総エッジ数 0\n"), std::string::npos) << extra[0];
        // Together with the edge count this shows that the capture really ran and judged the tape;
        // a run refused earlier would print neither line.
        EXPECT_NE(r.out.find("信号がありませんでした（エッジ0）\n"), std::string::npos) << extra[0];
    }
}

// The first number after -j must arrive as L and the second as H. The two values differ on purpose
// of the check: with the default of 50,50 an exchange of the two would go unseen.
TEST(CommandLine, JitterIsReadLowFirst)
{
    testkit::SimRun r = testkit::run_sim({"--no-tape", "R", "-n", "-c1000", "-j30,70", "-k1", "-i1", "-t1"});
    EXPECT_NE(r.out.find("アジャストジッター:L=30.00%/H=70.00%\n"), std::string::npos) << r.out;
}

/* magno itself: "--help" before a command letter is the simulator's own */
TEST(CommandLine, HelpAloneIsTheUsageTextOfTheTool)
{
    // The expected output of each row is the usage text alone, so none of these runs gets as far
    // as the start-up lines.
    const Case cases[] = {
        {"--help alone", {"--help"}, USAGE, 0},
        {"--help with more arguments is no command", {"--help", "R"}, USAGE, 1, "--help"},
        {"a bad word is named by the real tool too, with the hint to join it",
         {"R", "-s", "44100"},
         USAGE,
         1,
         "-s",
         "値は空白を入れずにオプションに続けて書きます: -s44100"},
    };
    for (const Case &c : cases) {
        // This starts the real tool instead of the simulator, so there is no layer in front that
        // could take "--help" or another "--" word for itself.
        testkit::SimRun r = testkit::run_program(MAGNO_PATH, c.args);
        EXPECT_EQ(r.out, c.out) << c.why;
        EXPECT_EQ(r.status, c.status) << c.why;
        EXPECT_EQ(r.err, named(c.bad) + (c.reason.empty() ? "" : c.reason + "\n")) << c.why;
    }
}

// A row for arguments that the simulator itself refuses. It needs no status or output, since these
// are the same for all rows: 2 and nothing.
struct SimCase {
    const char *why;
    std::vector<std::string> args;
    // Only the beginning of the message is fixed; it may go on, for example with the cause of a
    // failed file creation, provided it stays on one line.
    std::string err_prefix;
};

// Status 2 sets a mistake in the simulator's options apart from the tool's own 1 and 3, so a
// script can tell a badly set up simulation from a result of the tool.
TEST(SimOptions, BadOptionsExitWithTwo)
{
    // For --tick the period is in milliseconds, the length and its spread in microseconds. 4:4000
    // is refused because 4000 us fill the 4 ms period; 0.05:30:20 because 30 + 20 = 50 us fill the
    // 50 us period; 4:20:21 because the spread exceeds the length it varies. The trace row differs
    // from the rest: its option is well formed and fails only when the file is to be created.
    const SimCase cases[] = {
        {"unknown", {"--bogus", "C"}, "magno-sim: unknown option --bogus"},
        {"missing value", {"--cpu-mhz"}, "magno-sim: option --cpu-mhz needs a value"},
        {"bad number", {"--cpu-mhz", "fast", "C"}, "magno-sim: bad value 'fast' for --cpu-mhz"},
        {"bad stall", {"--stall", "10", "C"}, "magno-sim: bad value '10' for --stall"},
        {"tick without its length", {"--tick", "4", "C"}, "magno-sim: bad value '4' for --tick"},
        {"tick of no time", {"--tick", "4:0", "C"}, "magno-sim: bad value '4:0' for --tick"},
        {"tick as long as its period", {"--tick", "4:4000", "C"}, "magno-sim: bad value '4:4000' for --tick"},
        {"tick that its spread makes as long as its period",
         {"--tick", "0.05:30:20", "C"},
         "magno-sim: bad value '0.05:30:20' for --tick"},
        {"tick spread beyond its length",
         {"--tick", "4:20:21", "C"},
         "magno-sim: bad value '4:20:21' for --tick"},
        {"tick with text behind", {"--tick", "4:20:5:1", "C"}, "magno-sim: bad value '4:20:5:1' for --tick"},
        {"signal without time", {"--signal-at", "INT", "C"}, "magno-sim: bad value 'INT' for --signal-at"},
        {"signal not a stop signal",
         {"--signal-at", "10:KILL", "C"},
         "magno-sim: bad value '10:KILL' for --signal-at"},
        {"signal before the start",
         {"--signal-at", "-1:INT", "C"},
         "magno-sim: bad value '-1:INT' for --signal-at"},
        {"bad fault", {"--fault", "gremlins", "C"}, "magno-sim: bad value 'gremlins' for --fault"},
        {"dropout without length", {"--dropout", "1000", "C"}, "magno-sim: bad value '1000' for --dropout"},
        {"dropout of no time", {"--dropout", "1000:0", "C"}, "magno-sim: bad value '1000:0' for --dropout"},
        {"cable port beyond 16 bits", {"--cable", "10378", "C"}, "magno-sim: bad value '10378' for --cable"},
        {"cable input port beyond 16 bits",
         {"--cable", "378,3f,20,40,80,10379", "C"},
         "magno-sim: bad value '378,3f,20,40,80,10379' for --cable"},
        {"cable byte beyond 8 bits",
         {"--cable", "378,13f", "C"},
         "magno-sim: bad value '378,13f' for --cable"},
        {"cable with an empty field", {"--cable", "378,", "C"}, "magno-sim: bad value '378,' for --cable"},
        {"cable with eleven fields",
         {"--cable", "378,3f,20,40,80,379,0,40,20,10,1", "C"},
         "magno-sim: bad value '378,3f,20,40,80,379,0,40,20,10,1' for --cable"},
        {"cable with text behind a number",
         {"--cable", "378x", "C"},
         "magno-sim: bad value '378x' for --cable"},
        {"speed beyond any recorder", {"--speed", "-60", "C"}, "magno-sim: bad value '-60' for --speed"},
        {"unreadable trace",
         {"--trace", "/nonexistent/dir/t.csv", "C", "-n"},
         "magno-sim: cannot create trace"},
    };
    for (const auto &c : cases) {
        testkit::SimRun r = testkit::run_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.why;
        // The prefix has to stand at position 0, so no other text may come before the message.
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.why << ": " << r.err;
        // The first newline must also be the last character, which allows exactly one line. For an
        // empty text both sides would be npos and agree; the prefix check before this one rules
        // that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
        // The refusal has to come before the tool's half prints anything, so not even the start-up
        // lines may appear.
        EXPECT_EQ(r.out, "") << c.why;
    }
}

// The names are written out by hand here on purpose of the check: an option that vanished from the
// simulator's table would vanish from the table-driven test below as well and go unnoticed there.
// The list is not complete; --no-tsc, for one, is not in it.
TEST(SimOptions, HelpListsTheOptions)
{
    // Before a command letter the simulator answers "--help" with its own options, where the real
    // tool prints its usage text.
    testkit::SimRun r = testkit::run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *opt :
         {"--tape",      "--blank",     "--no-tape",    "--protect",   "--length",  "--position",
          "--save-tape", "--save-rate", "--cable",      "--cpu-mhz",   "--port-ns", "--stall",
          "--signal-at", "--fault",     "--stop-after", "--jitter-us", "--wow",     "--speed",
          "--dropout",   "--seed",      "--trace",      "--tick"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// Walks the simulator's own option table, so a new option is tested without a change here. It
// checks that the help text and the parser both agree with what the table declares.
TEST(SimOptions, EveryOptionOfTheTableIsParsedAndShownAsDeclared)
{
    size_t n = 0;
    const sim::OptionSpec *specs = sim::option_specs(&n);
    // With an empty table the loop would not run at all and the test would pass without checking
    // anything, so it stops here instead.
    ASSERT_GT(n, 0u);
    const std::string help = sim::options_help();
    for (size_t k = 0; k < n; k++) {
        const sim::OptionSpec &s = specs[k];
        // Rebuilds the left column of the option's help line. The newline and two spaces hold the
        // match to the start of a line, and the closing space keeps a name from matching a longer
        // one that begins the same way. An option without a value has a null value word, which
        // must not be added to a string.
        std::string left = std::string("\n  ") + s.name + (s.value ? std::string(" ") + s.value : "") + " ";
        EXPECT_NE(help.find(left), std::string::npos) << s.name << " is not in the help text as declared";
        // Options with another action are checked in the help text only; the value errors below
        // are expected just from those that set a value.
        if (s.action != sim::OptionSpec::set_value)
            continue;
        /* without a value where one is needed, with one where none is
         * taken: the message names the option */
        std::string word = s.value ? std::string(s.name) : std::string(s.name) + "=1";
        // argv keeps a pointer into word, so word has to live until the parser has returned. The
        // count passed is 2, which leaves out the closing null pointer.
        const char *argv[] = {"magno-sim", word.c_str(), nullptr};
        // Made anew for each option, so that nothing a previous parse left behind can influence
        // the next.
        sim::Options o;
        int argi = 0;
        std::string err;
        // The parser reports failure by -1 and leaves the message in err without a newline. The
        // cast only satisfies its char ** parameter.
        EXPECT_EQ(sim::parse_options(2, const_cast<char **>(argv), o, argi, err), -1) << s.name;
        EXPECT_EQ(err, std::string("magno-sim: option ") + s.name +
                           (s.value ? " needs a value" : " takes no value"));
    }
}

/* The cables the simulator builds by default, with the tool's commands and
 * with E, are the wirings the tool and the doctor start from, and its help
 * text shows those numbers. */
TEST(SimOptions, DefaultCablesAreTheToolsWiringsAndTheHelpShowsThem)
{
    // Hides the outer Case within this test. The wiring pointers lead to arrays that the loop
    // below reads for CZ8RL1_WIRING_FIELDS entries, so a shorter array must not be put here.
    struct Case {
        const char *command;
        const uint32_t *wiring;
        const char *in_help; /* the words before the numbers in the help text */
    } cases[] = {
        {"R", cz8rl1_wiring_default, "(default "},
        {"E", cz8rl1_wiring_emulate_default, "(default cable with E: "},
    };
    const std::string help = sim::options_help();
    for (const Case &c : cases) {
        // The command letter has to be present although no option is given, because the default
        // cable depends on it: E gets a different one from R.
        const char *argv[] = {"magno-sim", c.command, nullptr};
        sim::Options o;
        int argi = 0;
        std::string err;
        // Ends the test on failure, since the cable read next would say nothing about the defaults
        // if the parse had not gone through.
        ASSERT_EQ(sim::parse_options(2, const_cast<char **>(argv), o, argi, err), 0) << c.command;
        // The members must stand in the order of the wiring arrays, which is also the order of the
        // fields of -p in the usage text: the output port and its four bytes, then the input port
        // and its four.
        const uint32_t got[CZ8RL1_WIRING_FIELDS] = {o.cable.wp, o.cable.wd, o.cable.ww, o.cable.wc,
                                                    o.cable.ws, o.cable.rp, o.cable.rd, o.cable.rb,
                                                    o.cable.rs, o.cable.rr};
        std::string shown;
        for (int f = 0; f < CZ8RL1_WIRING_FIELDS; f++) {
            EXPECT_EQ(got[f], c.wiring[f]) << c.command << " field " << f;
            char hex[16];
            // Writes the numbers as the help text does, in hex without 0x or leading zeros and
            // with a comma before all but the first: 0x378 and 0x3f become "378,3f". A comma,
            // eight digits and the terminator need 10 bytes, so 16 suffice for a 32-bit value.
            std::snprintf(hex, sizeof hex, f ? ",%x" : "%x", static_cast<unsigned>(c.wiring[f]));
            shown += hex;
        }
        // The words in front tell the two defaults apart, and the closing bracket makes the list
        // end where the wiring ends; a help text with an additional field would not match.
        EXPECT_NE(help.find(std::string(c.in_help) + shown + ")"), std::string::npos)
            << c.command << ": the help text does not show " << shown;
    }
}

// The position of a word decides who reads it. --cpu-mhz in front of C would set the simulated
// clock; behind C it reaches the tool, which refuses it with its usage text and status 1 instead
// of the simulator's 2.
TEST(SimOptions, ToolArgumentsPassUnchanged)
{
    /* "--" options after the command letter are the tool's (an option
     * letter '-' it does not know) */
    testkit::SimRun r = testkit::run_sim({"C", "--cpu-mhz", "10"});
    EXPECT_EQ(r.out, USAGE);
    EXPECT_EQ(r.status, 1);
}

} // namespace

namespace
{

TEST(SimOptions, OutputsNamedDashGoToStandardOutput)
{
    /* the trace or the saved cassette alone on standard output, the
     * console's lines on standard error, no file named "-" left behind;
     * the saved cassette the same bytes as one saved into a file */
    testkit::TempDir dir;
    // The reference run saves the cassette under a real name in the temporary directory. It uses
    // the same command as the runs below, so the cassette sent to standard output can be compared
    // with it byte for byte.
    testkit::SimRun file = testkit::run_sim({"--save-tape", "kept.tap", "C", "-n", "1"}, dir.path());
    // Without a good reference the comparisons below would mean nothing, so a failure ends the
    // test here.
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string kept = testkit::read_file(dir.file("kept.tap"));
    // An empty reference would equal the empty output expected from the refused row, and a run
    // that wrote no cassette at all would then pass.
    ASSERT_FALSE(kept.empty());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_begins; /* the saved cassette and "" whole */
        // Searched for anywhere in standard error, since the console's other lines are there too.
        std::string err_has;
    } cases[] = {
        {{"--trace", "-", "C", "-n", "1"}, 0, "time_ns,event,value\n", "out_address=0378"},
        {{"--save-tape", "-", "C", "-n", "1"}, 0, kept, "out_address=0378"},
        {{"--trace", "-", "--save-tape", "-", "C", "-n", "1"},
         2,
         "",
         "magno-sim: --trace and --save-tape cannot both go to standard output\n"},
    };
    // Each row names an output "-": the trace, the cassette, then both at once. Two streams mixed
    // on standard output could not be separated again, so the last is refused with status 2 and no
    // output.
    for (const Case &c : cases) {
        testkit::SimRun r = testkit::run_sim(c.args, dir.path());
        // Adds the option and its value to any failure message that follows, as the rows have no
        // label. Every row has at least these two arguments.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The cassette is known in full and the refused run must print nothing, so both are
        // compared whole. For the trace only the heading line is fixed, since the events after it
        // are not written down here.
        if (c.out_begins.empty() || c.out_begins == kept) {
            EXPECT_EQ(r.out, c.out_begins);
        } else {
            // substr stops at the end of a shorter string, so an output that is cut off fails the
            // comparison and does not throw.
            EXPECT_EQ(r.out.substr(0, c.out_begins.size()), c.out_begins);
        }
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        // The start-up line with the port addresses serves as the marker of console text: it has
        // to be on standard error and must not be mixed into the trace or the cassette.
        EXPECT_EQ(r.out.find("out_address"), std::string::npos) << "the console ran into the output";
        // access returns 0 when the file exists, so any other result is wanted. It looks in the
        // directory handed to run_sim, where a "-" taken for an ordinary file name would have left
        // a file.
        EXPECT_NE(access(dir.file("-").c_str(), F_OK), 0) << "a file named - was made";
    }
}

} // namespace
