/*
 * The x1tap commands on small images written by the tests.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cli.h"
#include "wavsig.h"
#include "x1tap_fixtures.h"

namespace
{

// The expected numbers follow from the bytes: 1000 payload bytes hold 8 samples each, so the X1EMU
// image has 8000 samples, exactly one second at 8000 Hz.
TEST(X1tapInfo, LinesOfEachFormat)
{
    TempDir d;
    write_file(d.file("a.tap"), x1emu_bytes(8000, Bytes(1000)));
    // 4410 * 61 + 3 is 269013 samples, which take 33627 bytes (269016 bits), so the count must
    // come from the header and not from the payload size. 269013 / 44100 is 6.10007 s, shown as
    // 6.100. The T-TUNE header fields 0x80, 2 and 77 come back as the protect, format byte and
    // position lines.
    write_file(d.file("b.tap"), ttune_bytes(44100, 4410 * 61 + 3, Bytes(33627), 0x80, 2, 77, "MY GAME"));
    ToolRun r = x1tap({"info", d.file("a.tap")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "format: X1EMU\n"
                     "rate: 8000 Hz\n"
                     "samples: 8000\n"
                     "duration: 0:01.000\n");
    r = x1tap({"info", d.file("b.tap")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "format: XMIL T-TUNE\n"
                     "rate: 44100 Hz\n"
                     "samples: 269013\n"
                     "duration: 0:06.100\n"
                     "name: MY GAME\n"
                     "protect: on\n"
                     "format byte: 02\n"
                     "position: 77\n");
}

TEST(X1tapInfo, SeveralFilesAndOneBad)
{
    TempDir d;
    // 6000 * 61 bytes are 2928000 samples, 61 seconds at 48000 Hz, so the duration has to carry
    // into minutes: 1:01.000.
    write_file(d.file("a.tap"), x1emu_bytes(48000, Bytes(6000 * 61)));
    write_file(d.file("bad.tap"), Bytes{1, 2, 3});
    // The bad file stands in the middle to show that the files behind it are still reported,
    // although the exit status becomes 1.
    ToolRun r = x1tap({"info", d.file("a.tap"), d.file("bad.tap"), d.file("a.tap")});
    EXPECT_EQ(r.status, 1);
    std::string block = "format: X1EMU\nrate: 48000 Hz\nsamples: 2928000\nduration: 1:01.000\n";
    // With several files each block is headed by its path and an empty line separates the blocks.
    // The bad file leaves neither a heading nor an extra empty line on standard output; it appears
    // on standard error alone.
    EXPECT_EQ(r.out, d.file("a.tap") + ":\n" + block + "\n" + d.file("a.tap") + ":\n" + block);
    EXPECT_EQ(r.err, "x1tap: " + d.file("bad.tap") + ": not a tape image (neither X1EMU nor XMIL T-TUNE)\n");
}

TEST(X1tapInfo, PayloadShorterThanTheHeaderSays)
{
    TempDir d;
    // The header claims 100 samples but 4 payload bytes hold only 32. The test looks for the note
    // alone and leaves the other lines and the status unchecked.
    write_file(d.file("s.tap"), ttune_bytes(8000, 100, Bytes(4)));
    ToolRun r = x1tap({"info", d.file("s.tap")});
    EXPECT_NE(r.out.find("note: the payload holds only 32 samples; the rest plays as LOW\n"),
              std::string::npos);
}

TEST(X1tapRoundTrip, ImagesComeBackUnchanged)
{
    struct Case {
        const char *why;
        std::vector<std::vector<std::string>> steps; /* run in order; "A" is the source, "B" the result */
        // False for 44100 Hz, where one 8000 Hz sample becomes 5.5125 new ones: the payload must
        // differ, and compare alone judges the result.
        bool same_bytes;                             /* B's payload equals A's byte for byte */
    };
    const Case cases[] = {
        {"X1EMU to T-TUNE and back",
         {{"convert", "A", "t.tap", "--to", "ttune"}, {"convert", "t.tap", "B"}},
         true},
        {"8000 to 48000 to 8000 Hz",
         {{"convert", "A", "h.tap", "--rate", "48000"}, {"convert", "h.tap", "B", "--rate=8000"}},
         true},
        {"through a 44.1 kHz WAV", {{"tap2wav", "A", "w.wav"}, {"wav2tap", "w.wav", "B"}}, true},
        {"through a 22050 Hz WAV into T-TUNE",
         {{"tap2wav", "A", "w.wav", "--rate", "22050"}, {"wav2tap", "w.wav", "B", "--to", "ttune"}},
         true},
        {"to 44100 Hz, where changes fall between samples",
         {{"convert", "A", "B", "--rate", "44100"}},
         false},
    };
    Bytes payload = random_pulses(3000, 11);
    // The expected number of level changes is taken from the payload itself, not from a converted
    // file, so a change lost on the way cannot lower the expectation too.
    size_t changes = signal_from_bits(payload.data(), payload.size(), payload.size() * 8, 8000).edges.size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Without libsndfile only the WAV cases are passed over. Just the first step is looked at,
        // so a new case that reaches a WAV command in a later step would not be skipped.
        if (!X1TAP_HAVE_SNDFILE && c.steps[0][0] == "tap2wav")
            continue;
        TempDir d;
        write_file(d.file("A"), x1emu_bytes(8000, payload));
        // The step is copied because its words are rewritten below, while the table stays
        // constant.
        for (auto step : c.steps) {
            // File names, known by a dot or by being A or B, are moved into the temporary folder.
            // Command words and rates have no dot and stay as they are; a word that begins with
            // "--" stays even if it has one.
            for (auto &s : step)
                if (s.find('.') != std::string::npos || s == "A" || s == "B")
                    s = s.rfind("--", 0) == 0 ? s : d.file(s);
            ToolRun r = x1tap(step);
            // Each step reads what the one before it wrote, so a failure ends the test here
            // instead of causing misleading errors later.
            ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
            EXPECT_EQ(r.err, "");
        }
        ToolRun r = x1tap({"compare", d.file("A"), d.file("B")});
        EXPECT_EQ(r.out, "identical: " + std::to_string(changes) + " level changes\n");
        EXPECT_EQ(r.status, 0);
        if (c.same_bytes) {
            Bytes b = read_bytes(d.file("B"));
            // Only payloads are compared, so the header is cut off first: 40 bytes where the file
            // begins with 'T' (T-TUNE), otherwise the 4 bytes of the X1EMU rate.
            size_t hdr = b.size() >= 4 && b[0] == 'T' ? 40 : 4;
            EXPECT_EQ(Bytes(b.begin() + long(hdr), b.end()), payload);
        }
    }
}

