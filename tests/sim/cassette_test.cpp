/*
 * The cassette: recordings from image files played at exact times, the
 * playback flaws, recording over a stretch of tape, and the saved tape.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "image_bytes.h"
#include "temp_dir.h"
#include "cassette.h"
#include "demo_tape.h"
#include "transport.h"
#include "line_driver.h"
#ifdef MAGNO_SIM_WAV
#include "wavsig.h"
#endif

using namespace simtest;

namespace
{

/* Tape times of the level changes of a sample stream at `rate`. */
std::vector<uint64_t> stream_edges(const std::vector<uint8_t> &bytes, uint32_t rate, uint64_t nbits)
{
    // A stream that opens HIGH gives no change at time 0; the caller has to deal with that. Times
    // are cut to whole nanoseconds: byte 0x0F at 8000 Hz goes HIGH at sample 4, so its change is 4
    // * 1000000000 / 8000 = 500000 ns.
    std::vector<uint64_t> out;
    bool level = nbits && (bytes[0] & 0x80);
    for (uint64_t k = 1; k < nbits; k++) {
        // Samples past the payload read as LOW, since `nbits` may exceed the bytes given. With
        // {0x00, 0x01} and 64 samples, sample 15 is HIGH and sample 16 already LOW: 1875000 and
        // 2000000 ns at 8000 Hz.
        bool bit = k / 8 < bytes.size() && ((bytes[k / 8] >> (7 - k % 8)) & 1);
        if (bit != level)
            out.push_back(k * 1000000000ull / rate);
        level = bit;
    }
    // A HIGH last sample still needs its fall, at the end of that sample. {0x00, 0x3F, 0xFF} cut
    // to 12 samples rises at sample 10 and falls at 12.
    if (level)
        out.push_back(nbits * 1000000000ull / rate); /* blank tape follows */
    return out;
}

/* PLAY on the recorder, then the read-data changes for `span`, as times
 * after PLAY was decided. */
std::vector<uint64_t> play(LineDriver &d, uint64_t span)
{
    d.frame(2);
    // The time is taken before the answer is fetched, because the tape already runs during the
    // handshake. Taken after receive(), it would shift the results and lose early changes.
    uint64_t t = d.now();
    EXPECT_EQ(d.receive(), 2);
    d.run_to(t + span);
    std::vector<uint64_t> out;
    for (uint64_t c : d.changes(LineDriver::RDATA, t))
        out.push_back(c - t);
    return out;
}

sim::Options tape_file(const std::string &path)
{
    sim::Options o;
    o.source = recorder_model::TapeSource::file;
    o.tape_file = path;
    return o;
}

struct ImageCase {
    const char *why;
    uint32_t rate;
    std::vector<uint8_t> payload;
    bool ttune;
    uint32_t datasize; /* 0: the payload's */
    uint64_t position_samples;
};
std::ostream &operator<<(std::ostream &os, const ImageCase &c)
{
    return os << c.why;
}

class ImagePlay : public ::testing::TestWithParam<ImageCase>
{
};

TEST_P(ImagePlay, ChangesComeAtTheirSampleBoundaries)
{
    testkit::TempDir tmp;
    const ImageCase &c = GetParam();
    std::string path = tmp.file("play.tap");
    write_image(path, c.rate, c.payload, c.ttune, c.datasize);
    sim::Options o = tape_file(path);
    uint64_t pos = c.position_samples * 1000000000ull / c.rate;
    o.position_sec = double(pos) / 1e9;
    LineDriver d(o);
    uint64_t nbits = c.datasize ? c.datasize : c.payload.size() * 8;
    std::vector<uint64_t> want;
    bool high_at_start = false;
    for (uint64_t e : stream_edges(c.payload, c.rate, nbits)) {
        // Changes at or before the head have passed and only decide the level found there; later
        // ones are counted from the head. Position 5 at 8000 Hz is 625000 ns: the rise at 500000
        // has passed, the fall at 1500000 is due after 875000, and the result is {0, 875000}.
        if (e > pos)
            want.push_back(e - pos);
        else
            high_at_start = !high_at_start;
    }
    if ((c.payload[0] & 0x80) ^ high_at_start)
        want.insert(want.begin(), 0); /* the level under the head shows at once */
    EXPECT_EQ(play(d, sec), want);
}

