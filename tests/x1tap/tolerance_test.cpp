/*
 * x1tap compare --tolerance: an image against one made as a tape would
 * play it back.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "cli.h"
#include "tapsignal.h"
#include "x1tap_fixtures.h"

namespace
{

/* The reference's changes at 48000 Hz, played `speed` times as fast, after
 * `lead` more seconds of silence; the change `stretch` (if any) and all
 * behind it 60 % of its run later; `drop` (if any) and the one after it
 * left out: a pulse lost. */
Signal played(const Signal &a, double speed, double lead, size_t stretch = 0, size_t drop = 0)
{
    // The level at each change is not stored with it, only its position, so leaving changes out in
    // pairs keeps the levels of all that follow.
    Signal b;
    b.rate = 48000;
    // In seconds of the new signal; once set it stays, so every later change moves by the same
    // amount and only one run grows.
    double late = 0;
    for (size_t k = 0; k < a.edges.size(); k++) {
        // Zero means no drop, so the first change can't be the one left out. The same holds for
        // stretch, which also needs a change before it to measure the run.
        if (drop && (k == drop || k == drop + 1))
            continue;
        // A run of 10 samples at 8000 Hz lasts 1.25 ms, so late becomes 0.75 ms: at speed 1 the
        // run goes from 60 to 96 samples at 48000 Hz.
        if (stretch && k == stretch)
            late = 0.6 * double(a.edges[k] - a.edges[k - 1]) / a.rate;
        // Only the position in A is divided by speed; lead and late are already in playback time.
        double t = lead + double(a.edges[k]) / a.rate / speed + late;
        b.edges.push_back(uint64_t(std::llround(t * b.rate)));
    }
    // One second of the last level follows the final change. back() needs at least one change left
    // in the list.
    b.samples = b.edges.back() + b.rate;
    return b;
}

