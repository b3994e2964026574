/*
 * Images read and written a block at a time give the files that reading
 * and writing the whole signal gives, whatever falls on a block's edge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "compare_exact.h"
#include "pulses.h"
#include "reference_signal.h"
#include "stream.h"
#include "tapfile.h"
#include "wavsig.h"
#include "x1tap_fixtures.h"

namespace
{

struct Case {
    const char *why;
    bool ttune_in;
    uint32_t datasize; /* T-TUNE only: samples counted, 0 for the payload's */
    Bytes payload;
};

// Lets GoogleTest name a case by its reason in its messages instead of dumping the bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

// The last payload bit is forced to 1, so that an image counting more samples than its payload has
// one more change just where the payload ends, and one counting no more ends HIGH.
Bytes pulses_ending_high()
{
    Bytes b = random_pulses(300, 4);
    b.back() |= 0x01;
    return b;
}

// The list serves both the parameterised tests and the tap2wav test, so a case added here runs
// through all of them. Runs of 64 and 70 samples are longer than a 64-bit word; runs of 1 put
// changes on neighbouring samples.
const Case cases[] = {
    {"pulses, X1EMU", false, 0, random_pulses(301, 1)},
    {"pulses ending HIGH", false, 0, pulses_ending_high()},
    {"starts HIGH", false, 0, bits_of_runs(true, {3, 70, 1, 1, 2, 64, 64, 5})},
    {"all HIGH", false, 0, Bytes(40, 0xff)},
    {"empty payload", false, 0, Bytes()},
    {"T-TUNE counting fewer samples than the payload, last one HIGH", true, 8 * 200 - 3,
     pulses_ending_high()},
    {"T-TUNE counting more samples than the payload", true, 8 * 300 + 77, pulses_ending_high()},
    {"T-TUNE counting samples past a payload ending LOW", true, 8 * 301 + 5, random_pulses(301, 2)},
    {"T-TUNE of one sample", true, 1, Bytes{0x80, 0xff}},
    {"T-TUNE of no samples", true, 0, Bytes{0xff}},
};

class Streamed : public ::testing::TestWithParam<Case>
{
};

/* The whole-signal conversion: load, resample, save. */
bool whole(const std::string &in, const std::string &out, uint32_t rate, bool ttune, uint64_t &lost)
{
    TapImage img;
    std::string err;
    if (!tap_load(in, img, err))
        return false;
    Signal sig = signal_resample(img.sig, rate, lost);
    // The input's header is handed on only if it was a T-TUNE image; an X1EMU input has none to
    // keep. streamed() must choose the same way or the files differ.
    return tap_save(out, sig, ttune, true, err, img.ttune ? &img.hdr : nullptr);
}

struct Rates {
    uint32_t from, to;
};

// Callback for SettledChanges, which knows nothing of rates: arg must point to a Rates that lives
// as long as the changes are being drawn.
uint64_t moved(uint64_t pos, const void *arg)
{
    const Rates *r = static_cast<const Rates *>(arg);
    return signal_rescale(pos, r->from, r->to);
}

// Counterpart of whole() that does not hold all changes at once. Opening the source fills img with
// the header, rate and sample count, which are needed before the first change is read.
bool streamed(const std::string &in, const std::string &out, uint32_t rate, bool ttune, uint64_t &lost)
{
    TapImage img;
    ImageChanges src;
    std::string err;
    if (!src.open(in, img, err))
        return false;
    const X1TAP_HEADER *keep = img.ttune ? &img.hdr : nullptr;
    // At an unchanged rate no change moves, so no run can vanish and the image takes the copying
    // path, which reports no loss of its own.
    if (rate == img.sig.rate) {
        lost = 0;
        return tap_copy_stream(out, src, img, ttune, true, err, keep);
    }
    uint64_t samples = signal_rescale(img.sig.samples, img.sig.rate, rate);
    // An image with samples must not become an empty one: the T-TUNE case of one sample at 8000 Hz
    // comes to an eighth of a sample at 1000 Hz and is kept as 1.
    if (samples == 0 && img.sig.samples > 0)
        samples = 1;
    Rates r{img.sig.rate, rate};
    // The changes run from src through moved() and the settling into the writer, so src and r have
    // to outlive settled.
    SettledChanges settled(src, samples, moved, &r);
    bool ok = tap_save_stream(out, settled, rate, samples, ttune, true, err, keep);
    // Read after the save, because it is the save that draws the changes through settled.
    lost = settled.lost();
    return ok;
}

