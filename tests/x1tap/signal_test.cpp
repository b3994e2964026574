/*
 * Level changes from sample bit streams and back, and resampling.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "reference_signal.h"
#include "tapsignal.h"
#include "x1tap_fixtures.h"

namespace
{

TEST(SignalBits, LevelChangesOfSmallStreams)
{
    // An edge is the index of the first sample at the new level: 0x80 is HIGH in sample 0 and LOW
    // from sample 1, so its one edge is 1. The level at the start goes into first_high and makes
    // no edge.
    struct Case {
        const char *why;
        Bytes bits;
        uint64_t samples;
        bool first_high;
        std::vector<uint64_t> edges;
    };
    // At the word boundary samples 63 and 64 are both HIGH, so the run crosses into the ninth byte
    // with no edge at 64.
    const Case cases[] = {
        {"earliest sample in bit 7", {0x80}, 8, true, {1}},
        {"last bit of a byte against the next byte", {0x01, 0x00}, 16, false, {7, 8}},
        {"no change at all", {0xff, 0xff}, 16, true, {}},
        {"samples past the payload are LOW", {0xff}, 12, true, {8}},
        {"samples past datasize are ignored", {0xf0, 0x0f}, 6, true, {4}},
        {"change at a word boundary",
         {0, 0, 0, 0, 0, 0, 0, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0},
         128,
         false,
         {63, 65}},
        {"no samples", {0xaa}, 0, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Signal s = signal_from_bits(c.bits.data(), c.bits.size(), c.samples, 8000);
        EXPECT_EQ(s.first_high, c.first_high);
        EXPECT_EQ(s.edges, c.edges);
        EXPECT_EQ(s.samples, c.samples);
    }
}

TEST(SignalBits, StreamsComeBackBitForBit)
{
    // The seed is fixed so that a failure repeats; the sizes lie around 8 and 64 bytes.
    std::mt19937 rng(7);
    for (size_t bytes : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
        Bytes b(bytes);
        for (auto &x : b)
            x = uint8_t(rng());
        Signal s = signal_from_bits(b.data(), b.size(), bytes * 8, 8000);
        EXPECT_EQ(signal_to_bits(s), b) << bytes << " bytes";
    }
}

TEST(SignalBits, PaddingToWholeBytesAddsNoChange)
{
    // Four LOW and seven HIGH samples; the five bits that fill up the second byte repeat the last
    // level, turning 0xe0 into 0xff.
    Bytes b = {0x0f, 0xe0};
    Signal s = signal_from_bits(b.data(), b.size(), 11, 8000); /* ends HIGH after sample 8 */
    EXPECT_EQ(signal_to_bits(s), (Bytes{0x0f, 0xff}));
}

TEST(SignalResample, ChangesMoveByHalfAPeriodAtMost)
{
    Bytes b = random_pulses(4000, 3);
    Signal s = signal_from_bits(b.data(), b.size(), b.size() * 8, 8000);
    // At a higher rate neighbouring changes lie more than one new period apart, so no two round to
    // the same index and none vanish.
    for (uint32_t rate : {11025u, 22050u, 44100u, 48000u, 200000u}) {
        SCOPED_TRACE(rate);
        uint64_t vanished = 0;
        Signal r = signal_resample(s, rate, vanished);
        EXPECT_EQ(vanished, 0u);
        ASSERT_EQ(r.edges.size(), s.edges.size());
        for (size_t i = 0; i < s.edges.size(); i++) {
            double t0 = double(s.edges[i]) / 8000, t1 = double(r.edges[i]) / rate;
            EXPECT_LE(std::abs(t0 - t1), 0.5 / rate + 1e-12) << i;
        }
    }
}

TEST(SignalResample, ShortRunsVanishInPairsAndAreCounted)
{
    /* at 48 kHz: LOW 30, HIGH 2 (too short for 8 kHz), LOW 30, HIGH 12 */
    Bytes b = bits_of_runs(false, {30, 2, 30, 12});
    Signal s = signal_from_bits(b.data(), b.size(), 74, 48000);
    uint64_t vanished = 0;
    // Six old samples make one new one: the changes at 30 and 32 come to 5 and 5.33, both index 5,
    // and go as a pair counted once.
    Signal r = signal_resample(s, 8000, vanished);
    EXPECT_EQ(vanished, 1u);
    EXPECT_FALSE(r.first_high);
    EXPECT_EQ(r.edges, (std::vector<uint64_t>{10})); /* 62 / 6 = 10.33 */
    EXPECT_EQ(r.samples, 12u);
}

} // namespace
