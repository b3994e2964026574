/*
 * Recordings in: the WAV reader on its own, and wav2tap on recordings
 * with the faults of a real one.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tapsignal.h"
#include "wavsig.h"
#include "x1tap_fixtures.h"

namespace
{

/* The image's signal sounded at `rate`: HIGH at +amp, LOW at -amp, plus a
 * DC offset and uniform noise, on every channel. `tape_like` passes it
 * through what a cassette deck does to it: a one-pole low pass at 4 kHz
 * (rounded edges) and an AC coupling at 30 Hz (runs droop towards zero). */
std::vector<float> sounded(const Bytes &bits, uint32_t image_rate, uint32_t rate, int channels, float amp,
                           float dc, float noise, uint32_t seed, bool tape_like = false)
{
    const double pi = 3.14159265358979;
    const double lp = 1 - std::exp(-2 * pi * 4000 / rate), hp = std::exp(-2 * pi * 30 / rate);
    double smooth = -amp, coupled = 0, last_in = -amp;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> n(-noise, noise);
    uint64_t frames = uint64_t(bits.size()) * 8 * rate / image_rate;
    std::vector<float> s;
    for (uint64_t k = 0; k < frames; k++) {
        uint64_t b = k * image_rate / rate;
        bool high = bits[b / 8] & (0x80 >> (b % 8));
        double v = high ? amp : -amp;
        if (tape_like) {
            smooth += lp * (v - smooth);
            coupled = hp * (coupled + smooth - last_in);
            last_in = smooth;
            v = coupled;
        }
        for (int c = 0; c < channels; c++)
            s.push_back(float(v) + dc + n(rng));
    }
    return s;
}

TEST(WavReadLevels, ChangesAtTheCentreCrossings)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    TempDir d;
    /* 10 kHz: LOW 0..99, HIGH 100..129, LOW 130..199 */
    std::vector<float> s(200, -0.5f);
    for (int i = 100; i < 130; i++)
        s[size_t(i)] = 0.5f;
    write_wav(d.file("s.wav"), 10000, 1, false, s);
    std::vector<uint64_t> edges;
    bool first_high = true;
    uint64_t length = 0;
    std::string err;
    ASSERT_TRUE(wav_read_levels(d.file("s.wav").c_str(), edges, first_high, length, err)) << err;
    EXPECT_FALSE(first_high);
    /* halfway between the samples on either side */
    EXPECT_EQ(edges, (std::vector<uint64_t>{9950000, 12950000}));
    EXPECT_EQ(length, 20000000u);
}

TEST(WavReadLevels, SamplesThatAreNoNumberAndThePeak)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    /* a square wave of runs of 10 at +-0.5 over three of the reader's
     * chunks, NaN and infinities put inside runs (never beside a change,
     * where the sample held in their place would move the crossing),
     * at the chunks' edges too, and one louder sample each way: the
     * changes are the clean wave's, the samples that were no number are
     * counted one by one, and the peak is the loudest sample's distance
     * from the centre (0 here) */
    const size_t frames = 140003;
    std::vector<float> clean(frames);
    for (size_t k = 0; k < frames; k++)
        clean[k] = (k / 10) % 2 ? 0.5f : -0.5f;
    clean[12345] = (12345 / 10) % 2 ? 0.7f : -0.7f;
    clean[70005] = (70005 / 10) % 2 ? 0.9f : -0.9f;
    const float odd[] = {NAN, INFINITY, -INFINITY};
    for (uint32_t seed : {3u, 17u, 40u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<float> s = clean;
        /* the last and first sample of two chunks (65536 frames each) */
        std::vector<size_t> at = {65535, 65536, 131071, 131072};
        for (int n = 0; n < 200; n++)
            at.push_back(std::uniform_int_distribution<size_t>(0, frames / 10 - 1)(rng) * 10 + 3 +
                         std::uniform_int_distribution<size_t>(0, 4)(rng));
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        at.erase(std::remove_if(at.begin(), at.end(),
                                [&](size_t k) { return k >= frames || k == 12345 || k == 70005; }),
                 at.end());
        for (size_t i = 0; i < at.size(); i++)
            s[at[i]] = odd[i % 3];
        TempDir d;
        write_wav(d.file("clean.wav"), 44100, 1, true, clean);
        write_wav(d.file("odd.wav"), 44100, 1, true, s);
        std::vector<uint64_t> want, got;
        bool fh_want = false, fh_got = false;
        uint64_t len_want = 0, len_got = 0;
        std::string err;
        WavReadInfo info_clean, info;
        ASSERT_TRUE(wav_read_levels(d.file("clean.wav").c_str(), want, fh_want, len_want, err, &info_clean))
            << err;
        ASSERT_TRUE(wav_read_levels(d.file("odd.wav").c_str(), got, fh_got, len_got, err, &info)) << err;
        EXPECT_EQ(got, want);
        EXPECT_EQ(fh_got, fh_want);
        EXPECT_EQ(len_got, len_want);
        EXPECT_EQ(info_clean.non_finite, 0u);
        EXPECT_EQ(info.non_finite, at.size());
        EXPECT_EQ(info_clean.peak, double(0.9f));
        EXPECT_EQ(info.peak, double(0.9f));
        EXPECT_EQ(want.size(), (frames - 1) / 10);
    }
}

