// The virtual processor crosses quiet loop passes, hinted waits and
// repeated port writes in one step. A run that way and the same run with
// --pass-by-pass (every pass, counter read and write one by one) must give
// the same bytes: images, saved tape, trace, console and exit status.
#include <gtest/gtest.h>

#include <ostream>

#include "testkit.h"

using testkit::SimRun;
using testkit::TempDir;

namespace
{

// One scenario for the fixture below. The test runs it twice, in one step and pass by pass, with
// the same args and the same image, so an entry describes only the run and never which way it is
// crossed. The order of the fields matters, because the table fills them by position.
struct Case {
    const char *why;
    // The single letter E, R, W or C marks where the simulator's options end and the tool's
    // command line starts. File names are given relative to the run's folder: the two runs use
    // different folders, and a full path printed on the console would make their output differ.
    std::vector<std::string> args; /* sim options, then the tool's */
    // Without this, two runs that both failed early with the same message would compare equal and
    // the case would pass without testing its subject.
    const char *says;              /* on the console, so the run ends the way it is meant to */
    // Last and defaulted, so that only the entries that need long HIGH levels have to write a
    // closing true.
    bool long_levels = false;      /* the tape with long HIGH levels (see fixture) */
};

// googletest finds this by argument lookup, since it sits in the same namespace as Case, and
// prints the parameter through it. A failing case is then named by its sentence.
std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

/* What a run left behind, everything a user can see. */
struct Outcome {
    SimRun run;
    // File name and contents, in the order of the outputs table and only for files that exist. The
    // fixed order lets the test compare two outcomes index by index.
    std::vector<std::pair<std::string, std::string>> files;
};

// The only files that are compared. A case that writes under another name needs that name added
// here, or a difference in that file goes unnoticed. in.tap is left out because it is the input
// that run_in writes itself.
const char *const outputs[] = {"out.tap", "out.tap.gaps", "saved.tap", "trace.csv", "heard.tap", "new.tap"};

// Writes the image as in.tap into dir, runs the simulator there and collects the console, the exit
// status and the files left behind. dir should be fresh, as a file remaining from an earlier run
// would be collected as if this run had written it. args is taken by value because the walked run
// adds an option to its own copy.
Outcome run_in(const std::string &dir, const std::string &image, std::vector<std::string> args, bool walk)
{
    testkit::write_file(dir + "/in.tap", image);
    // The option goes in front because it belongs to the simulator. Appended at the end, it would
    // land behind the command letter, among the tool's own arguments.
    if (walk)
        args.insert(args.begin(), "--pass-by-pass");
    Outcome o;
    o.run = testkit::run_sim(args, dir);
    for (const char *name : outputs) {
        std::string path = dir + "/" + name;
        // Opening the file only tests whether it exists. A missing file gets no entry while an
        // empty one gets an entry with no bytes, so the comparison can tell the two apart.
        if (FILE *fp = std::fopen(path.c_str(), "rb")) {
            std::fclose(fp);
            o.files.emplace_back(name, testkit::read_file(path));
        }
    }
    return o;
}

/* Four seconds of pulses two to ten samples wide at 8000 Hz between half
 * a second of LOW before and after. */
std::string fixture(bool long_levels)
{
    // The count is odd for a reason: levels alternate and the lead-in is LOW, so the first of
    // these runs is HIGH, the 4001st is HIGH too, and the 4000 samples added after them are LOW
    // again. An even count would turn the closing silence into a HIGH level.
    auto runs = testkit::random_runs(4001, 10, 11);
    std::vector<uint32_t> all = {4000};
    /* or first HIGH levels from under a byte to several words of samples
     * long, with LOW gaps between them */
    if (long_levels)
        all.insert(all.end(), {700, 3, 65, 5, 1200, 2, 130, 64, 9, 129, 2000, 7, 63, 1});
    all.insert(all.end(), runs.begin(), runs.end());
    all.push_back(4000);
    // The image stays at 8000 Hz whatever -s a case captures with, so levels grow with the capture
    // rate. At 200000 Hz each sample here spans 25, and the 700-sample HIGH level becomes about
    // 17500 samples.
    return testkit::x1emu_bytes(8000, testkit::bits_from_runs(all));
}

class Shortcut : public ::testing::TestWithParam<Case>
{
};

// The walked run b is the reference and the quick run a is measured against it. The image is built
// once and handed to both, so a difference can only come from the way the run was carried out.
TEST_P(Shortcut, SameBytesAsPassByPass)
{
    const Case &c = GetParam();
    const std::string image = fixture(c.long_levels);
    // One folder each, so that neither run overwrites or picks up the other's files.
    TempDir quick, walked;
    Outcome a = run_in(quick.path(), image, c.args, false);
    Outcome b = run_in(walked.path(), image, c.args, true);

    // Looking in b alone is enough: the consoles are compared two lines further on, so a phrase
    // present in b but absent from a fails there.
    EXPECT_NE(b.run.out.find(c.says), std::string::npos) << b.run.out << b.run.err;
    EXPECT_EQ(a.run.status, b.run.status);
    EXPECT_EQ(a.run.out, b.run.out);
    EXPECT_EQ(a.run.err, b.run.err);
    // Fatal, because the loop indexes b.files by the size of a.files and would read past the end
    // if b had fewer.
    ASSERT_EQ(a.files.size(), b.files.size());
    // Two empty lists would compare equal. Each case therefore has to leave at least one listed
    // file; the sensor query, for one, has only its trace.
    ASSERT_FALSE(b.files.empty()) << "the run left nothing to compare";
    for (size_t i = 0; i < a.files.size(); i++) {
        // Equal counts do not mean equal sets: out.tap with trace.csv and out.tap with saved.tap
        // are two files each.
        EXPECT_EQ(a.files[i].first, b.files[i].first);
        // A plain truth test instead of EXPECT_EQ, which would print both files in full when they
        // differ.
        EXPECT_TRUE(a.files[i].second == b.files[i].second) << a.files[i].first << " differs";
    }
}

// How a capture says it ended, here by detecting silence. These texts must match the tool's
// console output byte for byte.
const char *const silence = "無音検出";
const char *const full = "最大時間経過";
const char *const stopped = "カセットが停止しました";
// Expected where a stall or slow port reads hold the loop up for too long and -g is not given. The
// cases with -g that lose or bridge time look for the delay report instead.
const char *const late = "処理速度エラー";

// Numbers in an entry depend on each other. Where --cpu-mhz is given, -c repeats its value. Stall
// lengths are chosen close to what the rate can bridge: at 44100 Hz a stall of 14.5 is still
// bridged and one of 20 ends the capture late; at 200000 Hz the pair is 1.5 and 2. Stop and signal
// times aim at a certain part of the fixture, so changing its lengths can move them into another
// level. googletest numbers the cases by position, so inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Runs, Shortcut,
    ::testing::Values(
        Case{"emulation: the X1 loads the cassette, traced, with a stall while it plays",
             {"--x1", "c80,c2,l5,c81,c1", "--x1-load", "heard.tap", "--stall", "2500:40", "--trace",
              "trace.csv", "E", "-c1000", "in.tap"},
             "エミュレーションを終わります"},
        Case{"emulation: the X1 saves onto a new cassette at 44100 Hz, broken off by a signal",
             {"--x1", "ca,s,c1", "--x1-save", "in.tap", "--signal-at", "4000:INT", "E", "-c1000", "-s44100",
              "-t1", "new.tap"},
             "録音を'new.tap'に書き込みました"},
        Case{"emulation: the X1 saves, rewinds and saves over its first recording, traced",
             {"--x1", "ca,s,c1,c4,w1,ca,s,c1", "--x1-save", "in.tap", "--trace", "trace.csv", "E", "-c1000",
              "-t1", "new.tap"},
             "録音を'new.tap'に書き込みました"},
        Case{"capture with jitter, wow and short stalls inside quiet runs, traced",
             {"--tape", "in.tap",  "--jitter-us", "15",      "--wow",     "1.5",     "--stall",
              "700:30", "--stall", "1500.3:90",   "--stall", "2200.71:3", "--trace", "trace.csv",
              "R",      "-c1000",  "-k2",         "-i1",     "-t2",       "out.tap"},
             silence},
        Case{"capture at 44100 Hz with jitter and stalls, the second too long to bridge, untraced",
             {"--tape", "in.tap", "--jitter-us", "40", "--stall", "900:12", "--stall", "1333.3:20", "R",
              "-c1000", "-s44100", "-k2", "-i1", "-t2", "out.tap"},
             late},
        Case{"capture at 44100 Hz with jitter and stalls from on time to bridged, untraced",
             {"--tape", "in.tap", "--jitter-us", "40", "--stall", "900:9", "--stall", "1333.3:14", "--stall",
              "1600.03:14.5", "--stall", "2000.7:10.4", "R", "-c1000", "-s44100", "-k2", "-i1", "-t2",
              "out.tap"},
             silence},
        Case{"capture at 200000 Hz on a 2400 MHz counter, with wow and a stall too long to bridge",
             {"--tape", "in.tap", "--cpu-mhz", "2400", "--wow", "3", "--stall", "1200.5:2", "R", "-c2400",
              "-s200000", "-k2", "-i1", "-t2", "out.tap"},
             late},
        Case{"capture at 200000 Hz on a 2400 MHz counter, with wow and stalls bridged, -g",
             {"--tape",     "in.tap",  "--cpu-mhz",   "2400",    "--wow",    "3",      "--stall",
              "1200.5:1.2", "--stall", "1700.25:0.9", "--stall", "3000:1.5", "R",      "-c2400",
              "-s200000",   "-g",      "-k2",         "-i1",     "-t2",      "out.tap"},
             "遅れ: "},
        Case{"capture that a stall inside a quiet run makes late",
             {"--tape", "in.tap", "--stall", "1800.2:400", "--trace", "trace.csv", "R", "-c1000", "-k2",
              "-i1", "-t2", "out.tap"},
             late},
        Case{"capture with -g over stalls bridged and lost, at 44100 Hz, traced",
             {"--tape", "in.tap", "--stall", "1500.3:60", "--stall", "1800.2:400", "--stall", "2600.7:40",
              "--trace", "trace.csv", "R", "-c1000", "-s44100", "-g", "-k2", "-i1", "-t2", "out.tap"},
             "遅れ: "},
        Case{"capture with -g3 over a stall in the leading silence of each pass, the first told quiet by the "
             "second, traced",
             {"--tape", "in.tap", "--stall", "450:400", "--stall", "6300:400", "--trace", "trace.csv", "R",
              "-c1000", "-g3", "-k2", "-i1", "-t2", "out.tap"},
             "2回目の読み込み"},
        Case{"capture with -g2 at 44100 Hz under a guest's timer tick, with jitter, the passes merged",
             {"--tape", "in.tap", "--jitter-us", "5", "--tick", "4:22:8", "R", "-c1000", "-s44100", "-g2",
              "-k2", "-i1", "-t2", "out.tap"},
             "2回目の読み込み"},
        Case{"capture with -g2 over a stall, read again after a rewind",
             {"--tape", "in.tap", "--jitter-us", "5", "--stall", "1800.2:400", "R", "-c1000", "-g2", "-k2",
              "-i1", "-t2", "out.tap"},
             "2回目の読み込み"},
        Case{"capture that the recorder ends by stopping",
             {"--tape", "in.tap", "--jitter-us", "5", "--stop-after", "2.5", "R", "-c1000", "-k2", "-i1",
              "-t2", "out.tap"},
             stopped},
        Case{"capture that fills its buffer",
             {"--tape", "in.tap", "--stall", "30000:50", "R", "-c1000", "-k100", "-i1", "-t1", "out.tap"},
             full},
        Case{"capture without control lines, free port reads, a 333 MHz counter",
             {"--tape", "in.tap", "--port-ns", "0", "--cpu-mhz", "333", "--jitter-us", "7", "R", "-n",
              "-c333", "-k2", "-i1", "-t2", "out.tap"},
             silence},
        Case{"capture stopped by a signal inside a quiet run, traced",
             {"--tape", "in.tap", "--signal-at", "1700.3:INT", "--trace", "trace.csv", "R", "-c1000", "-k2",
              "-i1", "-t2", "out.tap"},
             "サンプリング開始"},
        Case{"capture stopped by a signal, untraced, at 44100 Hz",
             {"--tape", "in.tap", "--signal-at", "2100.01:TERM", "R", "-c1000", "-s44100", "-k2", "-i1",
              "-t2", "out.tap"},
             "サンプリング開始"},
        Case{"capture at 200000 Hz on a 333 MHz counter, free port reads, a signal in the closing silence",
             {"--tape", "in.tap", "--port-ns", "0", "--cpu-mhz", "333", "--signal-at", "4700.3:INT", "R",
              "-c333", "-s200000", "-k200", "-i1", "-t2", "out.tap"},
             "サンプリング開始"},
        Case{"capture at 200000 Hz with slow port reads, two passes a sample, traced",
             {"--tape", "in.tap", "--port-ns", "2000", "--jitter-us", "9", "--trace", "trace.csv", "R",
              "-c1000", "-s200000", "-k2", "-i1", "-t2", "out.tap"},
             silence},
        Case{"capture at 200000 Hz with port reads too slow to be on time, -g: every pass bridged",
             {"--tape", "in.tap", "--port-ns", "3000", "--jitter-us", "9", "R", "-c1000", "-s200000", "-g",
              "-k2", "-i1", "-t2", "out.tap"},
             "遅れ: "},
        Case{"capture at 200000 Hz with port reads too slow to be on time, traced",
             {"--tape", "in.tap", "--port-ns", "3000", "--jitter-us", "9", "--trace", "trace.csv", "R",
              "-c1000", "-s200000", "-k2", "-i1", "-t2", "out.tap"},
             late},
        Case{"capture of a blank tape: no level change, the verdict, the silence written",
             {"--blank", "20", "--trace", "trace.csv", "R", "-c1000", "-k3", "-i1", "-t1", "out.tap"},
             "信号がありませんでした（エッジ0）"},
        Case{"capture at 200000 Hz whose buffer fills inside a long silence",
             {"--tape", "in.tap", "R", "-c1000", "-s200000", "-k100", "-i1", "-t1", "out.tap"},
             full},
        Case{"capture at 200000 Hz that a stall inside a long level makes late",
             {"--tape", "in.tap", "--stall", "4300.7:40", "R", "-c1000", "-s200000", "-k200", "-i1", "-t2",
              "out.tap"},
             late},
        Case{"playback stopped by a signal, untraced, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--signal-at", "2500.5:HUP", "W", "-c1000", "-i2",
              "in.tap"},
             "REC"},
        Case{"playback onto tape with a stall, traced, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--stall", "900:20", "--trace", "trace.csv", "W",
              "-c1000", "-i2", "in.tap"},
             "書き込み終了"},
        Case{"playback that the recorder ends, untraced, tape saved at 44100 Hz",
             {"--blank", "30", "--save-tape", "saved.tap", "--save-rate", "44100", "--stop-after", "1.5", "W",
              "-c1000", "-i2", "in.tap"},
             "REC"},
        Case{"playback whose recorder stops inside the leading LOW while a bit waits, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--stop-after", "0.3", "W", "-c1000", "-i2",
              "in.tap"},
             "ブレークされました"},
        Case{"playback whose recorder stops inside the closing LOW level, untraced",
             {"--blank", "30", "--save-tape", "saved.tap", "--stop-after", "3.7", "W", "-c1000", "-i2",
              "in.tap"},
             "ブレークされました"},
        Case{"playback whose recorder stops inside a long HIGH level, at 44100 Hz saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--save-rate", "44100", "--stop-after", "0.6", "W",
              "-c1000", "-i2", "in.tap"},
             "ブレークされました",
             true},
        Case{"playback that runs into the tape's end inside the closing LOW level",
             {"--blank", "3.75", "--save-tape", "saved.tap", "W", "-c1000", "-i2", "in.tap"},
             "ブレークされました"},
        Case{"playback on a 333 MHz counter whose recorder stops inside the closing LOW level",
             {"--blank", "30", "--save-tape", "saved.tap", "--cpu-mhz", "333", "--port-ns", "0",
              "--stop-after", "3.6", "W", "-c333", "-i2", "in.tap"},
             "ブレークされました"},
        Case{"playback on a 2400 MHz counter with stalls, untraced, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--cpu-mhz", "2400", "--stall", "1000:40",
              "--stall", "3000.1:300", "W", "-c2400", "-i2", "in.tap"},
             "書き込み終了"},
        Case{"playback on a 333 MHz counter, free port reads, a signal in the closing silence, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--save-rate", "44100", "--port-ns", "0",
              "--cpu-mhz", "333", "--signal-at", "4200.2:INT", "W", "-c333", "-i2", "in.tap"},
             "ブレークされました"},
        Case{"playback with port reads and writes so slow a bit's wait is all counter reads, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--port-ns", "62400", "W", "-c1000", "-i2",
              "in.tap"},
             "書き込み終了"},
        Case{"playback of long HIGH levels, untraced, tape saved at 44100 Hz",
             {"--blank", "30", "--save-tape", "saved.tap", "--save-rate", "44100", "W", "-c1000", "-i2",
              "in.tap"},
             "書き込み終了",
             true},
        Case{"write and verify, a stall in the first write: written again and verified, traced, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--stall", "1500.5:400", "--trace", "trace.csv",
              "W", "-c1000", "-i2", "-k2", "-v2", "in.tap"},
             "書き込み照合結果: 一致 2回目の書き込み"},
        Case{"write and verify stopped by a signal in the idle stretch, untraced, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--signal-at", "6500.3:INT", "W", "-c1000", "-i2",
              "-k2", "-v2", "in.tap"},
             "書き込み照合結果: 中断 1回目の書き込み"},
        Case{"write and verify with a dropout on the tape at 44100 Hz, every write read back, tape saved",
             {"--blank", "30", "--save-tape", "saved.tap", "--dropout", "2000:20", "W", "-c1000", "-i2",
              "-k2", "-v2", "-s44100", "in.tap"},
             "書き込み照合結果: 不一致 2回目の書き込み"},
        Case{"capture of long HIGH levels at 200000 Hz with jitter",
             {"--tape", "in.tap", "--jitter-us", "6", "R", "-c1000", "-s200000", "-k2", "-i1", "-t2",
              "out.tap"},
             silence,
             true},
        Case{"a command exchange with a slow answer bit, untraced, tape saved",
             {"--tape", "in.tap", "--fault", "slow-bit@3", "--save-tape", "saved.tap", "C", "-c1000", "2"},
             "CZ8RL1送受信エラー"},
        Case{"a sensor query, traced",
             {"--tape", "in.tap", "--trace", "trace.csv", "C", "-c1000", "80"},
             "code=80h"}));

} // namespace
