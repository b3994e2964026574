// The W command end to end on magno-sim: the dialogue, the buffer and
// time lines, data sizes against payloads, refusals, write protect,
// breaks and the idle stretch.
#include <gtest/gtest.h>

#include "testkit.h"

using testkit::Event;
using testkit::SimRun;
using testkit::TempDir;

namespace
{

/* The writes the playback loop made: between the gate closing and
 * opening, after the REC exchange. */
std::vector<Event> loop_writes(const std::vector<Event> &all)
{
    // Each "cli" event opens one entry, which collects the "out" events up to the next "sti".
    // Writes outside such a stretch are dropped.
    std::vector<std::vector<Event>> stretches;
    bool in = false;
    for (const auto &e : all) {
        if (e.ev == "cli") {
            in = true;
            // The flag is set together with a new entry, so back() below has an element to append
            // to. A second "cli" without an "sti" between starts a further stretch instead of
            // extending the first.
            stretches.emplace_back();
        } else if (e.ev == "sti") {
            in = false;
        } else if (in && e.ev == "out") {
            stretches.back().push_back(e);
        }
    }
    /* the playback is the masked stretch that drives only the write-data
     * line (a command exchange always has command pulses, 3f) */
    std::vector<Event> best;
    for (auto &s : stretches) {
        // An empty stretch must not count as data only: the loop below would leave the flag true,
        // and a bare cli/sti pair late in the run would then replace the playback.
        bool data_only = !s.empty();
        for (const auto &e : s)
            data_only = data_only && (e.value == "5f" || e.value == "7f");
        // A later match overwrites an earlier one, so the last data-only stretch is the one
        // returned.
        if (data_only)
            best = s;
    }
    // The result is empty when no stretch qualifies, so callers check its size before they index
    // it or take back().
    return best;
}

// The text ends in a newline, so the expected output can go on with the next line directly after
// it.
const char *REC_HEAD = "－－－－－－－－－－書き出し開始－－－－－－－－－－\n"
                       "何かキーを押してください\n"
                       "CZ8RL1ステータス code=0ah(REC)\n"
                       "終了するまでロックします。ＣＭＴを停止でブレークします。\n";

} // namespace

TEST(WriteCommand, EightMinuteImageSummaryAndLines)
{
    TempDir d;
    std::string img = "long.tap";
    // 480000 bytes of 8 bits are 3840000 bits, and at 8000 Hz these last 480 s: the 8m00s, the
    // data size and the buffer size expected below all follow from this one length.
    testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(480000, '\x0f')));
    // The blank tape of 600 s must outlast the 480 s of playback and the 1 s of idle stretch, or
    // the run would end as a break and not with the normal closing lines.
    SimRun r = testkit::run_sim({"--blank", "600", "W", "-c1000", "-i1", img}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect = "ファイル名　　　　:" + img +
                         "\n"
                         "type     :X1EMU\n"
                         "frequency:8000 Hz\n"
                         "data size:03840000 bits\n"
                         "バッファサイズ: 480000\n"
                         "記録時間      :  8m00s\n"
                         "書き込み後空白:1sec\n" +
                         REC_HEAD +
                         "無音部分を1秒間書き込んでいます。\n"
                         "書き込み終了\n"
                         "CZ8RL1ステータス code=01h(STOP)\n";
    ASSERT_GE(r.out.size(), expect.size());
    // Only the end of the output is compared, so what is printed ahead of the file name line is
    // left open here.
    EXPECT_EQ(testkit::tail(r.out, expect.size()), expect) << r.out;
}

// One T-TUNE image whose header size and payload length disagree, with what must appear on the
// write-data line for it.
struct SizeCase {
    const char *why;
    uint32_t datasize;
    std::string payload;
    // Whole bytes are played, so this is a multiple of 8: 12 bits round up to 2 bytes and thus 16
    // bits. The closing write that rests the line is not counted.
    size_t bits_played;
    // Two hex digits stand for each bit, most significant bit first: 5f for a one, 7f for a zero.
    // A payload byte f0 thus reads 5f four times, then 7f four times. It may cover fewer bits than
    // are played.
    std::string first_bits; /* the patterns of the first bits */
};