TEST(WavReadLevels, LeadingSilenceIsLowWhateverItsHiss)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    /* 1000 samples of hiss around zero, then the signal at 10 kHz */
    struct Case {
        const char *why;
        std::vector<float> signal;
        bool rise_first; /* the silence's end is a change */
    };
    const Case cases[] = {
        {"HIGH 50, LOW 50, HIGH 50", {}, true},
        {"LOW 50, HIGH 50, LOW 50", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> hiss(-0.03f, 0.03f);
        std::vector<float> s = {c.rise_first ? -0.02f : 0.02f}; /* the other side of what follows */
        for (int i = 1; i < 1000; i++)
            s.push_back(hiss(rng));
        for (int i = 0; i < 150; i++)
            s.push_back((i / 50 == 1) == c.rise_first ? -0.5f : 0.5f);
        write_wav(d.file("s.wav"), 10000, 1, false, s);
        std::vector<uint64_t> edges;
        bool first_high = true;
        uint64_t length = 0;
        std::string err;
        ASSERT_TRUE(wav_read_levels(d.file("s.wav").c_str(), edges, first_high, length, err)) << err;
        EXPECT_FALSE(first_high);
        std::vector<uint64_t> want = {104950000, 109950000};
        if (c.rise_first) {
            ASSERT_EQ(edges.size(), 3u);
            /* the rise out of the silence lies between the last hiss sample and the first HIGH one */
            EXPECT_GT(edges[0], 99900000u);
            EXPECT_LT(edges[0], 100000000u);
            edges.erase(edges.begin());
        }
        EXPECT_EQ(edges, want);
    }
}

TEST(Wav2tap, RecordingsWithTheirFaults)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    struct Case {
        const char *why;
        uint32_t rate;
        int channels;
        bool float32;
        float amp, dc, noise;
        bool tape_like;
    };
    const Case cases[] = {
        {"clean 16-bit mono", 44100, 1, false, 0.7f, 0, 0, false},
        {"DC offset and noise", 44100, 1, false, 0.3f, 0.25f, 0.08f, false},
        {"quiet stereo float at 48 kHz with a negative offset", 48000, 2, true, 0.05f, -0.02f, 0.01f, false},
        {"22050 Hz, noise a third of the swing", 22050, 1, false, 0.4f, 0.1f, 0.13f, false},
        {"rounded edges and drooping runs, as off a tape", 44100, 1, false, 0.5f, 0.05f, 0.03f, true},
    };
    Bytes payload = random_pulses(2000, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        write_file(d.file("orig.tap"), x1emu_bytes(8000, payload));
        write_wav(d.file("rec.wav"), c.rate, c.channels, c.float32,
                  sounded(payload, 8000, c.rate, c.channels, c.amp, c.dc, c.noise, 9, c.tape_like));
        ToolRun r = x1tap({"wav2tap", d.file("rec.wav"), d.file("got.tap")});
        ASSERT_EQ(r.status, 0) << r.err;
        r = x1tap({"compare", d.file("orig.tap"), d.file("got.tap")});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST(Wav2tap, TruncatedRecordingIsRefused)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    TempDir d;
    write_wav(d.file("full.wav"), 44100, 1, false,
              sounded(random_pulses(100, 2), 8000, 44100, 1, 0.5f, 0, 0, 1));
    Bytes w = read_bytes(d.file("full.wav"));
    w.resize(w.size() / 2);
    write_file(d.file("cut.wav"), w);
    ToolRun r = x1tap({"wav2tap", d.file("cut.wav"), d.file("out.tap")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "x1tap: " + d.file("cut.wav") +
                         ": the sound file is truncated (its data chunk runs past the end)\n");
    EXPECT_FALSE(exists(d.file("out.tap")));

    write_file(d.file("junk.wav"), Bytes(100, 'x'));
    r = x1tap({"wav2tap", d.file("junk.wav"), d.file("out.tap")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("x1tap: " + d.file("junk.wav") + ": not a sound file that can be read", 0), 0u)
        << r.err;
    EXPECT_FALSE(exists(d.file("out.tap")));
}

TEST(Tap2wav, SquareWaveOfTheImage)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    TempDir d;
    /* 8 kHz: LOW 3, HIGH 5; at 16 kHz every sample twice */
    write_file(d.file("i.tap"), x1emu_bytes(8000, bits_of_runs(false, {3, 5})));
    ToolRun r = x1tap({"tap2wav", d.file("i.tap"), d.file("o.wav"), "--rate", "16000"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes w = read_bytes(d.file("o.wav"));
    ASSERT_EQ(w.size(), 44u + 16 * 2);
    EXPECT_EQ(Bytes(w.begin() + 22, w.begin() + 24), (Bytes{1, 0})) << "mono";
    EXPECT_EQ(Bytes(w.begin() + 34, w.begin() + 36), (Bytes{16, 0})) << "16-bit";
    for (size_t k = 0; k < 16; k++) {
        int16_t v = int16_t(w[44 + 2 * k] | w[45 + 2 * k] << 8);
        EXPECT_EQ(v > 0, k >= 6) << k;
        EXPECT_GT(std::abs(int(v)), 16000) << k;
    }
}

} // namespace