TEST(X1tapCompareTolerance, ResultsAndExitStatus)
{
    TempDir d;
    const Bytes bits = random_pulses(4000, 3, 8000);
    const Signal a = signal_from_bits(bits.data(), bits.size(), bits.size() * 8, 8000);
    /* the longest run and the first pulse behind the leader, away from
     * the start */
    size_t longest = 1;
    // Starts at 2 because the run before change 0 is the leader; of equally long runs the first is
    // kept.
    for (size_t k = 2; k < a.edges.size(); k++)
        if (a.edges[k] - a.edges[k - 1] > a.edges[longest] - a.edges[longest - 1])
            longest = k;
    // An odd index near the middle, so never the 0 that means no drop: 10 changes give 2 * 2 + 1 =
    // 5. From 5 changes up, the one after it exists too.
    const size_t lost = 2 * (a.edges.size() / 4) + 1;
    const size_t n = a.edges.size();
    write_file(d.file("a.tap"), x1emu_bytes(8000, bits));
    // Writes the signal as an image at its own rate and hands back the path for the argument
    // lists.
    auto image = [&](const char *name, const Signal &s) {
        write_file(d.file(name), x1emu_bytes(s.rate, signal_to_bits(s)));
        return d.file(name);
    };
    const std::string fast = image("fast.tap", played(a, 1.04, 0.3));
    const std::string stretched = image("stretched.tap", played(a, 1.0, 0, longest));
    const std::string gap = image("gap.tap", played(a, 0.97, 1.5, 0, lost));
    // Complementing every bit keeps the changes where they are but turns each rise into a fall;
    // all-zero bits have no change at all.
    Bytes inverted = bits, blank(bits.size(), 0);
    for (uint8_t &x : inverted)
        x = uint8_t(~x);
    write_file(d.file("inverted.tap"), x1emu_bytes(8000, inverted));
    write_file(d.file("blank.tap"), x1emu_bytes(8000, blank));

    struct Case {
        const char *why;
        std::vector<std::string> args;
        int status;
        std::string out_begins;
    };
    // Times in the report are on A's clock, so this uses A's index and rate, not those of the
    // altered copy.
    const std::string missing_at = format_time_ns(signal_index_ns(a.edges[lost], 8000));
    // Status 0 is a match, 1 a difference, 2 a bad argument or unreadable file. The lost pulse
    // takes two changes with it, hence n - 2 found; the stretched run loses none, so n of n are
    // found and it still differs.
    const Case cases[] = {
        {"an image against itself",
         {"compare", d.file("a.tap"), d.file("a.tap"), "--tolerance"},
         0,
         "within tolerance: " + std::to_string(n) +
             " level changes, B at speed +0.00 % of A, worst run 0 % off\n"},
        {"played 4 % fast, later",
         {"compare", d.file("a.tap"), fast, "--tolerance"},
         0,
         "within tolerance: " + std::to_string(n) + " level changes, B at speed +4.00 % of A, worst run "},
        {"exactly, the same is different", {"compare", d.file("a.tap"), fast}, 1, "level change "},
        {"a run 60 % long",
         {"compare", "--tolerance", d.file("a.tap"), stretched},
         1,
         "different: " + std::to_string(n) + " of " + std::to_string(n) +
             " level changes found, B at speed "},
        {"a run 60 % long within 70 %",
         {"compare", "--tolerance", "70", d.file("a.tap"), stretched},
         0,
         "within tolerance: "},
        {"a run 60 % long within 70 %, written with =",
         {"compare", d.file("a.tap"), stretched, "--tolerance=70"},
         0,
         "within tolerance: "},
        {"a pulse lost, 3 % slow",
         {"compare", d.file("a.tap"), gap, "--tolerance"},
         1,
         "different: " + std::to_string(n - 2) + " of " + std::to_string(n) +
             " level changes found, B at speed -3.00 % of A, worst run "},
        {"recorded the other way up",
         {"compare", d.file("a.tap"), d.file("inverted.tap"), "--tolerance"},
         1,
         "different: "},
        {"a blank tape: nothing paired, no speed",
         {"compare", d.file("a.tap"), d.file("blank.tap"), "--tolerance"},
         1,
         "different: 0 of " + std::to_string(n) +
             " level changes found, no speed (nothing paired), 1 difference\n"},
        {"no percentage", {"compare", d.file("a.tap"), gap, "--tolerance=0"}, 2, ""},
        {"a word for a percentage", {"compare", d.file("a.tap"), gap, "--tolerance=many"}, 2, ""},
        {"a file that is not there", {"compare", d.file("a.tap"), d.file("none.tap"), "--tolerance"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ToolRun r = x1tap(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Compares the beginning only, as the figures after it vary. An empty out_begins matches
        // anything, which is why status 2 gets its own checks below.
        EXPECT_EQ(r.out.substr(0, c.out_begins.size()), c.out_begins);
        if (c.status == 2) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err, "");
        }
    }
    /* the long run and the lost pulse named where they were */
    const std::string long_at = format_time_ns(signal_index_ns(a.edges[longest - 1], 8000));
    // A long run is named by the change that starts it, hence longest - 1 above.
    ToolRun l = x1tap({"compare", d.file("a.tap"), stretched, "--tolerance"});
    EXPECT_NE(l.out.find(", 1 difference\n  run 59 % off at A " + long_at + ", B "), std::string::npos)
        << l.out;
    ToolRun r = x1tap({"compare", d.file("a.tap"), gap, "--tolerance"});
    EXPECT_NE(r.out.find("\n  missing pulse at A " + missing_at + ", B "), std::string::npos) << r.out;
    // A single lost pulse must not bring up the hint about inverted polarity.
    EXPECT_EQ(r.out.find("inverted"), std::string::npos) << r.out;
    // The inversion is reported as a hint, but the status stays 1: the images do differ.
    ToolRun inv = x1tap({"compare", d.file("a.tap"), d.file("inverted.tap"), "--tolerance"});
    /* the hint alone: the wrong pairing's figures (a speed tens of
     * percent off, runs a million percent off) are no part of it */
    EXPECT_EQ(inv.out.rfind("different: B inverted would match A: " + std::to_string(n) +
                                " level changes within tolerance, B at speed +0.00 % of A, worst run ",
                            0),
              0u)
        << inv.out;
    EXPECT_NE(inv.out.find(" (a recording of inverted polarity? wav2tap --invert reads one)\n"),
              std::string::npos)
        << inv.out;
    EXPECT_EQ(std::count(inv.out.begin(), inv.out.end(), '\n'), 1) << inv.out;
    EXPECT_EQ(inv.status, 1);
    /* other data behind the first half: where and why it stopped */
    Bytes half = bits;
    // A fixed seed gives the same bytes on each run; the unsigned product wraps modulo 2^32. Bits
    // 16 to 23 are taken because the low bits of such a generator repeat quickly. The first x is
    // 3429651764, which gives 0x6C.
    uint32_t x = 7;
    for (size_t k = half.size() / 2; k < half.size(); k++) {
        x = x * 1103515245u + 12345u;
        half[k] = uint8_t(x >> 16);
    }
    write_file(d.file("half.tap"), x1emu_bytes(8000, half));
    ToolRun h = x1tap({"compare", d.file("a.tap"), d.file("half.tap"), "--tolerance"});
    EXPECT_EQ(h.status, 1);
    EXPECT_NE(h.out.find("\n  comparison stopped at A "), std::string::npos) << h.out;
}

} // namespace