TEST(WriteCommand, DataSizeAgainstPayload)
{
    const SizeCase cases[] = {
        {"12 bits: two whole bytes go out", 12, "\xff\xf0\xaa", 16, "5f5f5f5f5f5f5f5f5f5f5f5f7f7f7f7f"},
        {"datasize beyond the payload: zero bits follow", 40, "\xff", 40, "5f5f5f5f5f5f5f5f7f7f7f7f7f7f7f7f"},
        {"payload beyond datasize is not played", 8, "\x80\xff\xff", 8, "5f7f7f7f7f7f7f7f"},
    };
    for (const auto &c : cases) {
        TempDir d;
        std::string img = "t.tap", trace = d.file("t.csv");
        // The last three arguments come back in the summary as protect on, format 02 and position
        // 1234.
        testkit::write_file(d.file(img), testkit::ttune_bytes(8000, c.datasize, c.payload, 0x80, 2, 1234));
        SimRun r = testkit::run_sim({"--blank", "60", "--trace", trace, "W", "-c1000", "-i1", img}, d.path());
        ASSERT_EQ(r.status, 0) << c.why;
        auto writes = loop_writes(testkit::read_trace(trace));
        // One write per bit and one more that rests the line: 12 bits give 16 + 1 = 17 writes.
        // This has to be an ASSERT, since the loop below indexes the writes without a check of its
        // own.
        ASSERT_EQ(writes.size(), c.bits_played + 1) << c.why;
        std::string first;
        // Half the string length is the number of bits to compare: 32 digits are 16 bits. The
        // count checked above is at least that large in each case.
        for (size_t i = 0; i < c.first_bits.size() / 2; i++)
            first += writes[i].value;
        EXPECT_EQ(first, c.first_bits) << c.why;
        EXPECT_EQ(writes.back().value, "7f");
        char summary[512];
        // The buffer line gives bytes, rounded up: 12 bits give 2, 40 give 5 and 8 give 1. The
        // data size line keeps the header's own bit count.
        std::snprintf(summary, sizeof summary,
                      "type     :XMilleniumT-tune\nname     :XMIL T-TUNE\nprotect  :on\nformat   :02\n"
                      "frequency:8000 Hz\ndata size:%u bits\nposition :1234 bits\nバッファサイズ: %u\n",
                      c.datasize, (c.datasize + 7) / 8);
        EXPECT_NE(r.out.find(summary), std::string::npos) << c.why << r.out;
    }
}

TEST(WriteCommand, RefusedBeforeTheRecorderIsTouched)
{
    // Rounding bits up to bytes adds 7 before the division by 8. In 32 bits 0xFFFFFFF9 + 7 is
    // exactly 0, the smallest size that wraps, and 0xFFFFFFFF + 7 is 6, which also divides down to
    // 0 bytes. Both must therefore end like the image with datasize 0.
    struct {
        const char *why;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"X1EMU of only its header", testkit::x1emu_bytes(8000, ""), "からリード出来ません\n"},
        {"T-TUNE with datasize 0", testkit::ttune_bytes(8000, 0, "\xff\xff"), "からリード出来ません\n"},
        {"T-TUNE at 0 Hz", testkit::ttune_bytes(0, 16, "\xff\xff"),
         "がオープンできないか、ＴＡＰファイルではありません\n"},
        {"not an image", "hello", "がオープンできないか、ＴＡＰファイルではありません\n"},
        /* a byte count that does not fit 32 bits wraps to nothing to read,
         * rather than to a recording of many hours */
        {"T-TUNE with datasize 2^32 - 1", testkit::ttune_bytes(8000, 0xFFFFFFFFu, "\xff\xff"),
         "からリード出来ません\n"},
        {"T-TUNE with datasize 2^32 - 7", testkit::ttune_bytes(8000, 0xFFFFFFF9u, "\xff\xff"),
         "からリード出来ません\n"},
    };
    for (const auto &c : cases) {
        TempDir d;
        std::string img = "bad.tap", trace = d.file("t.csv");
        testkit::write_file(d.file(img), c.bytes);
        SimRun r = testkit::run_sim({"--blank", "60", "--trace", trace, "W", "-c1000", img}, d.path());
        EXPECT_EQ(r.status, 3) << c.why;
        // The refusal has to be the very last output, so no recorder status line may follow it.
        std::string tail = "ファイル'" + img + "'" + c.message;
        ASSERT_GE(r.out.size(), tail.size()) << c.why;
        EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << c.why << r.out;
        // 0a is the REC code of the status line, so no command frame may have asked for recording.
        for (const auto &e : testkit::only(testkit::read_trace(trace), "rec"))
            EXPECT_NE(e.value, "frame 0a") << c.why;
    }
    // A path into a missing folder gives the same message as a file that is no image; only the
    // text is checked here.
    SimRun r = testkit::run_sim({"W", "-c1000", "no/such/file.tap"});
    EXPECT_NE(r.out.find("ファイル'no/such/file.tap'がオープンできないか、ＴＡＰファイルではありません\n"),
              std::string::npos);
}

