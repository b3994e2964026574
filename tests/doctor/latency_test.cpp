/*
 * The latency loop on the virtual processor: a pass there costs exactly
 * one port read and one counter read (1025 ns at the defaults), and each
 * --stall adds its length to exactly one gap, so the histogram, the worst
 * gap and the verdicts are known to the nanosecond.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor_latency.h"
#include "options.h"
#include "testkit.h"

namespace
{

// The doctor's latency loop runs here on a simulated machine, so its results can be compared with
// numbers worked out by hand. with_stalls() turns a list of hold-ups into simulator options, a
// Machine is built from them, and doctor_lat_run() then fills a doctor_lat with passes, span,
// buckets, worst gap and a count for each rate. The first two tests check that record itself. The
// last one takes the record of one run and passes it, or copies with altered numbers, to the
// functions that make the report lines, verdicts, outlook and picture.
const uint64_t PASS = 1025; /* ns: port read 1000 + counter read 25 */

// Goes through the simulator's own command-line parser, so a stall is written as on its command
// line: "500:200" holds the processor up for 200 us at 500 ms.
sim::Options with_stalls(const std::vector<std::string> &stalls)
{
    std::vector<std::string> args = {"magno-sim"};
    for (const std::string &s : stalls) {
        args.push_back("--stall");
        args.push_back(s);
    }
    args.push_back("C");
    // The pointers lead into the strings of args, so args must be complete before this and stay
    // unchanged until the parser has returned.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    sim::Options opt;
    std::string err;
    int tool_argi = 0;
    EXPECT_EQ(sim::parse_options(static_cast<int>(argv.size()), argv.data(), opt, tool_argi, err), 0) << err;
    return opt;
}

TEST(LatencyLoop, StallsLandInTheirBucketsExactly)
{
    struct Case {
        std::vector<std::string> stalls;               /* T ms : D us */
        uint64_t stalled_us;                           /* sum of D */
        // Indexes follow the order of the report's lines: 0 is under 1 us, 1 is 1-3 us, 4 is
        // 30-100 us, 8 is 3-10 ms and 9 is over 10 ms.
        std::vector<std::pair<int, uint64_t>> buckets; /* bucket index, count, besides the 1-3 us passes */
        uint64_t worst_ns;
        // Gaps longer than 3/4 of the sample period: 93.750 us at 8000 Hz and about 17.006 us at
        // 44100 Hz. A 92 us stall makes a gap of 93.025 us, which counts only at 44100 Hz; one of
        // 93 us makes 94.025 us and counts at both.
        uint64_t beyond_8000, beyond_44100;
        const char *why;
    } cases[] = {
        {{}, 0, {}, PASS, 0, 0, "undisturbed: every gap is one pass"},
        {{"100:50", "500:200", "700:5000"},
         5250,
         {{4, 1}, {5, 1}, {8, 1}},
         PASS + 5000000,
         2,
         3,
         "one gap per stall, each in its own bucket"},
        {{"200:92"},
         92,
         {{4, 1}},
         PASS + 92000,
         0,
         1,
         "92 us plus the pass: under 3/4 of the 125 us period, bridged"},
        {{"200:93"}, 93, {{4, 1}}, PASS + 93000, 1, 1, "93 us plus the pass: beyond 3/4 of the period, lost"},
        {{"200:124"}, 124, {{5, 1}}, PASS + 124000, 1, 1, "under the period, yet beyond what is bridged"},
        {{"300:20000", "400:1"},
         20001,
         {{9, 1}},
         PASS + 20000000,
         1,
         1,
         "over 10 ms; a 1 us stall stays in the 1-3 us bucket"},
    };
    for (const Case &c : cases) {
        testkit::Machine m(with_stalls(c.stalls), false);
        doctor_lat r;
        doctor_lat_run(r, 0x379, 1, {8000, 44100});
        /* the run ends on the first pass at or beyond one second */
        uint64_t passes = (1000000000 - c.stalled_us * 1000 + PASS - 1) / PASS;
        // The count is rounded up because the pass that crosses the second is still counted.
        // Undisturbed, 1000000000 / 1025 is about 975609.76, so 975610 passes; with 5250 us of
        // stalls it is 994750000 / 1025, so 970488.
        EXPECT_EQ(r.passes, passes) << c.why;
        // The last pass overshoots the second by less than its own length: 975610 passes of 1025
        // ns span 1000000250 ns.
        EXPECT_EQ(r.span, passes * PASS + c.stalled_us * 1000) << c.why;
        uint64_t expect[DOCTOR_BUCKETS] = {};
        uint64_t others = 0;
        for (auto &b : c.buckets) {
            expect[b.first] += b.second;
            others += b.second;
        }
        // Each pass yields one gap, so those not listed in the case belong in the 1-3 us bucket.
        // In the second case that is 970488 - 3 = 970485.
        expect[1] += passes - others;
        for (int i = 0; i < DOCTOR_BUCKETS; i++)
            EXPECT_EQ(r.bucket[i], expect[i]) << c.why << ", bucket " << doctor_bucket_label(i);
        EXPECT_EQ(r.worst, c.worst_ns) << c.why;
        // An assertion, since the lines below index both rates.
        ASSERT_EQ(r.rates.size(), 2u);
        EXPECT_EQ(r.rates[0].period, 125000u);
        // The period is cut to whole nanoseconds: 1000000000 / 44100 is about 22675.7 and gives
        // 22675.
        EXPECT_EQ(r.rates[1].period, 22675u);
        EXPECT_EQ(r.rates[0].beyond, c.beyond_8000) << c.why;
        EXPECT_EQ(r.rates[1].beyond, c.beyond_44100) << c.why;
    }
}