TEST(X1tapConvert, RunsTooShortForTheNewRateAreReported)
{
    TempDir d;
    /* at 48 kHz two HIGH pulses of 2 samples, a third of an 8 kHz period */
    write_file(d.file("h.tap"), x1emu_bytes(48000, bits_of_runs(false, {30, 2, 40, 2, 20, 50})));
    // One 8 kHz period is 6 samples at 48 kHz. With both pulses gone the level rises at 94 / 6 =
    // 15.67, rounded to sample 16, and the image ends at 144 / 6 = 24, which leaves 16 LOW and 8
    // HIGH samples.
    ToolRun r = x1tap({"convert", d.file("h.tap"), d.file("l.tap"), "--rate", "8000"});
    // Losing runs is only a warning: the image is still written and the status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "x1tap: " + d.file("l.tap") + ": warning: 2 runs too short for 8000 Hz were lost\n");
    /* what is left: LOW for 94 samples at 48 kHz, then HIGH */
    EXPECT_EQ(read_bytes(d.file("l.tap")), x1emu_bytes(8000, bits_of_runs(false, {16, 8})));
}

TEST(X1tapConvert, TtuneToTtuneKeepsTheHeader)
{
    /* a name, reserved bytes, protect and format bytes of its own; 12
     * samples counted in 2 payload bytes */
    Bytes src = ttune_bytes(8000, 12, Bytes{0xF0, 0x0F}, 0x80, 2, 7, "SIDE A");
    // Bytes 21 to 25 get the values 1 to 5, different from each other and from zero, so that
    // clearing or reordering them in the conversion would show.
    for (int i = 0; i < 5; i++)
        src[21 + size_t(i)] = uint8_t(i + 1);
    const struct {
        const char *why;
        std::vector<std::string> opts;
        // The expected header values. At the same rate the size must stay 12, not become the 16
        // that two payload bytes could hold; at 16000 Hz 12 becomes 24 and position 7 becomes 14.
        uint32_t rate, datasize, position;
    } cases[] = {
        {"the same rate: the exact data size", {}, 8000, 12, 7},
        {"twice the rate: data size and position scaled", {"--rate", "16000"}, 16000, 24, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        write_file(d.file("a.tap"), src);
        std::vector<std::string> args = {"convert", d.file("a.tap"), d.file("b.tap"), "--to", "ttune"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        ToolRun r = x1tap(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes got = read_bytes(d.file("b.tap"));
        // The first 40 bytes are sliced off below, so a shorter file has to stop the test here.
        ASSERT_GE(got.size(), 40u);
        // An empty payload makes this the header alone, 40 bytes long. The converted payload is
        // not examined in this test.
        Bytes want = ttune_bytes(c.rate, c.datasize, Bytes(), 0x80, 2, c.position, "SIDE A");
        for (int i = 0; i < 5; i++)
            want[21 + size_t(i)] = uint8_t(i + 1);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 40), want);
    }
}

TEST(X1tapPulses, CountsPerWidth)
{
    TempDir d;
    /* leader and tail are cut by the recording and not counted */
    Bytes p = bits_of_runs(false, {20, 2, 2, 4, 2, 4, 4, 2, 30});
    // The runs add up to 70 samples and 9 bytes hold 72; the two left over lie behind the last
    // run. Between leader and tail the HIGH runs are 2, 4, 4, 2 and the LOW runs 2, 2, 4, which at
    // 125 us a sample gives the table expected below.
    p.resize(9);
    write_file(d.file("p.tap"), x1emu_bytes(8000, p));
    ToolRun r = x1tap({"pulses", d.file("p.tap"), "--svg", d.file("p.svg")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  width (us)       HIGH        LOW\n"
                     "       250.0          2          2\n"
                     "       500.0          2          1\n");
    std::string svg;
    for (uint8_t c : read_bytes(d.file("p.svg")))
        svg += char(c);
    // rfind with position 0 can match only at the very start, so this tests that the text begins
    // with "<svg".
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    for (const char *s : {"HIGH runs", "LOW runs", "run width (µs)", ">runs<", "</svg>"})
        EXPECT_NE(svg.find(s), std::string::npos) << s;
}

TEST(X1tapPulses, SvgDrawsEveryWidthTheTableLists)
{
    TempDir d;
    /* at 8000 Hz: many runs of 2 to 4 samples, a few of 5 (0.2 %: beyond
     * the bulk), and one long gap */
    std::vector<unsigned> runs = {40};
    // Widths repeat every three runs and levels every two, so each of the widths 2, 3 and 4 occurs
    // both HIGH and LOW, 500 times each.
    for (int i = 0; i < 3000; i++)
        runs.push_back(2 + unsigned(i % 3));
    for (int i = 0; i < 6; i++)
        runs.push_back(5);
    // The gap of 16000 samples lasts two seconds. Short runs follow it because the last run of a
    // recording is not counted, and the gap has to be.
    runs.insert(runs.end(), {16000, 2, 2});
    Bytes p = bits_of_runs(false, runs);
    write_file(d.file("p.tap"), x1emu_bytes(8000, p));
    ToolRun r = x1tap({"pulses", d.file("p.tap"), "--svg", d.file("p.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg;
    for (uint8_t c : read_bytes(d.file("p.svg")))
        svg += char(c);
    /* every populated width of the table has its bars, HIGH and LOW side
     * by side: the LOW bar starts where the HIGH bar ends */
    std::istringstream table(r.out);
    std::string line;
    // The first line holds the column headings and would not parse as numbers.
    std::getline(table, line);
    size_t widths = 0;
    while (std::getline(table, line)) {
        double us;
        unsigned long long high, low;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %llu %llu", &us, &high, &low), 3) << line;
        char t[64];
        // Position and width of the HIGH bar and position of the LOW bar, set only when the table
        // counts runs on that side.
        double hx = -1, hw = 0, lx = -1;
        for (int side = 0; side < 2; side++) {
            unsigned long long n = side ? low : high;
            // A count of zero has no bar to look for.
            if (!n)
                continue;
            // The title is rebuilt from the table's own width and count, so the drawing must agree
            // with the table in both, to the printed digit.
            std::snprintf(t, sizeof t, "<title>%s %.1f µs: %llu</title>", side ? "LOW" : "HIGH", us, n);
            size_t at = svg.find(t);
            ASSERT_NE(at, std::string::npos) << t;
            // The title belongs to the bar opened last before it, so the search runs backwards
            // from the title to the nearest rect.
            size_t rect = svg.rfind("<rect x=\"", at);
            double x = 0, w = 0;
            // The y value is read but not stored (%*f), so a full match returns 2, not 3.
            ASSERT_EQ(std::sscanf(svg.c_str() + rect, "<rect x=\"%lf\" y=\"%*f\" width=\"%lf\"", &x, &w), 2);
            (side ? lx : hx) = x;
            if (!side)
                hw = w;
        }
        // Bars are side by side only where both levels have runs. The long gap is HIGH alone and
        // has no neighbour to check.
        if (high && low) {
            EXPECT_NEAR(hx + hw, lx, 0.11) << line;
        }
        widths++;
    }
    // Widths of 2, 3, 4, 5 and 16000 samples: this also catches a width missing from the table,
    // which the loop alone would not notice.
    EXPECT_EQ(widths, 5u);
    // The long gap keeps its bar but is drawn behind a break in the axis, with a label that counts
    // it.
    EXPECT_NE(svg.find(">1 longer run beyond the break<"), std::string::npos);
    EXPECT_EQ(svg.find("not shown"), std::string::npos);
}

TEST(X1tapVcd, CoarsestTimeScaleThatHoldsEverySampleExactly)
{
    /* HIGH for 3 samples, then LOW for 5 */
    const struct {
        const char *why;
        uint32_t rate;
        // The unit is 1, 10 or 100 of a time unit, as large as still divides the sample period. At
        // 1250 Hz a sample is 800 us, or 8 units of 100 us, so samples 3 and 8 fall at 24 and 64.
        // At 48000 Hz sample 8 is at 166666.67 ns, written as 166667.
        const char *scale;
        const char *change, *end; /* the times of sample 3 and sample 8 */
    } cases[] = {
        {"8000 Hz: 125 us a sample", 8000, "1 us", "375", "1000"},
        {"1000 Hz: a sample is a millisecond", 1000, "1 ms", "3", "8"},
        {"20000 Hz: 50 us", 20000, "10 us", "15", "40"},
        {"200000 Hz: 5 us", 200000, "1 us", "15", "40"},
        {"1250 Hz: 800 us", 1250, "100 us", "24", "64"},
        {"48000 Hz: no whole nanosecond, rounded", 48000, "1 ns", "62500", "166667"},
        {"44100 Hz: rounded nanoseconds", 44100, "1 ns", "68027", "181406"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        write_file(d.file("v.tap"), x1emu_bytes(c.rate, bits_of_runs(true, {3, 5})));
        ToolRun r = x1tap({"vcd", d.file("v.tap"), d.file("v.vcd")});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text;
        for (uint8_t b : read_bytes(d.file("v.vcd")))
            text += char(b);
        // The whole file is compared. The starting level stands in the dump at time 0, and the
        // last time stamp has no change behind it: it marks the end of the image, without which
        // the final LOW run would have no length.
        EXPECT_EQ(text, "$version x1tap $end\n"
                        "$comment X1EMU, " +
                            std::to_string(c.rate) +
                            " Hz, 8 samples $end\n"
                            "$timescale " +
                            c.scale +
                            " $end\n"
                            "$scope module tape $end\n"
                            "$var wire 1 ! data $end\n"
                            "$upscope $end\n"
                            "$enddefinitions $end\n"
                            "#0\n$dumpvars\n1!\n$end\n"
                            "#" +
                            c.change + "\n0!\n#" + c.end + "\n");
    }
}

// Times count from each image's first change. A's fifth change comes 16 samples after its first,
// 2000 us. In B at 48 kHz, 24 * 3 + 30 = 102 samples are 2125 us, off by exactly the 125 us
// tolerance and accepted; 24 * 3 + 33 = 105 are 2187.5 us and refused. The run after it is
// shortened to match, so later changes line up again.
TEST(X1tapCompare, FirstDifferenceLocated)
{
    struct Case {
        const char *why;
        uint32_t rate_b;
        bool first_high_b;
        std::vector<unsigned> runs_b;
        int status;
        std::string out;
    };
    /* A at 8000 Hz: LOW 16 samples, then changes 4 4 4 4 8 4 samples apart */
    const std::vector<unsigned> runs_a = {16, 4, 4, 4, 4, 8, 4, 12};
    const Case cases[] = {
        {"a later start does not matter",
         8000,
         false,
         {40, 4, 4, 4, 4, 8, 4, 12},
         0,
         "identical: 7 level changes\n"},
        {"late by 6 samples at 48 kHz: one 8 kHz period",
         48000,
         false,
         {96, 24, 24, 24, 30, 42, 24, 48},
         0,
         "identical: 7 level changes\n"},
        {"late by 9 samples at 48 kHz",
         48000,
         false,
         {96, 24, 24, 24, 33, 39, 24, 48},
         1,
         "level change 5 differs: A rises at 0:00.004000, B rises at 0:00.004188 (2000.000 us and 2187.500 "
         "us "
         "after their first; tolerance 125.000 us)\n"},
        {"B ends early",
         8000,
         false,
         {16, 4, 4, 4, 28},
         1,
         "level change 5 differs: A rises at 0:00.004000, B has only 4 level changes\n"},
        {"B starts with a fall",
         8000,
         true,
         {16, 4, 4, 4, 4, 8, 4, 12},
         1,
         "level change 1 differs: A rises at 0:00.002000, B falls at 0:00.002000\n"},
    };
    TempDir d;
    write_file(d.file("a.tap"), x1emu_bytes(8000, bits_of_runs(false, runs_a)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Bytes pb = bits_of_runs(c.first_high_b, c.runs_b);
        // B is written as T-TUNE while A is X1EMU, so every row also compares across the formats.
        // The runs of each row fill whole bytes, so the data size adds no samples of its own.
        write_file(d.file("b.tap"), ttune_bytes(c.rate_b, uint32_t(pb.size() * 8), pb));
        ToolRun r = x1tap({"compare", d.file("a.tap"), d.file("b.tap")});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(X1tapCompare, StartingLevelAndExitStatus)
{
    /* 0 identical, 1 different, 2 trouble, as cmp answers */
    const struct {
        const char *why;
        Bytes b;
        int status;
        std::string out;
    } cases[] = {
        {"constant LOW against constant LOW", x1emu_bytes(8000, Bytes(100, 0x00)), 0,
         "identical: 0 level changes\n"},
        {"constant LOW against constant HIGH", x1emu_bytes(8000, Bytes(100, 0xFF)), 1,
         "starting level differs: A is LOW, B is HIGH\n"},
        {"not an image", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        write_file(d.file("a.tap"), x1emu_bytes(8000, Bytes(100, 0x00)));
        // Constant images have no level changes to pair, so only the starting level can tell LOW
        // from HIGH.
        write_file(d.file("b.tap"), c.b);
        ToolRun r = x1tap({"compare", d.file("a.tap"), d.file("b.tap")});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    TempDir d;
    // Naming the same missing file twice must still be trouble, not a match.
    EXPECT_EQ(x1tap({"compare", d.file("none.tap"), d.file("none.tap")}).status, 2) << "unreadable";
}

TEST(X1tapErrors, MessageStatusAndNothingWritten)
{
    struct Case {
        const char *why;
        std::vector<std::string> args; /* "IN" a good image, "JUNK" not an image, "OLD" an existing file */
        // In this table 1 means that a file could not be used or written, and 2 that the command
        // line itself was wrong.
        int status;
        std::string err; /* {} stands for the file's path */
        bool out_written;
    };
    // The wav2tap row runs in builds without libsndfile too, so its options have to be checked
    // before WAV support is.
    const Case cases[] = {
        {"not an image",
         {"convert", "JUNK", "new.tap"},
         1,
         "x1tap: JUNK: not a tape image (neither X1EMU nor XMIL T-TUNE)\n",
         false},
        {"input missing", {"info", "none.tap"}, 1, "x1tap: none.tap: No such file or directory\n", false},
        {"existing output without --force",
         {"convert", "IN", "OLD"},
         1,
         "x1tap: OLD: already exists (use --force to overwrite it)\n",
         false},
        {"existing svg without --force",
         {"pulses", "IN", "--svg", "OLD"},
         1,
         "x1tap: OLD: already exists (use --force to overwrite it)\n",
         false},
        {"unknown option",
         {"convert", "IN", "new.tap", "--speed", "2"},
         2,
         "x1tap: convert: unknown option '--speed' (see 'x1tap convert --help')\n",
         false},
        {"rate out of range",
         {"convert", "IN", "new.tap", "--rate", "999"},
         2,
         "x1tap: convert: --rate wants a rate from 1000 to 200000 Hz, not '999' (see 'x1tap convert "
         "--help')\n",
         false},
        {"unknown format",
         {"wav2tap", "IN", "new.tap", "--to", "cas"},
         2,
         "x1tap: wav2tap: --to wants x1emu or ttune, not 'cas' (see 'x1tap wav2tap --help')\n",
         false},
        {"one file too few",
         {"vcd", "IN"},
         2,
         "x1tap: vcd: wrong number of file names (see 'x1tap vcd --help')\n",
         false},
        {"unknown command", {"play", "IN"}, 2, "x1tap: unknown command 'play' (see 'x1tap --help')\n", false},
        {"--force overwrites", {"convert", "IN", "OLD", "--force"}, 0, "", true},
        /* an X1EMU header is the rate alone: one an image cannot hold is
         * said as that, not as no image */
        {"an X1EMU header above the highest rate",
         {"info", "FAST"},
         1,
         "x1tap: FAST: sample rate 250000 Hz out of range (1000\u2013200000)\n",
         false},
        {"and below the lowest",
         {"convert", "SLOW", "new.tap"},
         1,
         "x1tap: SLOW: sample rate 500 Hz out of range (1000\u2013200000)\n",
         false},
        {"standard input read once cannot be both images",
         {"compare", "-", "-", "--tolerance"},
         2,
         "x1tap: compare: A and B cannot both be standard input ('-') (see 'x1tap compare --help')\n",
         false},
        {"--tolerance given a word after the names",
         {"compare", "IN", "IN", "--tolerance", "abc"},
         2,
         "x1tap: compare: --tolerance wants a percentage above 0 up to 100, not 'abc' (see 'x1tap compare "
         "--help')\n",
         false},
        {"--tolerance given a word before the names",
         {"compare", "--tolerance", "abc", "IN", "IN"},
         2,
         "x1tap: compare: --tolerance wants a percentage above 0 up to 100, not 'abc' (see 'x1tap compare "
         "--help')\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Every case gets a fresh folder with all the inputs, so the one that overwrites OLD
        // cannot disturb the others.
        TempDir d;
        write_file(d.file("IN"), x1emu_bytes(8000, random_pulses(100, 1)));
        write_file(d.file("JUNK"), Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
        write_file(d.file("OLD"), Bytes{'o', 'l', 'd'});
        write_file(d.file("FAST"), x1emu_bytes(250000, random_pulses(100, 1)));
        write_file(d.file("SLOW"), x1emu_bytes(500, random_pulses(100, 1)));
        std::vector<std::string> args = c.args;
        std::string err = c.err;
        for (auto &s : args)
            if (s == "IN" || s == "JUNK" || s == "OLD" || s == "FAST" || s == "SLOW" ||
                s.find('.') != std::string::npos) {
                std::string p = d.file(s);
                // The expected messages carry the bare name, which is replaced by its path where
                // it stands between "x1tap: " (7 characters) and a colon. Command names in that
                // place are left alone. The loop ends because the text no longer matches once the
                // path is in.
                for (size_t at; (at = err.find("x1tap: " + s + ":")) != std::string::npos;)
                    err.replace(at + 7, s.size(), p);
                s = p;
            }
        ToolRun r = x1tap(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(d.file("new.tap")));
        // OLD must keep its bytes in every refused case and must have changed in the one with
        // --force.
        EXPECT_EQ(read_bytes(d.file("OLD")) != Bytes({'o', 'l', 'd'}), c.out_written);
        /* no temporary file is left beside the output */
        size_t files = 0;
        // An empty name gives the folder itself. The check also covers the successful overwrite,
        // where a temporary file might be left behind just as well.
        for (const auto &e : std::filesystem::directory_iterator(d.file("")))
            files += e.path().filename().string().find(".x1tap-") != std::string::npos;
        EXPECT_EQ(files, 0u);
    }
}

TEST(X1tapWithoutWav, SaysSoWhenAWavCommandIsAsked)
{
    if (X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built with libsndfile";
    TempDir d;
    // The input is a good image, so the missing WAV support is the only reason left to fail.
    write_file(d.file("i.tap"), x1emu_bytes(8000, Bytes(10)));
    ToolRun r = x1tap({"tap2wav", d.file("i.tap"), d.file("o.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "x1tap: " + d.file("o.wav") + ": this x1tap was built without WAV support (libsndfile)\n");
    EXPECT_FALSE(exists(d.file("o.wav")));
}

TEST(X1tapHelp, UsageOnStandardOutput)
{
    // Help wins over the other arguments: "compare a -h" has one file name too few and still
    // succeeds. The first list spells out its type because the bare braces after it do not
    // determine one.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"convert", "--help"}, {"compare", "a", "-h"}}) {
        ToolRun r = x1tap(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: x1tap ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

/* The options of a text: "--rate" where the text writes it (the manual
 * as "\-\-rate"). */
std::set<std::string> options_in(const std::string &text, bool roff)
{
    std::set<std::string> found;
    // In manual source a dash is the two characters "\-", so every step over a dash below uses its
    // length.
    const std::string dash = roff ? "\\-" : "-";
    for (size_t at = text.find(dash + dash); at != std::string::npos; at = text.find(dash + dash, at + 1)) {
        std::string name = "--";
        size_t i = at + 2 * dash.size();
        // A name must begin with a small letter, so a lone "--" or a line of dashes is not taken
        // for an option.
        if (i >= text.size() || text[i] < 'a' || text[i] > 'z')
            continue;
        while (i < text.size()) {
            const char ch = text[i];
            // Dashes within a name are kept, as plain '-' in both kinds of text, so that the sets
            // can be compared. Any other character ends the name: "--rate=8000" yields "--rate".
            if (text.compare(i, dash.size(), dash) == 0) {
                name += '-';
                i += dash.size();
            } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
                name += ch;
                i++;
            } else {
                break;
            }
        }
        found.insert(name);
    }
    return found;
}

/* Each command's options as its table declares them (parsed by that
 * table) are the ones its usage text shows, and the ones its entry in
 * x1tap(1) describes, each under a tag of its own. */
TEST(X1tapOptions, UsageAndManualShowWhatTheTableDeclares)
{
    std::ifstream in(std::string(MAGNO_SOURCE_DIR) + "/man/x1tap.1");
    ASSERT_TRUE(in) << "man/x1tap.1 not found";
    std::vector<std::string> man;
    for (std::string line; std::getline(in, line);)
        man.push_back(line);
    size_t n = 0;
    const Command *commands = x1tap_commands(&n);
    // With no commands the loop below would check nothing and pass.
    ASSERT_GT(n, 0u);
    /* a command's entry: ".B NAME" or ".BI NAME ..." right behind a .TP,
     * up to the next command's entry or section */
    auto heads = [&](size_t i, const char *name) {
        // The ".B" form must be the whole line and the ".BI" form needs a space behind the name,
        // so a command whose name merely begins with this one does not match.
        const std::string b = std::string(".B ") + name, bi = std::string(".BI ") + name + " ";
        return i > 0 && man[i - 1] == ".TP" && (man[i] == b || man[i].rfind(bi, 0) == 0);
    };
    for (size_t k = 0; k < n; k++) {
        const Command &c = commands[k];
        SCOPED_TRACE(c.name);
        std::set<std::string> declared(c.value_options.begin(), c.value_options.end());
        declared.insert(c.flag_options.begin(), c.flag_options.end());
        declared.insert(c.optional_value_options.begin(), c.optional_value_options.end());
        // Sets are compared for equality, so an option the usage text leaves out fails just as one
        // it invents.
        EXPECT_EQ(options_in(c.usage, false), declared) << "the usage text:\n" << c.usage;

        size_t at = 0;
        while (at < man.size() && !heads(at, c.name))
            at++;
        ASSERT_LT(at, man.size()) << "no entry in x1tap(1)";
        std::set<std::string> tagged; /* ".B \-\-force", ".BI \-\-rate \" HZ\"" behind a .TP */
        for (size_t i = at + 1; i < man.size() && man[i].rfind(".SH", 0) != 0; i++) {
            bool other = false;
            // The command's own heading is excluded, so a second form of the same command does not
            // end its entry.
            for (size_t j = 0; j < n; j++)
                other = other || (j != k && heads(i, commands[j].name));
            if (other)
                break;
            if (man[i - 1] == ".TP" &&
                (man[i].rfind(".B \\-\\-", 0) == 0 || man[i].rfind(".BI \\-\\-", 0) == 0 ||
                 man[i].rfind(".BR \\-\\-", 0) == 0)) {
                std::set<std::string> o = options_in(man[i], true);
                // Only one name is taken from each tag line. Two options sharing a tag would leave
                // the other out of the set and fail the comparison, which enforces one tag per
                // option.
                tagged.insert(*o.begin());
            }
        }
        EXPECT_EQ(tagged, declared) << "the options x1tap(1) describes under tags of their own";
    }
}

} // namespace
