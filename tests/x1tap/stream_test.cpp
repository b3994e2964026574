/*
 * Images read and written a block at a time give the files that reading
 * and writing the whole signal gives, whatever falls on a block's edge.
 */
#include <gtest/gtest.h>

#include "stream.h"
#include "tapfile.h"
#include "x1tap_fixtures.h"

namespace
{

struct Case {
    const char *why;
    bool ttune_in;
    uint32_t datasize; /* T-TUNE only: samples counted, 0 for the payload's */
    Bytes payload;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.why;
}

Bytes pulses_ending_high()
{
    Bytes b = random_pulses(300, 4);
    b.back() |= 0x01;
    return b;
}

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
    return tap_save(out, sig, ttune, true, err, img.ttune ? &img.hdr : nullptr);
}

struct Rates {
    uint32_t from, to;
};

uint64_t moved(uint64_t pos, const void *arg)
{
    const Rates *r = static_cast<const Rates *>(arg);
    return signal_rescale(pos, r->from, r->to);
}

bool streamed(const std::string &in, const std::string &out, uint32_t rate, bool ttune, uint64_t &lost)
{
    TapImage img;
    ImageChanges src;
    std::string err;
    if (!src.open(in, img, err))
        return false;
    const X1TAP_HEADER *keep = img.ttune ? &img.hdr : nullptr;
    if (rate == img.sig.rate) {
        lost = 0;
        return tap_copy_stream(out, src, img, ttune, true, err, keep);
    }
    uint64_t samples = signal_rescale(img.sig.samples, img.sig.rate, rate);
    if (samples == 0 && img.sig.samples > 0)
        samples = 1;
    Rates r{img.sig.rate, rate};
    SettledChanges settled(src, samples, moved, &r);
    bool ok = tap_save_stream(out, settled, rate, samples, ttune, true, err, keep);
    lost = settled.lost();
    return ok;
}

TEST_P(Streamed, SameFileAsTheWholeSignal)
{
    const Case &c = GetParam();
    Scratch s;
    const std::string in = s.file("in.tap");
    write_bytes(in, c.ttune_in ? ttune_file(8000, c.datasize, c.payload, "NAME", 1, 2, 4000)
                               : x1emu_file(8000, c.payload));
    const size_t saved_block = signal_stream_block;
    for (size_t block : {size_t(8), size_t(16), size_t(1) << 16}) {
        signal_stream_block = block;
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

INSTANTIATE_TEST_SUITE_P(Images, Streamed, ::testing::ValuesIn(cases));

TEST(Streamed, ChangesAsTapLoadFindsThem)
{
    Scratch s;
    const std::string in = s.file("in.tap");
    write_bytes(in, ttune_file(8000, 8 * 301 + 9, pulses_ending_high()));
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
    EXPECT_FALSE(src.failed(err));
    EXPECT_EQ(img.sig.samples, whole_img.sig.samples);
    EXPECT_EQ(src.first_high(), whole_img.sig.first_high);
    EXPECT_EQ(all, whole_img.sig.edges);
}

} // namespace