// The 40 samples of the first case end HIGH, so a closing change at 5000000 ns is expected too. At
// 44100 Hz the first change, at sample 1, lies at 22675.7 ns and must come at 22675.
INSTANTIATE_TEST_SUITE_P(
    Images, ImagePlay,
    ::testing::Values(ImageCase{"8000 Hz from the start", 8000, {0x0F, 0xF0, 0x00, 0xAA, 0x01}, false, 0, 0},
                      ImageCase{"starting HIGH", 8000, {0xC3, 0x3C, 0x00}, false, 0, 0},
                      ImageCase{"from a position inside a HIGH level", 8000, {0x0F, 0xF0, 0x00}, false, 0, 5},
                      ImageCase{"44100 Hz truncates sample times", 44100, {0x5A, 0xA5, 0x00}, false, 0, 0},
                      ImageCase{"T-TUNE header", 48000, {0x33, 0xCC, 0x00}, true, 0, 0},
                      ImageCase{"T-TUNE longer than its payload ends LOW", 8000, {0x00, 0x01}, true, 64, 0},
                      ImageCase{"T-TUNE shorter than its payload", 8000, {0x00, 0x3F, 0xFF}, true, 12, 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(ImageLoad, UnreadableCassetteIsRefusedWithOneLine)
{
    testkit::TempDir tmp;
    std::string junk = tmp.file("junk.txt");
    std::ofstream(junk) << "not a tape";
    for (const std::string &path : {tmp.file("missing.tap"), junk}) {
        std::string err;
        EXPECT_EQ(recorder_model::Recorder::create(tape_file(path), nullptr, err), nullptr) << path;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find('\n'), std::string::npos);
    }
}

// 8000 bytes are 64000 samples, so the payload sets the length although it holds no level change.
// With 60 s of blank the tape ends at 68 s and the head starts 1 ms before that: query 128 answers
// 0x81 there, and 0x85 once PLAY has used up the last millisecond.
TEST(ImageLoad, DefaultLengthIsTheRecordingAndAMinuteOfBlank)
{
    testkit::TempDir tmp;
    std::string path = tmp.file("len.tap");
    write_image(path, 8000, std::vector<uint8_t>(8000, 0)); /* 8 s */
    sim::Options o = tape_file(path);
    o.position_sec = 68 - 0.001;
    LineDriver d(o);
    EXPECT_EQ(d.exchange(128), 0x81);
    d.after(1 * ms);
    EXPECT_EQ(d.exchange(2), 2);
    d.after(10 * ms);
    EXPECT_EQ(d.exchange(128), 0x85);
}

/* A 16-bit mono WAV file of a square wave: LOW for `lead` samples, then
 * `pulses` HIGH/LOW pairs of `width` samples each, then LOW again. */
void write_wav(const std::string &path, uint32_t rate, uint32_t lead, uint32_t pulses, uint32_t width)
{
    std::vector<int16_t> pcm(lead, -12000);
    for (uint32_t i = 0; i < pulses; i++) {
        pcm.insert(pcm.end(), width, 12000);
        pcm.insert(pcm.end(), width, -12000);
    }
    pcm.insert(pcm.end(), lead, -12000);
    testkit::write_file(path, testkit::wav_bytes(rate, pcm));
}

TEST(WavCassette, PlaysTheRecordingsLevelChanges)
{
    testkit::TempDir tmp;
    std::string path = tmp.file("square.wav");
    const uint32_t rate = 44100, lead = 4410, pulses = 20, width = 22; /* 100 ms, ~500 us */
    write_wav(path, rate, lead, pulses, width);
    sim::Options o = tape_file(path);
    std::string err;
    auto rec = recorder_model::Recorder::create(o, nullptr, err);
#if defined(MAGNO_SIM_WAV) && X1TAP_HAVE_SNDFILE
    ASSERT_NE(rec, nullptr) << err;
    rec.reset();
    LineDriver d(o);
    std::vector<uint64_t> got = play(d, 1 * sec);
    ASSERT_EQ(got.size(), 2u * pulses);
    for (uint32_t i = 0; i < got.size(); i++) {
        double want = double(lead + i * width) * 1e9 / rate;
        EXPECT_NEAR(double(got[i]), want, 1e9 / rate) << i; /* within one sample */
    }
#else
    EXPECT_EQ(rec, nullptr);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), std::string::npos);
#endif
}

