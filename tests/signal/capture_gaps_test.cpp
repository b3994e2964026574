// The entries R and V call with -g: what they make, and that a full memory
// at any allocation inside them comes back as their status instead of an
// exception. This program replaces the global operator new with one that
// can be told to fail from the k-th allocation on; each entry is run with
// k = 0, 1, 2 ... until it completes without meeting the failure.
/* the replacement operator delete below frees what the replacement
 * operator new took from malloc: the compiler, seeing both inlined, cannot
 * tell they are a pair */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "capture_gaps.h"
#include "image_bytes.h"
#include "tapsignal.h"
#include "temp_dir.h"

namespace
{
long fail_from = -1; /* allocations let through before all fail; -1: none fail */
long allocations = 0;
} // namespace

void *operator new(size_t n)
{
    if (fail_from >= 0 && allocations++ >= fail_from)
        throw std::bad_alloc();
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    if (fail_from >= 0 && allocations++ >= fail_from)
        return nullptr;
    return std::malloc(n ? n : 1);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

namespace
{

/* Runs `step` with the k-th and every later allocation failing, for
 * k = 0, 1, ... and hands `check` whether the failure was met; stops at
 * the first k the step did not reach. */
template <class Step, class Check> void at_every_allocation(Step step, Check check)
{
    for (long k = 0;; k++) {
        allocations = 0;
        fail_from = k;
        auto result = step();
        const bool met = allocations > k;
        fail_from = -1;
        check(result, met, k);
        if (!met) {
            EXPECT_GT(k, 0) << "the step allocated nothing: the failure was never met";
            return;
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

/* A recorded tape at 8000 Hz: blank lead, a tone, data cycles of two
 * widths, blank tape behind. */
Signal clean_tape(unsigned seed)
{
    Signal s;
    s.rate = 8000;
    uint64_t x = 2400;
    for (int c = 0; c < 200; c++) {
        s.edges.push_back(x);
        s.edges.push_back(x + 4);
        x += 8;
    }
    std::mt19937 rng(seed);
    for (int b = 0; b < 1500; b++) {
        uint64_t half = rng() & 1 ? 4 : 2;
        s.edges.push_back(x);
        s.edges.push_back(x + half);
        x += 2 * half;
    }
    s.samples = x + 8000;
    return s;
}

/* The tape with level changes first..last-1 missed (an even number, so the
 * level behind is right): its lost stretch runs to the change `last`. */
Signal with_lost(const Signal &clean, size_t first, size_t last, Gap &gap)
{
    Signal s = clean;
    s.edges.erase(s.edges.begin() + long(first), s.edges.begin() + long(last));
    gap = Gap{clean.edges[first], clean.edges[last] - clean.edges[first], GAP_LOST};
    return s;
}

std::string file_text(FILE *f)
{
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += char(c);
    return text;
}

TEST(CaptureMap, WrittenAsTheGapMapOfTheCapture)
{
    struct Case {
        const char *why;
        uint32_t rate;
        std::vector<Gap> gaps;
    };
    const Case cases[] = {
        {"one bridged gap", 44100, {{3000, 5, GAP_BRIDGED}}},
        {"bridged and lost, ascending",
         8000,
         {{10, 2, GAP_BRIDGED}, {400, 90, GAP_LOST}, {9000, 1, GAP_BRIDGED}}},
        {"a merge's disputed stretch", 200000, {{7, 3, GAP_DISPUTED}}},
        {"no gaps: the rate line alone", 8000, {}},
    };
    /* the image the map is written for: its bytes name it */
    const std::vector<uint8_t> bits = {0x00, 0xff, 0x0f, 0xf0, 0x55};
    for (const Case &c : cases) {
        GapMap want;
        want.rate = c.rate;
        want.bound = true;
        want.image = image_id_of(bits.data(), bits.size(), bits.size() * 8);
        for (const Gap &g : c.gaps)
            want.gaps.push_back(Gap{g.start, g.length, g.cls});
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(capture_map_write(f, c.rate, c.gaps.data(), c.gaps.size(), bits.data(), bits.size()),
                  CAPTURE_MAP_WRITTEN)
            << c.why;
        const std::string text = file_text(f);
        EXPECT_EQ(text, gapmap_text(want)) << c.why;
        /* the line that binds it: 40 samples and the bytes' CRC-32 */
        EXPECT_NE(text.find("\n# image 40 "), std::string::npos) << c.why << text;
        std::fclose(f);
    }
}

TEST(CaptureMap, AFullMemoryWritesNothing)
{
    const std::vector<Gap> gaps = {{10, 2, GAP_BRIDGED}, {400, 90, GAP_LOST}};
    at_every_allocation(
        [&] {
            FILE *f = std::tmpfile();
            const uint8_t bits[2] = {0x0f, 0xf0};
            CaptureMapStatus st = capture_map_write(f, 8000, gaps.data(), gaps.size(), bits, sizeof bits);
            long at = std::ftell(f);
            std::fclose(f);
            return std::make_pair(st, at);
        },
        [](std::pair<CaptureMapStatus, long> r, bool met, long k) {
            if (met) {
                EXPECT_EQ(r.first, CAPTURE_MAP_NO_MEMORY) << "allocation " << k;
                EXPECT_EQ(r.second, 0) << "allocation " << k;
            } else {
                EXPECT_EQ(r.first, CAPTURE_MAP_WRITTEN);
            }
        });
}

TEST(CaptureMap, AStreamThatRefusesTheTextIsAWriteError)
{
    FILE *f = std::fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    const Gap g = {1, 1, GAP_LOST};
    const uint8_t bits = 0x80;
    EXPECT_EQ(capture_map_write(f, 8000, &g, 1, &bits, 1), CAPTURE_MAP_WRITE_ERROR);
    std::fclose(f);
}

/* V -g: the lost stretches of the table are left out as the options
 * overload leaves out the stretches given to it; bridged ones are
 * compared. */
TEST(CaptureCompare, LostStretchesOfTheTableLeftOut)
{
    testkit::TempDir d;
    const Signal clean = clean_tape(1);
    const std::string image = d.file("clean.tap");
    testkit::write_file(image, testkit::x1emu_bytes(8000, signal_to_bits(clean)));
    Gap lost;
    const Signal held = with_lost(clean, 801, 821, lost);
    const std::vector<uint8_t> bits = signal_to_bits(held);
    struct Case {
        const char *why;
        std::vector<Gap> gaps;
        bool match;
        uint64_t skipped;
    };
    const Case cases[] = {
        {"the lost stretch left out: a match", {{100, 3, GAP_BRIDGED}, lost}, true, 1},
        {"the same stretch as bridged is compared: missing pulses",
         {{lost.start, lost.length, GAP_BRIDGED}},
         false,
         0},
        {"no table: compared whole", {}, false, 0},
    };
    for (const Case &c : cases) {
        TapeComparison r;
        ASSERT_EQ(compare_image_with_bits(image.c_str(), bits.data(), bits.size(), held.samples, 8000,
                                          c.gaps.data(), c.gaps.size(), r),
                  TAPE_COMPARE_DONE)
            << c.why;
        EXPECT_EQ(r.match, c.match) << c.why;
        EXPECT_EQ(r.skipped_stretches, c.skipped) << c.why;
    }
    /* and under a full memory, the status */
    const std::vector<Gap> gaps = {lost};
    at_every_allocation(
        [&] {
            TapeComparison r;
            TapeCompareStatus st = compare_image_with_bits(image.c_str(), bits.data(), bits.size(),
                                                           held.samples, 8000, gaps.data(), gaps.size(), r);
            return std::make_pair(st, r.match);
        },
        [](std::pair<TapeCompareStatus, bool> r, bool met, long k) {
            if (met) {
                EXPECT_EQ(r.first, TAPE_COMPARE_NO_MEMORY) << "allocation " << k;
            } else {
                EXPECT_EQ(r.first, TAPE_COMPARE_DONE);
                EXPECT_TRUE(r.second);
            }
        });
}

struct Passes {
    CapturePasses *p = capture_passes_new();
    ~Passes() { capture_passes_free(p); }
};

size_t gap_count(const CapturePasses *p)
{
    size_t n = 99;
    capture_passes_gaps(p, &n);
    return n;
}

/* R -gN: passes kept and merged. */
TEST(CapturePasses, LaterPassesFillWhatTheFirstLost)
{
    const Signal clean = clean_tape(2);
    const Signal other = clean_tape(3);
    Gap lost;
    const std::vector<uint8_t> first = signal_to_bits(with_lost(clean, 1001, 1011, lost));
    const std::vector<uint8_t> whole = signal_to_bits(clean);
    const std::vector<uint8_t> foreign = signal_to_bits(other);
    const Gap bridged = {500, 1, GAP_BRIDGED};
    const Gap first_gaps[] = {bridged, lost};

    Passes ps;
    ASSERT_NE(ps.p, nullptr);
    ASSERT_EQ(capture_passes_add(ps.p, first.data(), first.size(), 8000, first_gaps, 2), 0);
    /* the first pass alone is the result, as it was captured */
    EXPECT_EQ(capture_passes_left(ps.p), 1u);
    EXPECT_EQ(gap_count(ps.p), 2u);
    size_t bytes = 0;
    const uint8_t *bits = capture_passes_bits(ps.p, &bytes);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + bytes), first);

    /* another tape: dropped, the result as it was */
    ASSERT_EQ(capture_passes_add(ps.p, foreign.data(), foreign.size(), 8000, nullptr, 0), 0);
    EXPECT_EQ(capture_passes_merge(ps.p), MERGE_TROUBLE);
    EXPECT_EQ(capture_passes_left(ps.p), 1u);
    bits = capture_passes_bits(ps.p, &bytes);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + bytes), first);

    /* a clean pass of the same tape fills the lost stretch (the dropped
     * pass takes no part) */
    ASSERT_EQ(capture_passes_add(ps.p, whole.data(), whole.size(), 8000, nullptr, 0), 0);
    EXPECT_EQ(capture_passes_merge(ps.p), MERGE_CLEAN);
    EXPECT_EQ(capture_passes_left(ps.p), 0u);
    size_t n = 0;
    const Gap *g = capture_passes_gaps(ps.p, &n);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(g[i].cls, GAP_BRIDGED) << i;
    bits = capture_passes_bits(ps.p, &bytes);
    ASSERT_NE(bits, nullptr);
    const Signal got = signal_from_bits(bits, bytes, uint64_t(bytes) * 8, 8000);
    EXPECT_TRUE(compare_through_tape(clean, got).match);
}

TEST(CapturePasses, AFullMemoryIsTheStatusAndLeavesTheResultAsItWas)
{
    const Signal clean = clean_tape(4);
    Gap lost;
    const std::vector<uint8_t> first = signal_to_bits(with_lost(clean, 601, 611, lost));
    const std::vector<uint8_t> whole = signal_to_bits(clean);
    /* a bridged gap stays in the merged map: its table is made too */
    const Gap gaps[] = {{300, 1, GAP_BRIDGED}, lost};

    /* a new set */
    at_every_allocation([] { return capture_passes_new(); },
                        [](CapturePasses *p, bool met, long k) {
                            if (met)
                                EXPECT_EQ(p, nullptr) << "allocation " << k;
                            else
                                EXPECT_NE(p, nullptr);
                            capture_passes_free(p);
                        });

    /* the first pass */
    Passes ps;
    ASSERT_NE(ps.p, nullptr);
    at_every_allocation([&] { return capture_passes_add(ps.p, first.data(), first.size(), 8000, gaps, 2); },
                        [&](int r, bool met, long k) {
                            if (met) {
                                EXPECT_EQ(r, -1) << "allocation " << k;
                                EXPECT_EQ(gap_count(ps.p), 0u) << "allocation " << k;
                            } else {
                                EXPECT_EQ(r, 0);
                            }
                        });
    ASSERT_EQ(capture_passes_left(ps.p), 1u);

    /* the first pass as bits */
    at_every_allocation(
        [&] {
            size_t bytes = 0;
            return capture_passes_bits(ps.p, &bytes) != nullptr;
        },
        [](bool got, bool met, long k) { EXPECT_EQ(got, !met) << "allocation " << k; });

    /* a second pass merged: a failed merge leaves its pass in the set,
     * so each attempt runs on a set of its own */
    for (long k = 0;; k++) {
        Passes q;
        ASSERT_EQ(capture_passes_add(q.p, first.data(), first.size(), 8000, gaps, 2), 0);
        ASSERT_EQ(capture_passes_add(q.p, whole.data(), whole.size(), 8000, nullptr, 0), 0);
        allocations = 0;
        fail_from = k;
        MergeStatus st = capture_passes_merge(q.p);
        const bool met = allocations > k;
        fail_from = -1;
        if (!met) {
            EXPECT_GT(k, 0) << "the merge allocated nothing: the failure was never met";
            EXPECT_EQ(st, MERGE_CLEAN);
            EXPECT_EQ(capture_passes_left(q.p), 0u);
            EXPECT_EQ(gap_count(q.p), 1u);
            break;
        }
        ASSERT_EQ(st, MERGE_NO_MEMORY) << "allocation " << k;
        EXPECT_EQ(capture_passes_left(q.p), 1u) << "allocation " << k;
        EXPECT_EQ(gap_count(q.p), 2u) << "allocation " << k;
    }
}

} // namespace