TEST(WriteCommand, WriteProtectedCassette)
{
    TempDir d;
    std::string img = "p.tap";
    testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(100, '\x33')));
    SimRun r = testkit::run_sim({"--blank", "60", "--protect", "W", "-c1000", img}, d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("CZ8RL1センサー状態 TAPEEND=0,WPROTECT=1,WAPEIN=1\n"), std::string::npos);
    // The failure line must follow the key prompt directly, so neither the REC status nor the lock
    // notice was printed. 要求=10 is the REC code 0ah in decimal, and ステータス=1 is STOP.
    std::string tail = "何かキーを押してください\n"
                       "CZ8RL1制御に失敗しました 要求=10 ステータス=1\n"
                       "CZ8RL1ステータス code=01h(STOP)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << r.out;
}

TEST(WriteCommand, StoppedDuringPlayback)
{
    TempDir d;
    std::string img = "b.tap";
    // 8000 bytes are 64000 bits, 8 s at 8000 Hz, so a stop after 2 s falls well inside the
    // playback.
    testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(8000, '\x33')));
    SimRun r = testkit::run_sim({"--blank", "60", "--stop-after", "2", "W", "-c1000", img}, d.path());
    EXPECT_EQ(r.status, 0);
    std::string tail = "終了するまでロックします。ＣＭＴを停止でブレークします。\n"
                       "ブレークされました\n";
    EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("無音部分"), std::string::npos);
    // The search starts at the break message, so a STOP status printed earlier does not satisfy
    // it. If the message is missing, the start is npos and this fails too.
    EXPECT_NE(r.out.find("CZ8RL1ステータス code=01h(STOP)\n", r.out.find(tail)), std::string::npos);
}

TEST(WriteCommand, StopsBeforeTheEndSayHowMuchIsOnTheTape)
{
    /* 8 s of samples; the tape ends 3 s in, or the user presses STOP 2 s
     * in: what went out is the time after the 200 ms lead-in */
    const struct {
        const char *why;
        std::vector<std::string> sim;
        const char *written;
    } cases[] = {
        {"a short tape", {"--blank", "3"}, "書き込み済み:00:02 / 00:08\n"},
        {"STOP on the recorder", {"--blank", "60", "--stop-after", "2"}, "書き込み済み:00:01 / 00:08\n"},
    };
    for (const auto &c : cases) {
        TempDir d;
        std::string img = "s.tap";
        testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(8000, '\x33')));
        // The simulator's options have to stand before the W and its own options, so the argument
        // list starts as a copy of them.
        std::vector<std::string> args = c.sim;
        for (const char *a : {"W", "-c1000", "-i1"})
            args.push_back(a);
        args.push_back(img);
        SimRun r = testkit::run_sim(args, d.path());
        EXPECT_EQ(r.status, 0) << c.why;
        std::string tail =
            std::string("ブレークされました\n") + c.written + "CZ8RL1ステータス code=01h(STOP)\n";
        // The tail is one unbroken text, so a notice of the idle stretch between these lines would
        // fail the test. A break still ends with status 0.
        EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << c.why << r.out;
    }
}

TEST(WriteCommand, StopSignalDuringPlaybackStopsTheRecorder)
{
    /* 8 s of samples, the signal 3 s into the run: the playback ends at
     * its next bit, the line rests, the recorder gets STOP at once and
     * records no idle stretch */
    for (const char *sig : {"INT", "TERM", "HUP"}) {
        TempDir d;
        std::string img = "s.tap", trace = d.file("t.csv");
        testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(8000, '\x33')));
        SimRun r = testkit::run_sim({"--blank", "60", "--trace", trace, "--signal-at",
                                     std::string("3000:") + sig, "W", "-c1000", "-i1", img},
                                    d.path());
        EXPECT_EQ(r.status, 0) << sig << r.err;
        std::string tail =
            "ブレークされました\n書き込み済み:00:02 / 00:08\nCZ8RL1ステータス code=01h(STOP)\n";
        EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << sig << r.out;

        auto all = testkit::read_trace(trace);
        auto writes = loop_writes(all);
        auto sigs = testkit::only(all, "signal");
        // Exactly one signal event is needed, as its time is the reference for the checks below.
        ASSERT_EQ(sigs.size(), 1u) << sig;
        ASSERT_FALSE(writes.empty()) << sig;
        EXPECT_EQ(writes.back().value, "7f") << sig;
        // Times are in nanoseconds. A bit at 8000 Hz takes 125000, so the limit leaves 5000 beyond
        // one full bit.
        EXPECT_LE(writes.back().t - sigs[0].t, 130000u) << sig << ": the line rests within a bit";
        // Zero stands for no STOP frame found after the signal.
        uint64_t t_stop = 0;
        for (const auto &e : all)
            if (e.t > sigs[0].t && e.ev == "rec" && e.value == "frame 01") {
                t_stop = e.t;
                break;
            }
        ASSERT_GT(t_stop, 0u) << sig << ": STOP sent";
        // The limit is 100 ms. The idle stretch asked for with -i1 would take a full second, so a
        // STOP that waited for it cannot pass.
        EXPECT_LT(t_stop - sigs[0].t, 100000000u) << sig << ": no idle stretch before it";
    }
}