/* 10 s of a square wave at 8000 Hz, a change every 500 us. */
std::string square_image(const testkit::TempDir &tmp)
{
    // Each 0x0F is four LOW and four HIGH samples of 125 us, so change i, counted from 0, comes at
    // (i + 1) * 500 us. The jitter and wow tests measure deviations from that time.
    std::string path = tmp.file("square.tap");
    write_image(path, 8000, std::vector<uint8_t>(10000, 0x0F));
    return path;
}

TEST(Flaws, JitterMovesEveryChangeWithinItsBoundDeterministically)
{
    testkit::TempDir tmp;
    std::string path = square_image(tmp);
    auto run = [&](uint64_t seed) {
        sim::Options o = tape_file(path);
        o.jitter_us = 25;
        o.seed = seed;
        LineDriver d(o);
        // The extra 100 us make the count certain: change 4000 belongs at 2 s and may come 25 us
        // late, while change 4001, due at 2.0005 s, can't come early enough to get in.
        return play(d, 2 * sec + 100 * us);
    };
    std::vector<uint64_t> a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b) << "same seed, same run";
    EXPECT_NE(a, c);
    ASSERT_EQ(a.size(), 4000u);
    int64_t widest = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int64_t dev = int64_t(a[i]) - int64_t((i + 1) * 500 * us);
        widest = std::max(widest, std::abs(dev));
        EXPECT_LE(std::abs(dev), int64_t(25 * us)) << i;
    }
    EXPECT_GT(widest, int64_t(20 * us)) << "the jitter uses its range";
}

// Changes are 500 us apart, so with 400 us of jitter their ranges overlap: the one due at 500 us
// could land at 900 and the next, due at 1000, at 600. The played times must still rise strictly.
TEST(Flaws, JitterWiderThanHalfAPeriodKeepsTheOrder)
{
    testkit::TempDir tmp;
    std::string path = square_image(tmp);
    sim::Options o = tape_file(path);
    o.jitter_us = 400;
    LineDriver d(o);
    std::vector<uint64_t> got = play(d, 1 * sec);
    ASSERT_GT(got.size(), 1900u);
    for (size_t i = 1; i < got.size(); i++)
        ASSERT_LT(got[i - 1], got[i]) << i;
}

TEST(Flaws, WowVariesTheSpeedSlowlyWithinItsBound)
{
    testkit::TempDir tmp;
    std::string path = square_image(tmp);
    sim::Options o = tape_file(path);
    o.wow_pct = 0.5;
    LineDriver d(o);
    std::vector<uint64_t> got = play(d, 9 * sec);
    // The count has slack because wow shifts the tape by up to about 3.2 ms, a little over six
    // half-periods.
    ASSERT_NEAR(double(got.size()), 18000, 10);
    /* 0.5 % at 0.5 Hz moves the tape at most 2 * 0.005 / pi s off time */
    double bound = 2 * 0.005 / 3.14159265 * 1e9, widest = 0;
    for (size_t i = 0; i < got.size(); i++) {
        double dev = double(got[i]) - double((i + 1) * 500 * us);
        widest = std::max(widest, std::fabs(dev));
        // The limit is 0.51 %, or 2550 ns, because a tape 0.5 % slow stretches 500000 ns to 500000
        // / 0.995 = 502513, slightly more than 0.5 %.
        if (i > 0) {
            double period = double(got[i] - got[i - 1]);
            EXPECT_NEAR(period, 500e3, 500e3 * 0.0051) << i;
        }
    }
    EXPECT_LE(widest, bound);
    EXPECT_GT(widest, bound / 2);
}