TEST_P(Streamed, SameFileAsTheWholeSignal)
{
    const Case &c = GetParam();
    TempDir s;
    const std::string in = s.file("in.tap");
    // The T-TUNE input gets a name and further header values, so a header carried over differently
    // shows up in the byte comparison.
    write_file(in, c.ttune_in ? ttune_bytes(8000, c.datasize, c.payload, 1, 2, 4000, "NAME")
                              : x1emu_bytes(8000, c.payload));
    // The block size is a global shared with the other tests, hence saved here and put back at the
    // end.
    const size_t saved_block = signal_stream_block;
    // The two small sizes put many block edges inside the payloads; the last is larger than any
    // payload here, so everything falls into one block.
    for (size_t block : {size_t(8), size_t(16), size_t(1) << 16}) {
        signal_stream_block = block;
        // 8000 Hz takes the copying path and 44100 Hz goes up. 1000 Hz merges eight samples into
        // one, so short runs vanish, and 3000 Hz does so at a ratio that is not a whole number.
        for (uint32_t rate : {8000u, 44100u, 1000u, 3000u})
            for (bool ttune : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "block " << block << ", " << rate << " Hz, " << (ttune ? "T-TUNE" : "X1EMU"));
                uint64_t lost_a = 0, lost_b = 0;
                ASSERT_TRUE(whole(in, s.file("a.tap"), rate, ttune, lost_a));
                ASSERT_TRUE(streamed(in, s.file("b.tap"), rate, ttune, lost_b));
                EXPECT_EQ(read_bytes(s.file("a.tap")), read_bytes(s.file("b.tap")));
                EXPECT_EQ(lost_a, lost_b);
            }
    }
    signal_stream_block = saved_block;
}

TEST_P(Streamed, PulseWidthsAsTheWholeSignal)
{
    const Case &c = GetParam();
    TempDir s;
    const std::string in = s.file("in.tap");
    write_file(in, c.ttune_in ? ttune_bytes(8000, c.datasize, c.payload) : x1emu_bytes(8000, c.payload));
    TapImage whole_img, img;
    std::string err;
    ASSERT_TRUE(tap_load(in, whole_img, err)) << err;
    // The map goes from a run's width in samples to the number of HIGH and LOW runs of that width.
    const std::map<uint64_t, RunCounts> want = pulse_histogram(whole_img.sig);
    const size_t saved_block = signal_stream_block;
    for (size_t block : {size_t(8), size_t(16), size_t(1) << 16}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        signal_stream_block = block;
        ImageChanges src;
        ASSERT_TRUE(src.open(in, img, err)) << err;
        std::map<uint64_t, RunCounts> got;
        EXPECT_TRUE(pulse_histogram(src, got));
        // With equal sizes, finding each wanted width below also proves that there is no extra
        // one. The count is tested before got[width], which would otherwise insert a missing width
        // as zero.
        ASSERT_EQ(got.size(), want.size());
        for (const auto &[width, n] : want) {
            ASSERT_EQ(got.count(width), 1u) << width;
            EXPECT_EQ(got[width].high, n.high) << width;
            EXPECT_EQ(got[width].low, n.low) << width;
        }
    }
    signal_stream_block = saved_block;
}

// These run under the name Images/Streamed. The plain TEST cases below form a suite called just
// Streamed and do not use the fixture, so a test filter has to match both names.
INSTANTIATE_TEST_SUITE_P(Images, Streamed, ::testing::ValuesIn(cases));

TEST(Streamed, ChangesAsTapLoadFindsThem)
{
    TempDir s;
    const std::string in = s.file("in.tap");
    write_file(in, ttune_bytes(8000, 8 * 301 + 9, pulses_ending_high()));
    TapImage whole_img, img;
    std::string err;
    ASSERT_TRUE(tap_load(in, whole_img, err));
    const size_t saved_block = signal_stream_block;
    signal_stream_block = 16;
    ImageChanges src;
    ASSERT_TRUE(src.open(in, img, err));
    std::vector<uint64_t> all, block;
    while (src.next(block))
        all.insert(all.end(), block.begin(), block.end());
    signal_stream_block = saved_block;
    // next() returning false ends the loop but does not tell the end of the image from a read
    // error; this does.
    EXPECT_FALSE(src.failed(err));
    EXPECT_EQ(img.sig.samples, whole_img.sig.samples);
    EXPECT_EQ(src.first_high(), whole_img.sig.first_high);
    EXPECT_EQ(all, whole_img.sig.edges);
}