TEST(LatencyLoop, MemoryReadWhereThereIsNoPort)
{
    /* without a port read the virtual processor sees a pure spin of
     * counter reads; the loop still ends after its second */
    testkit::Machine m(sim::Options(), false);
    doctor_lat r;
    // Port 0 selects the loop without a port read. What a pass costs is then left open, so the
    // checks below hold only what is true at any cost.
    doctor_lat_run(r, 0, 1, {8000});
    EXPECT_GT(r.passes, 0u);
    EXPECT_GE(r.span, 1000000000u);
    uint64_t sum = 0;
    for (uint64_t b : r.bucket)
        sum += b;
    // Every pass must land in exactly one bucket; a gap dropped or counted twice would break the
    // sum.
    EXPECT_EQ(sum, r.passes);
}

TEST(LatencyReport, LinesAndVerdicts)
{
    testkit::Machine m(with_stalls({"100:50", "500:200", "700:5000"}), false);
    doctor_lat r;
    doctor_lat_run(r, 0x379, 1, {8000, 44100});
    // The same stalls as in the second case above, so the counts are known. The span of 1000000200
    // ns over 970488 passes gives the mean of 1.030 us. The bars are not in proportion: a single
    // gap still shows 3 marks beside the 18 for 970485.
    std::vector<std::string> want = {
        "passes: 970488, mean pass 1.030 us",
        "gaps between passes:",
        "  under 1 us              0",
        "  1-3 us             970485 ##################",
        "  3-10 us                 0",
        "  10-30 us                0",
        "  30-100 us               1 ###",
        "  100-300 us              1 ###",
        "  300 us-1 ms             0",
        "  1-3 ms                  0",
        "  3-10 ms                 1 ###",
        "  over 10 ms              0",
        "worst gap: 5001.025 us",
    };
    EXPECT_EQ(doctor_lat_lines(r), want);
    // Starts as true so that the false expected below must come from the call. The time in the
    // verdict is the run divided by the gaps: 1 s / 2 is 500 ms.
    bool ok = true;
    EXPECT_EQ(
        doctor_lat_verdict(r, r.rates[0], ok),
        "8000 Hz: 2 gaps beyond 3/4 of the period in 1 s: a capture is expected to fail within about 500 ms");
    EXPECT_FALSE(ok);

    // Verdicts for counts no short run would give: 14 gaps in 30 s are one in about 2.1 s, worded
    // as 2 s, and 5000 in 1 s are one in 0.2 ms, worded as a millisecond.
    struct Case {
        uint32_t seconds, hz;
        uint64_t beyond;
        const char *verdict;
        bool ok;
    } cases[] = {
        {30, 8000, 0, "8000 Hz: no gap beyond 3/4 of the 125 us period in 30 s", true},
        {30, 44100, 0, "44100 Hz: no gap beyond 3/4 of the 23 us period in 30 s", true},
        {30, 8000, 14,
         "8000 Hz: 14 gaps beyond 3/4 of the period in 30 s: a capture is expected to fail within about 2 s",
         false},
        {30, 8000, 1,
         "8000 Hz: 1 gap beyond 3/4 of the period in 30 s: a capture is expected to fail within about 30 s",
         false},
        {1, 8000, 5000,
         "8000 Hz: 5000 gaps beyond 3/4 of the period in 1 s: a capture is expected to fail within about a "
         "millisecond",
         false},
    };
    for (const Case &c : cases) {
        doctor_lat v = r;
        v.seconds = c.seconds;
        // The rate is made by hand from the case, with the period cut to whole nanoseconds as in a
        // real run; the verdict words 22675 ns as 23 us.
        doctor_rate rate = {c.hz, 1000000000 / c.hz, c.beyond};
        EXPECT_EQ(doctor_lat_verdict(v, rate, ok), c.verdict);
        EXPECT_EQ(ok, c.ok) << c.verdict;
    }

    /* what a capture of the tape's length can expect from the rarest
     * class seen, and that a short run promises no long capture */
    EXPECT_EQ(
        doctor_lat_outlook(r, 3600),
        (std::vector<std::string>{
            "the rarest hold-ups seen: 1 of 3-10 ms in 1 s: a 60-minute capture can expect about 3600 of "
            "them (they may outlast the sample period at 8000 Hz, 44100 Hz: each such a lost stretch with "
            "-g, the end of a capture without)",
            "1 s of measurement cannot promise a 60-minute capture: a hold-up rarer than one in 1 s need "
            "not show in so short a run (measure as long as the tape with --seconds 3600, or capture with "
            "-g3)"}));
    // The number to expect is the count scaled to the tape: 3 in 15 s become 3 * 3600 / 15 = 720,
    // and 1 in 7200 s becomes 0.5. A rate is named when the class reaches beyond its whole period:
    // 30-100 us passes the 22.675 us of 44100 Hz but not the 125 us of 8000 Hz.
    struct Outlook {
        uint32_t seconds;
        int bucket; /* the highest with any */
        uint64_t count;
        const char *first;
        // True when the run was at least as long as the 3600 s capture asked about, so that no
        // warning about a short run follows.
        bool promise; /* no second line */
    } outlooks[] = {
        {15, 4, 3,
         "the rarest hold-ups seen: 3 of 30-100 us in 15 s: a 60-minute capture can expect about 720 of them "
         "(they may outlast the sample period at 44100 Hz: each such a lost stretch with -g, the end of a "
         "capture without)",
         false},
        {15, 3, 2,
         "the rarest hold-ups seen: 2 of 10-30 us in 15 s: a 60-minute capture can expect about 480 of them "
         "(they may outlast the sample period at 44100 Hz: each such a lost stretch with -g, the end of a "
         "capture without)",
         false},
        {3600, 8, 1,
         "the rarest hold-ups seen: 1 of 3-10 ms in 3600 s: a 60-minute capture can expect about 1.0 of them "
         "(they may outlast the sample period at 8000 Hz, 44100 Hz: each such a lost stretch with -g, the "
         "end "
         "of a capture without)",
         true},
        {7200, 8, 1,
         "the rarest hold-ups seen: 1 of 3-10 ms in 7200 s: a 60-minute capture can expect about 0.5 of them "
         "(they may outlast the sample period at 8000 Hz, 44100 Hz: each such a lost stretch with -g, the "
         "end "
         "of a capture without)",
         true},
        {3600, 1, 40,
         "the rarest hold-ups seen: 40 of 1-3 us in 3600 s: a 60-minute capture can expect about "
         "40 of them (each shorter than every asked period)",
         true},
        {3600, 0, 0, "no hold-up of a microsecond or more in 3600 s", true},
    };
    for (const Outlook &o : outlooks) {
        doctor_lat v = r;
        v.seconds = o.seconds;
        for (uint64_t &b : v.bucket)
            b = 0;
        // Gaps under a microsecond are no hold-ups, so even 1000 of them must leave the last case
        // with nothing to report.
        v.bucket[0] = 1000;
        // Added rather than assigned, or the last case, with bucket 0 and count 0, would wipe the
        // 1000 set above.
        v.bucket[o.bucket] += o.count;
        std::vector<std::string> lines = doctor_lat_outlook(v, 3600);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], o.first);
        EXPECT_EQ(lines.size(), o.promise ? 1u : 2u) << o.first;
    }

    std::string svg = doctor_lat_svg(r, "CPU 3");
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_EQ(testkit::tail(svg, 7), "</svg>\n");
    EXPECT_NE(svg.find(">8000 Hz: 3/4 period 93.750 us, 2 gaps beyond<"), std::string::npos);
    EXPECT_NE(svg.find(">44100 Hz: 3/4 period 17.006 us, 3 gaps beyond<"), std::string::npos);
    EXPECT_NE(svg.find(">300 us-1 ms<"), std::string::npos);
    /* no rate's label inside the height of a rate's line (the 44100 Hz
     * label ran across the 8000 Hz line): the labels' baselines lie above
     * where the lines begin, a row of font height apart */
    std::vector<double> label_y, line_top;
    // Looks at each use of the colour of the rates' labels and lines, and steps back to the "<"
    // before it to get the tag it stands in.
    for (size_t at = svg.find("#c03030"); at != std::string::npos; at = svg.find("#c03030", at + 1)) {
        size_t open = svg.rfind('<', at);
        std::string tag = svg.substr(open, svg.find('>', at) - open);
        // The space before the name and the =" after it keep "y" from matching y1 or dy. The 3
        // skips those three characters, and atof stops at the closing quote; -1 means that the tag
        // has no such attribute.
        auto attr = [&](const char *name) {
            size_t a = tag.find(std::string(" ") + name + "=\"");
            return a == std::string::npos ? -1.0 : std::atof(tag.c_str() + a + std::strlen(name) + 3);
        };
        // In SVG, y grows downwards, so the smaller of y1 and y2 is the line's upper end,
        // whichever way it was drawn.
        if (tag.rfind("<text", 0) == 0)
            label_y.push_back(attr("y"));
        else if (tag.rfind("<line", 0) == 0)
            line_top.push_back(std::min(attr("y1"), attr("y2")));
    }
    // One label and one line for each rate, no more: this also makes the two indexes at the end
    // valid.
    ASSERT_EQ(label_y.size(), r.rates.size());
    ASSERT_EQ(line_top.size(), r.rates.size());
    // Every label is held against every line, since the label of one rate can run across the line
    // of another.
    for (double y : label_y)
        for (double top : line_top)
            EXPECT_LT(y, top) << "a label at " << y << " beside a line from " << top;
    EXPECT_GE(std::fabs(label_y[1] - label_y[0]), 11.0) << "two labels on one row";
}

} // namespace