TEST(Flaws, SpeedAndDropoutsAsTheTapePlays)
{
    testkit::TempDir tmp;
    /* the square wave changes every 500 us, HIGH in the odd half-periods */
    std::string path = square_image(tmp);
    auto tape_high = [](uint64_t p) { return (p / (500 * us)) % 2 == 1; };
    struct Case {
        const char *why;
        double speed_pct;
        std::vector<recorder_model::Dropout> dropouts;
    };
    const uint64_t ms = 1000 * us;
    const Case cases[] = {
        {"4 % fast", 4, {}},
        {"5 % slow", -5, {}},
        {"dropouts that overlap, and one inside a HIGH",
         0,
         {{1000 * ms, 10 * ms}, {1005 * ms, 10 * ms}, {2000 * ms + 600 * us, 200 * us}}},
        {"a dropout from inside a HIGH to inside a LOW, 3 % fast",
         3,
         {{1200 * ms + 700 * us, 3 * ms + 500 * us}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim::Options o = tape_file(path);
        o.speed_pct = c.speed_pct;
        o.dropouts = c.dropouts;
        LineDriver d(o);
        std::vector<uint64_t> got = play(d, 2 * sec + 100 * us);
        /* where the played level changes: the tape's level, LOW where a
         * dropout silences it */
        auto silent = [&](uint64_t p) {
            for (const recorder_model::Dropout &w : c.dropouts)
                if (p >= w.at_ns && p < w.at_ns + w.len_ns)
                    return true;
            return false;
        };
        std::vector<uint64_t> places;
        for (uint64_t p = 500 * us; p < 3 * sec; p += 500 * us)
            places.push_back(p);
        for (const recorder_model::Dropout &w : c.dropouts) {
            places.push_back(w.at_ns);
            places.push_back(w.at_ns + w.len_ns);
        }
        std::sort(places.begin(), places.end());
        std::vector<uint64_t> want;
        bool level = false;
        const double speed = 1 + c.speed_pct / 100;
        for (uint64_t p : places) {
            bool played = !silent(p) && tape_high(p);
            uint64_t t = uint64_t(std::llround(double(p) / speed));
            if (played != level && t <= 2 * sec + 100 * us)
                want.push_back(t);
            level = played;
        }
        EXPECT_GT(want.size(), 3700u);
        EXPECT_EQ(got, want);
    }
}

TEST(Record, StretchPlaysBackAndTheSavedTapeHoldsIt)
{
    testkit::TempDir tmp;
    recorder_model::DemoLayout l = recorder_model::demo_layout();
    std::string saved = tmp.file("saved.tap");
    sim::Options o;
    o.save_tape = saved;
    LineDriver d(o);
    d.frame(10);
    uint64_t t = d.now();
    ASSERT_EQ(d.receive(), 10);
    /* a few pulses in the blank tape ahead of program 1 */
    std::vector<uint64_t> offs = {100 * ms, 100500 * us, 101 * ms, 103 * ms, 250 * ms, 250125 * us};
    for (size_t i = 0; i < offs.size(); i++) {
        d.run_to(t + offs[i]);
        d.put(i % 2 ? d.idle() : d.wrdh());
    }
    d.run_to(t + 400 * ms);
    d.frame(1);
    ASSERT_EQ(d.receive(), 1);
    ASSERT_EQ(d.exchange(4), 4);
    d.after(1 * sec);
    std::vector<uint64_t> got = play(d, l.start[0] + 100 * us);
    ASSERT_EQ(got.size(), offs.size() + 1);
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + offs.size()), offs);
    EXPECT_EQ(got.back(), l.start[0]) << "the program behind the stretch is untouched";

    std::string err;
    ASSERT_TRUE(d.rec().finish(d.now(), err)) << err;
    recorder_model::Cassette demo, back;
    uint64_t demo_len = recorder_model::demo_recording(demo), back_len = 0;
    ASSERT_TRUE(recorder_model::cassette_load(saved, back, back_len, err)) << err;
    EXPECT_EQ(back_len, demo_len + 60 * sec);
    std::vector<uint64_t> want = offs;
    want.insert(want.end(), demo.edges.begin(), demo.edges.end());
    EXPECT_EQ(back.edges, want);
    EXPECT_FALSE(back.first_high);
}