TEST(WriteCommand, StallDuringPlaybackIsReportedAsAFailure)
{
    /* the machine held for 5 ms in the middle of the playback: 40 bits
     * went out late, the worst by the whole hold */
    TempDir d;
    std::string img = "l.tap";
    testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(8000, '\x33')));
    // The stall is given as start in ms and length in us. 5000 us span 40 bit times of 125 us, and
    // the report is expected to count 41 late bits.
    SimRun r =
        testkit::run_sim({"--blank", "60", "--stall", "2000:5000", "W", "-c1000", "-i1", img}, d.path());
    // The playback reaches its end, yet the status is 3: late bits make the run a failure, whereas
    // a break by the user ends with 0.
    EXPECT_EQ(r.status, 3);
    std::string tail =
        "書き込み終了\n再生が遅れました: 41ビット、最大5000us\nCZ8RL1ステータス code=01h(STOP)\n";
    EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << r.out;
}

TEST(WriteCommand, StopSignalThatHoldsABitUpIsNoLateness)
{
    /* the signal's handling delays the bit under way: that bit ends the
     * recording, so the playback is a break and no distorted one */
    TempDir d;
    std::string img = "h.tap";
    testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(8000, '\x33')));
    // Stall and signal share the 3000 ms mark. A hold of 400 us is longer than three bit times, so
    // it would be reported as lateness if the signal did not end the playback.
    SimRun r = testkit::run_sim(
        {"--blank", "60", "--stall", "3000:400", "--signal-at", "3000:INT", "W", "-c1000", "-i1", img},
        d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    std::string tail = "ブレークされました\n書き込み済み:00:02 / 00:08\nCZ8RL1ステータス code=01h(STOP)\n";
    // A lateness report would stand between these lines and break the match.
    EXPECT_EQ(testkit::tail(r.out, tail.size()), tail) << r.out;
}

TEST(WriteCommand, AbsolutePathIsTheFileName)
{
    TempDir d;
    std::string img = d.file("abs.tap");
    testkit::write_file(img, testkit::x1emu_bytes(8000, std::string(80, '\x33')));
    // No working directory is passed, so the image can be found only through its absolute path,
    // which the summary must then print in full.
    SimRun r = testkit::run_sim({"--blank", "60", "W", "-c1000", "-i1", img});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ファイル名　　　　:" + img + "\ntype     :X1EMU\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("書き込み終了\n"), std::string::npos);
}

TEST(WriteCommand, IdleStretchBeforeStop)
{
    // The long stretch needs a tape of its own size: 3000 s plus 0.8 s of samples fit on the 4000
    // s given below.
    for (int idle : {15, 3000}) {
        TempDir d;
        std::string img = "i.tap", trace = d.file("t.csv");
        testkit::write_file(d.file(img), testkit::x1emu_bytes(8000, std::string(800, '\x0f')));
        SimRun r = testkit::run_sim(
            {"--blank", "4000", "--trace", trace, "W", "-c1000", "-i" + std::to_string(idle), img}, d.path());
        ASSERT_EQ(r.status, 0);
        auto all = testkit::read_trace(trace);
        auto writes = loop_writes(all);
        ASSERT_FALSE(writes.empty());
        uint64_t end = writes.back().t;
        /* the STOP frame is the first command frame after the playback */
        uint64_t stop = 0;
        // 3f occurs in command exchanges and not in the playback, so the first one after the last
        // data write marks the start of the STOP frame.
        for (const auto &e : all)
            if (e.t > end && e.ev == "out" && e.value == "3f") {
                stop = e.t;
                break;
            }
        ASSERT_GT(stop, end);
        // The factor is 64 bits wide because 3000 s are 3 * 10^12 ns, far beyond 32 bits. The
        // stretch may not be short at all and may run over by less than 50 ms.
        EXPECT_GE(stop - end, static_cast<uint64_t>(idle) * 1000000000ull) << idle;
        EXPECT_LT(stop - end, static_cast<uint64_t>(idle) * 1000000000ull + 50000000ull) << idle;
    }
}