TEST(Streamed, CompareAsTheWholeSignals)
{
    struct Pair {
        const char *why;
        uint32_t rate_a, rate_b;
        Bytes a, b;
    };
    Bytes p = random_pulses(300, 3), q = p, longer = p, starts_high = p;
    // Flips sample 150 * 8 + 3 = 1203, so the first difference lies many blocks into the image.
    q[150] ^= 0x10;
    // Four LOW, eight HIGH and four LOW samples more: all changes of p come first in this list
    // too, so the comparison has to go on until one side runs out.
    longer.insert(longer.end(), {0x0f, 0xf0});
    starts_high[0] |= 0x80;
    const Pair pairs[] = {
        {"the same", 8000, 8000, p, p},
        {"one change moved", 8000, 8000, p, q},
        {"B longer", 8000, 8000, p, longer},
        {"A longer", 8000, 8000, longer, p},
        {"B starts HIGH", 8000, 8000, p, starts_high},
        {"both without changes, one HIGH", 8000, 8000, Bytes(9, 0), Bytes(9, 0xff)},
        {"both without changes", 8000, 44100, Bytes(9, 0), Bytes(40, 0)},
        {"only A has changes", 8000, 8000, p, Bytes(300, 0)},
        {"other rates", 8000, 3000, p, bits_of_runs(false, {40, 3, 3, 1, 2, 1, 4})},
    };
    const size_t saved_block = signal_stream_block;
    signal_stream_block = 8;
    for (const Pair &c : pairs) {
        SCOPED_TRACE(c.why);
        TempDir s;
        write_file(s.file("a.tap"), x1emu_bytes(c.rate_a, c.a));
        write_file(s.file("b.tap"), x1emu_bytes(c.rate_b, c.b));
        // SA and SB take what the streamed opening fills in, leaving A and B untouched as the
        // reference.
        TapImage A, B, SA, SB;
        std::string err;
        ASSERT_TRUE(tap_load(s.file("a.tap"), A, err));
        ASSERT_TRUE(tap_load(s.file("b.tap"), B, err));
        CompareResult whole = compare_signals(A.sig, B.sig);
        ImageChanges ca, cb;
        ASSERT_TRUE(ca.open(s.file("a.tap"), SA, err));
        ASSERT_TRUE(cb.open(s.file("b.tap"), SB, err));
        ExactComparison r = compare_exact_stream(ca, c.rate_a, cb, c.rate_b);
        EXPECT_EQ(r.identical, whole.identical);
        // For identical signals the streamed comparison gives the number of changes as its index,
        // otherwise the index of the first change that differs.
        EXPECT_EQ(r.index, whole.identical ? whole.changes : whole.index);
        if (whole.identical)
            continue;
        EXPECT_EQ(r.a_has, whole.a_has);
        EXPECT_EQ(r.b_has, whole.b_has);
        // A side that still has a change at the differing index reports its position, counted in
        // that side's own samples; a side that has run out reports how many changes it had. B is
        // checked the same way.
        if (whole.a_has) {
            EXPECT_EQ(r.a_at, A.sig.edges[whole.index]);
        } else {
            EXPECT_EQ(r.a_count, A.sig.edges.size());
        }
        if (whole.b_has) {
            EXPECT_EQ(r.b_at, B.sig.edges[whole.index]);
        } else {
            EXPECT_EQ(r.b_count, B.sig.edges.size());
        }
        if (!A.sig.edges.empty()) {
            EXPECT_EQ(r.a_first, A.sig.edges[0]);
        }
        if (!B.sig.edges.empty()) {
            EXPECT_EQ(r.b_first, B.sig.edges[0]);
        }
    }
    signal_stream_block = saved_block;
}

TEST(Streamed, Tap2wavAsTheWholeSignal)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    const size_t saved_block = signal_stream_block;
    signal_stream_block = 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir s;
        write_file(s.file("in.tap"),
                   c.ttune_in ? ttune_bytes(8000, c.datasize, c.payload) : x1emu_bytes(8000, c.payload));
        TapImage img;
        std::string err;
        ASSERT_TRUE(tap_load(s.file("in.tap"), img, err));
        for (uint32_t rate : {44100u, 3000u}) {
            std::vector<uint64_t> edges;
            // Positions are rounded up to the first frame at or after the change: sample 3 at
            // 44100 Hz is 16.54 and becomes 17. At 3000 Hz samples 3 and 4 are 1.125 and 1.5, so
            // both changes land on frame 2 and are passed on as they are.
            for (uint64_t e : img.sig.edges)
                edges.push_back((e * rate + 7999) / 8000);
            uint64_t frames = (img.sig.samples * rate + 7999) / 8000;
            ASSERT_TRUE(
                wav_write_square(s.file("a.wav").c_str(), rate, frames, img.sig.first_high, edges, err));
            // The second rate finds b.wav of the first still there, hence --force.
            ToolRun r = x1tap(
                {"tap2wav", s.file("in.tap"), s.file("b.wav"), "--rate", std::to_string(rate), "--force"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_bytes(s.file("a.wav")), read_bytes(s.file("b.wav"))) << rate;
        }
    }
    signal_stream_block = saved_block;
}