TEST(Record, StopAfterKeepsWhatWasRecorded)
{
    sim::Options o = blank_tape(60);
    o.stop_after_sec = 0.5;
    LineDriver d(o);
    d.frame(10);
    uint64_t t = d.now();
    ASSERT_EQ(d.receive(), 10);
    d.run_to(t + 100 * ms);
    d.put(d.wrdh());
    d.run_to(t + 200 * ms);
    d.put(d.idle());
    d.run_to(t + 400 * ms);
    // This HIGH is released only at 600 ms, after the recorder has stopped itself at 500. The late
    // release must leave no change on the tape, and the tape must not stay HIGH behind the
    // stretch.
    d.put(d.wrdh());
    d.run_to(t + 600 * ms);
    ASSERT_TRUE(d.busy());
    d.put(d.idle());
    ASSERT_EQ(d.exchange(4), 4);
    d.after(1 * sec);
    /* the last HIGH ends where the recording stopped, at 500 ms */
    EXPECT_EQ(play(d, 1 * sec), (std::vector<uint64_t>{100 * ms, 200 * ms, 400 * ms, 500 * ms}));
}

// The stretch from `from` up to `to` starts at `level` and toggles at each of `changes`;
// `first_high` and `after` are what the tape must hold afterwards.
struct ReplaceCase {
    const char *why;
    std::vector<uint64_t> before;
    uint64_t from, to;
    bool level;
    std::vector<uint64_t> changes;
    bool first_high;
    std::vector<uint64_t> after;
};
std::ostream &operator<<(std::ostream &os, const ReplaceCase &c)
{
    return os << c.why;
}

class Replace : public ::testing::TestWithParam<ReplaceCase>
{
};

TEST_P(Replace, OnlyTheStretchChanges)
{
    const ReplaceCase &c = GetParam();
    recorder_model::Cassette t;
    t.length = 1000;
    t.edges = c.before;
    t.replace(c.from, c.to, c.level, c.changes);
    EXPECT_EQ(t.first_high, c.first_high);
    EXPECT_EQ(t.edges, c.after);
}