/* A tape-like recording: square pulses 2 to 9 samples of 8000 Hz wide,
 * at `rate`, after a leading silence, with an offset and a little noise. */
std::vector<float> recording(uint32_t rate, int channels, bool with_nan)
{
    Bytes bits = random_pulses(200, 7);
    std::vector<float> s;
    uint32_t seed = 5;
    // A tenth of a second of silence. The seed is read as a signed number, so the remainder runs
    // from -2 to 2 and the noise from -0.03 to 0.01.
    for (size_t k = 0; k < uint64_t(rate) / 10; k++)
        for (int c = 0; c < channels; c++)
            s.push_back(0.01f * float(int(seed = seed * 1103515245u + 12345u) % 3 - 1));
    // Each frame takes the 8000 Hz sample its time falls in, earliest sample in the top bit: at
    // 44100 Hz frames 0 to 5 show sample 0 and frame 6 shows sample 1. The noise leaves HIGH at
    // 0.48 or more and LOW at -0.46 or less.
    for (uint64_t k = 0; k < bits.size() * 8 * uint64_t(rate) / 8000; k++) {
        uint64_t b = k * 8000 / rate;
        bool high = (bits[b / 8] >> (7 - b % 8)) & 1;
        for (int c = 0; c < channels; c++)
            s.push_back((high ? 0.6f : -0.5f) +
                        0.02f * float(int(seed = seed * 1103515245u + 12345u) % 5 - 2));
    }
    // One value in the middle, among the pulses; the table asks for it only with a float file, as
    // integer samples cannot hold a NaN.
    if (with_nan)
        s[s.size() / 2] = std::nanf("");
    return s;
}

TEST(Streamed, Wav2tapAsTheWholeSignal)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    struct W {
        uint32_t rate;
        int channels;
        bool float32, nan;
        uint32_t to_rate;
        bool ttune;
    };
    const W ws[] = {{44100, 1, false, false, 8000, false},
                    {48000, 2, false, false, 44100, true},
                    {22050, 1, true, true, 8000, false},
                    {8000, 1, false, false, 200000, false},
                    {11025, 1, false, false, 1000, true}};
    for (const W &w : ws) {
        SCOPED_TRACE(testing::Message() << w.rate << " Hz, " << w.channels << " channels to " << w.to_rate);
        TempDir s;
        write_wav(s.file("r.wav"), w.rate, w.channels, w.float32, recording(w.rate, w.channels, w.nan));
        std::vector<uint64_t> ns;
        bool first_high;
        uint64_t length_ns;
        std::string err;
        ASSERT_TRUE(wav_read_levels(s.file("r.wav").c_str(), ns, first_high, length_ns, err)) << err;
        Signal sig;
        sig.rate = w.to_rate;
        sig.first_high = first_high;
        sig.samples = signal_ns_index(length_ns, w.to_rate);
        std::vector<uint64_t> pos;
        // Times are in nanoseconds and may fall on the same index: at 1000 Hz a pulse of 0.25 ms
        // is a quarter of a sample. signal_settle takes such changes out and returns the number of
        // lost runs.
        for (uint64_t t : ns)
            pos.push_back(signal_ns_index(t, w.to_rate));
        uint64_t lost = signal_settle(sig, std::move(pos));
        ASSERT_TRUE(tap_save(s.file("a.tap"), sig, w.ttune, true, err)) << err;

        ToolRun r = x1tap({"wav2tap", s.file("r.wav"), s.file("b.tap"), "--rate", std::to_string(w.to_rate),
                           "--to", w.ttune ? "ttune" : "x1emu"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(s.file("a.tap")), read_bytes(s.file("b.tap")));
        // The tool has to warn about short runs exactly when the whole-signal conversion lost
        // some.
        EXPECT_EQ(lost != 0, r.err.find("runs too short") != std::string::npos) << r.err;
    }
}

} // namespace