// In the third case the tape is HIGH from 50 to 150 and from 250 to 600. Making 100 to 400 LOW
// needs a fall at 100 and a rise at 400, where the old HIGH goes on, and drops 150 and 250. In the
// last case the old rise at 400 meets a stretch that is already HIGH, so no change is left there
// and only 100 remains.
INSTANTIATE_TEST_SUITE_P(
    Stretches, Replace,
    ::testing::Values(
        ReplaceCase{"pulses onto blank tape", {}, 100, 500, false, {200, 300}, false, {200, 300}},
        ReplaceCase{"HIGH all through", {}, 100, 500, true, {}, false, {100, 500}},
        ReplaceCase{"old changes inside go, the level outside stays",
                    {50, 150, 250, 600},
                    100,
                    400,
                    false,
                    {},
                    false,
                    {50, 100, 400, 600}},
        ReplaceCase{"recording matches its surroundings: no extra changes",
                    {50, 150, 250, 600},
                    100,
                    400,
                    true,
                    {150, 250},
                    false,
                    {50, 150, 250, 600}},
        ReplaceCase{"from the tape's start", {50, 150}, 0, 100, true, {20}, true, {20, 100, 150}},
        ReplaceCase{
            "a change at the stretch's start sets its level", {}, 100, 400, false, {100}, false, {100, 400}},
        ReplaceCase{"two changes at one time cancel", {}, 100, 400, false, {200, 200}, false, {}},
        ReplaceCase{"to the tape's end: no change at the end", {}, 900, 1000, true, {}, false, {900}},
        ReplaceCase{"an old change at the stretch's end stays", {400}, 100, 400, true, {}, false, {100}}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Demo, LooksLikeTwoProgramsACaptureResolves)
{
    recorder_model::Cassette c;
    uint64_t len = recorder_model::demo_recording(c);
    recorder_model::DemoLayout l = recorder_model::demo_layout();
    ASSERT_FALSE(c.edges.empty());
    EXPECT_FALSE(c.first_high);
    EXPECT_EQ(c.edges.front(), l.start[0]);
    EXPECT_EQ(c.edges.back(), l.end[1]);
    EXPECT_GE(l.start[0], recorder_model::search_gap_ns);
    EXPECT_GE(l.start[1] - l.end[0], 3 * sec);
    EXPECT_GT(len, l.end[1]);
    uint64_t shortest = UINT64_MAX;
    for (size_t i = 1; i < c.edges.size(); i++)
        shortest = std::min(shortest, c.edges[i] - c.edges[i - 1]);
    EXPECT_GE(shortest, 250 * us);
    /* inside a program no quiet stretch is long enough to stop a search */
    for (size_t i = 1; i < c.edges.size(); i++)
        if (c.edges[i] != l.start[1]) {
            EXPECT_LT(c.edges[i] - c.edges[i - 1], recorder_model::search_gap_ns) << i;
        }
}

/* Recordings laid straight onto the cassette's list by the transport, one
 * after another anywhere on the tape, against the same stretches replaced
 * on a copy: the same tape, change for change. With room kept, the list
 * never moves. */
TEST(Record, StraightOntoTheTapeAsTheStretchReplaced)
{
    const uint64_t stretch = uint64_t(1) << 32;
    for (uint32_t seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        recorder_model::Cassette tape;
        tape.length = 3 * stretch + rng() % (2 * stretch);
        tape.first_high = rng() % 2;
        for (uint64_t t = rng() % 3000000; seed % 5 && t < tape.length; t += 1 + rng() % 3000000)
            tape.edges.push_back(t ? t : 1);
        recorder_model::Cassette want = tape;
        /* room for all, none kept (the list grows), or too little: then
         * the recording goes over old changes for their room, and what
         * still does not fit is lost from the first that did not on */
        const int room = seed % 3;
        recorder_model::Transport tr(tape, 0, recorder_model::PlayFlaws{});
        if (room)
            tr.reserve_recording(room == 1 ? 60000 : 1500);
        const uint32_t *at = tape.edges.storage();
        uint64_t now = 1000;
        for (int rec = 0; rec < 4; rec++) {
            /* to a place on the tape: its start, its end, a change, anywhere */
            uint64_t target = rng() % tape.length;
            if (rec == 1 && !tape.edges.empty())
                target = tape.edges[rng() % tape.edges.size()];
            else if (rng() % 6 == 0)
                target = rng() % 2 ? 0 : tape.edges.empty() ? tape.length / 2 : tape.edges.back() + 1;
            tr.wind(now, target);
            now += tape.length;
            tr.run(now);
            const uint64_t from = tr.position(now);
            bool level = rng() % 2;
            const uint64_t lost_before = tr.lost();
            tr.record(now, level);
            std::vector<uint64_t> changes;
            const uint64_t t0 = now;
            const int n = int(rng() % 2000);
            for (int k = 0; k < n; k++) {
                /* right at the start, twice at one time, and far apart */
                uint64_t d = k == 0 && rng() % 3 == 0 ? 0 : rng() % 5 == 0 ? 0 : 1 + rng() % 400000;
                if (k % 500 == 499)
                    d = stretch / 2;
                now += d;
                tr.run(now);
                if (tr.motion() != recorder_model::Transport::Motion::record)
                    break;
                level = !level;
                tr.write_level(now, level);
                changes.push_back(from + (now - t0));
            }
            now += rng() % 3 ? rng() % 1000000 : 0;
            tr.run(now);
            const uint64_t to = tr.position(now);
            tr.stop(now);
            /* the level write data had when the recording began */
            const bool level0 = level ^ (changes.size() & 1);
            const uint64_t lost = tr.lost() - lost_before;
            ASSERT_LE(lost, changes.size());
            changes.resize(changes.size() - lost);
            want.replace(from, to, level0, changes);
            ASSERT_EQ(tape.first_high, want.first_high) << "recording " << rec;
            ASSERT_EQ(tape.edges.to_vector(), want.edges.to_vector()) << "recording " << rec;
            now += 1000;
        }
        if (room == 1) {
            EXPECT_EQ(tr.lost(), 0u);
        }
        if (room) {
            EXPECT_EQ(tape.edges.storage(), at) << "the list moved";
        }
    }
}

/* A recording into the room kept for n changes: the first n reach the
 * tape, and the fall that ends the recording behind them finds the place
 * kept for it; from the (n+1)th on they are counted as lost, from where
 * that one was. The list never moves. */
TEST(Record, ReachesExactlyTheRoomKept)
{
    struct Case {
        size_t room, changes;
    } cases[] = {{1, 0}, {1, 1},    {1, 2},     {2, 2},     {5, 4},    {5, 5},
                 {5, 6}, {100, 99}, {100, 100}, {100, 101}, {100, 250}};
    for (const Case &c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room) + ", " + std::to_string(c.changes) + " changes");
        recorder_model::Cassette tape;
        tape.length = 1000000;
        recorder_model::Transport tr(tape, 0, recorder_model::PlayFlaws{});
        tr.reserve_recording(c.room);
        const uint32_t *at = tape.edges.storage();
        tr.record(0, false);
        bool level = false;
        for (size_t k = 0; k < c.changes; k++) {
            level = !level;
            tr.write_level(100 + 10 * k, level);
        }
        const uint64_t end = 100 + 10 * c.changes;
        tr.stop(end);
        const size_t kept = std::min(c.changes, c.room);
        std::vector<uint64_t> want;
        for (size_t k = 0; k < kept; k++)
            want.push_back(100 + 10 * k);
        if (kept % 2)
            want.push_back(end); /* the line falls where the recording stopped */
        EXPECT_EQ(tape.edges.to_vector(), want);
        EXPECT_EQ(tr.lost(), c.changes - kept);
        if (c.changes > kept) {
            EXPECT_EQ(tr.lost_at(), 100 + 10 * kept);
        }
        EXPECT_EQ(tape.edges.storage(), at) << "the list moved";
    }
}

/* A recorder built with room for 6000 changes a second over its tape (the
 * PC's emulation asks for that): a SAVE of eleven minutes, then another
 * over the start of it, never move the cassette's list; with less room
 * than the X1 writes, what does not fit is counted, from where it began. */
TEST(Record, ALongSaveStaysInTheRoomKeptForIt)
{
    struct Case {
        const char *why;
        uint32_t room_per_sec;
        uint64_t record_ns, pulse_ns;
    } cases[] = {
        {"eleven minutes of 0 bits at 6000 a second of room", 6000, 660 * sec, 250 * us},
        {"two seconds of 0 bits where 5 a second fit", 5, 2 * sec, 250 * us},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim::Options o = blank_tape(12 * 60);
        o.record_room_per_sec = c.room_per_sec;
        LineDriver d(o);
        const uint32_t *at = d.rec().cassette().edges.storage();
        const size_t room = size_t(12 * 60 * uint64_t(c.room_per_sec));
        for (int pass = 0; pass < 2; pass++) {
            d.frame(10);
            uint64_t t = d.now();
            ASSERT_EQ(d.receive(), 10);
            const uint64_t from = d.rec().position(t);
            uint64_t k = 0;
            for (uint64_t p = 100 * ms; p < c.record_ns; p += c.pulse_ns, k++) {
                d.run_to(t + p);
                d.put(k % 2 ? d.idle() : d.wrdh());
            }
            d.run_to(t + c.record_ns);
            d.put(d.idle());
            d.frame(1);
            ASSERT_EQ(d.receive(), 1);
            uint64_t first_lost = 0;
            uint64_t lost = d.rec().lost_changes(first_lost);
            const auto &e = d.rec().cassette().edges;
            if (room >= k) {
                EXPECT_EQ(lost, 0u);
                EXPECT_EQ(e.size(), k + k % 2) << "pass " << pass;
            } else {
                /* what fitted is on the tape as recorded; the rest is counted */
                /* and the level falls where the recording stopped */
                EXPECT_EQ(e.size(), room + room % 2);
                EXPECT_EQ(lost, k + k % 2 - room);
                EXPECT_EQ(first_lost, from + 100 * ms + room * c.pulse_ns);
                for (size_t i = 0; i < room; i += 97)
                    ASSERT_EQ(e[i], from + 100 * ms + i * c.pulse_ns) << i;
                break;
            }
            EXPECT_EQ(e.storage(), at) << "the list moved, pass " << pass;
            /* back to the start: the second SAVE goes over the first */
            d.frame(4);
            ASSERT_EQ(d.receive(), 4);
            d.after(60 * sec);
        }
    }
}

/* A recording that stops where it began changes nothing, also when the
 * room kept for recording is used up and the change it would begin with
 * finds no place: the old change there stays, and nothing counts as lost. */
TEST(Record, OneThatStopsWhereItBeganLeavesTheTapeAsItWas)
{
    recorder_model::Cassette tape;
    tape.length = 10000;
    tape.edges = std::vector<uint64_t>{100, 200, 300};
    recorder_model::Transport tr(tape, 0, recorder_model::PlayFlaws{});
    tr.reserve_recording(1); /* room for two more: both taken below */
    tr.wind(0, 400);
    tr.run(100);
    tr.record(100, true);
    tr.write_level(150, false);
    tr.stop(200);
    ASSERT_EQ(tape.edges.to_vector(), (std::vector<uint64_t>{100, 200, 300, 450, 500}));
    ASSERT_EQ(tape.edges.room(), 0u);
    tr.wind(300, 200);
    tr.run(1000);
    tr.record(1000, false); /* HIGH before 200: the recording would begin with a change */
    tr.stop(1000);
    EXPECT_EQ(tape.edges.to_vector(), (std::vector<uint64_t>{100, 200, 300, 450, 500}));
    EXPECT_EQ(tr.lost(), 0u);
}

/* The program searches against a walk of every change, as a deck's search
 * would sense them: random tapes of pulses, quiet stretches shorter than,
 * just as long as and longer than the gap a search stops at (some of
 * several 2^32 ns stretches), searched from anywhere, from right on a
 * change and from half a second ahead of one. */
TEST(Search, StopsWhereAWalkOfEveryChangeStops)
{
    using recorder_model::search_gap_ns;
    using recorder_model::search_lead_ns;
    auto forward = [](const std::vector<uint64_t> &e, uint64_t p, uint64_t length) {
        for (size_t i = size_t(std::upper_bound(e.begin(), e.end(), p) - e.begin()); i < e.size(); i++) {
            uint64_t quiet_from = std::max(i == 0 ? 0 : e[i - 1], p);
            if (e[i] - quiet_from >= search_gap_ns)
                return e[i] - search_lead_ns;
        }
        return length;
    };
    auto backward = [](const std::vector<uint64_t> &e, uint64_t p) {
        for (size_t i = size_t(std::upper_bound(e.begin(), e.end(), p + search_lead_ns) - e.begin());
             i-- > 0;) {
            bool start = i == 0 || e[i] - e[i - 1] >= search_gap_ns;
            uint64_t stop = e[i] > search_lead_ns ? e[i] - search_lead_ns : 0;
            if (start && stop < p)
                return stop;
        }
        return uint64_t(0);
    };
    for (uint32_t seed = 1; seed <= 20; seed++) {
        std::mt19937_64 rng(seed);
        recorder_model::Cassette c;
        std::vector<uint64_t> v;
        uint64_t t = seed % 3 ? 1 + rng() % (2 * sec) : 1;
        for (int block = 0; block < 30; block++) {
            for (int k = int(1 + rng() % 300); k > 0; k--) {
                v.push_back(t);
                t += 250 * us + rng() % (250 * us);
            }
            /* the quiet stretch after the block's last change */
            const uint64_t quiet[] = {search_gap_ns - 1,
                                      search_gap_ns,
                                      search_gap_ns + 1,
                                      3 * sec,
                                      (uint64_t(1) << 32) * (1 + rng() % 3) + rng() % sec,
                                      400 * ms};
            t = v.back() + quiet[rng() % 6];
        }
        c.edges = v;
        c.length = t + 60 * sec;
        for (int k = 0; k < 3000; k++) {
            uint64_t p = rng() % c.length;
            const uint64_t near = v.empty() ? p : v[rng() % v.size()];
            if (k % 3 == 1)
                p = near;
            else if (k % 3 == 2 && near > search_lead_ns)
                p = near - search_lead_ns;
            if (k == 0)
                p = 0;
            ASSERT_EQ(c.search_forward(p), forward(v, p, c.length)) << "seed " << seed << " p " << p;
            ASSERT_EQ(c.search_backward(p), backward(v, p)) << "seed " << seed << " p " << p;
        }
    }
}

} // namespace
