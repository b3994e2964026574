#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <unistd.h>

#include "image_bytes.h"
#include "stream.h"
#include "tapfile.h"
#include "temp_dir.h"
#include "timeline.h"

namespace
{

/* The sizes set for one case. */
struct Sizes {
    size_t block = signal_stream_block, window = timeline_window;
    Sizes(size_t b, size_t w)
    {
        signal_stream_block = b;
        timeline_window = w;
    }
    ~Sizes()
    {
        signal_stream_block = block;
        timeline_window = window;
    }
};

Bytes random_bits(size_t bytes, unsigned seed, unsigned sparse)
{
    std::mt19937 rng(seed);
    Bytes b(bytes);
    uint8_t v = 0;
    for (uint8_t &x : b) {
        /* dense random data, or long runs of one level */
        if (sparse == 0 || rng() % sparse == 0)
            v = uint8_t(rng());
        x = v;
    }
    return b;
}

} // namespace

/* An image read again a window at a time holds what the image holds,
 * wherever and in whatever order its changes are asked for: far behind
 * the window, just ahead of it, at its ends, and by the searches. */
TEST(TimeLine, AnImageReadAgainIsTheImageWhereverItIsLookedAt)
{
    struct Case {
        const char *what;
        bool ttune;
        uint32_t datasize; /* T-TUNE: samples counted (beyond the payload LOW) */
        size_t bytes, block, window;
        unsigned sparse;
    } cases[] = {
        {"dense, many windows", false, 0, 40000, 256, 1000, 0},
        {"dense, a window smaller than a block", false, 0, 20000, 4096, 100, 0},
        {"long runs, a block with no change", false, 0, 30000, 64, 500, 400},
        {"T-TUNE ending HIGH beyond its payload", true, 20000 * 8 + 1000, 20000, 128, 700, 3},
        {"T-TUNE counting fewer samples than its payload", true, 15000 * 8 + 5, 20000, 128, 700, 0},
        {"one block, all held", false, 0, 3000, 1 << 16, 1 << 19, 0},
    };
    testkit::TempDir dir;
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes payload = random_bits(c.bytes, seed++, c.sparse);
        if (c.ttune)
            payload.back() = 0xff; /* the last level HIGH */
        const std::string path = dir.file(std::to_string(seed) + ".tap");
        testkit::write_file(path, c.ttune ? testkit::ttune_bytes(200000, c.datasize, payload)
                                          : testkit::x1emu_bytes(200000, payload));
        TapImage whole;
        std::string err;
        ASSERT_TRUE(tap_load(path, whole, err)) << err;
        const Signal &s = whole.sig;
        ASSERT_GT(s.edges.size(), 16u);

        Sizes sizes(c.block, c.window);
        ImageChanges src;
        TapImage img;
        ASSERT_TRUE(src.open(path, img, err)) << err;
        TimeLine line(img.sig.rate, img.sig.samples);
        ASSERT_TRUE(line.open_image(src));
        ImageId id;
        ASSERT_TRUE(src.identity(id));
        EXPECT_EQ(id.samples, whole.id.samples);
        EXPECT_EQ(id.crc, whole.id.crc);
        ASSERT_EQ(line.count(), s.edges.size());
        EXPECT_EQ(line.first_high(), s.first_high);
        EXPECT_EQ(line.samples(), s.samples);

        const size_t n = s.edges.size();
        std::vector<size_t> order;
        for (size_t k = 0; k < n; k += 7)
            order.push_back(k); /* forward */
        for (size_t k = n; k-- > 0;)
            if (k % 5 == 0)
                order.push_back(k); /* backward */
        std::mt19937 rng(seed);
        for (int q = 0; q < 2000; q++) {
            const size_t k = rng() % n;
            order.push_back(k); /* anywhere, with the ends and a trial's way there and back */
            order.push_back(n - 1);
            order.push_back(0);
            order.push_back(std::min(n - 1, k + 300));
            order.push_back(k);
        }
        size_t wrong = 0;
        for (size_t k : order)
            wrong += line.sample(k) != s.edges[k] || line.time(k) != double(s.edges[k]) * line.period;
        EXPECT_EQ(wrong, 0u);

        wrong = 0;
        for (int q = 0; q < 3000; q++) {
            const uint64_t v = rng() % (s.samples + 2);
            const size_t want = size_t(std::lower_bound(s.edges.begin(), s.edges.end(), v) - s.edges.begin());
            wrong += line.first_at_sample(v) != want;
            const double x = double(rng() % (s.samples * 4)) / 4.0 * line.period;
            const double p = line.period;
            const size_t below = size_t(std::partition_point(s.edges.begin(), s.edges.end(),
                                                             [&](uint64_t e) { return double(e) * p < x; }) -
                                        s.edges.begin());
            const size_t at_or_below =
                size_t(std::partition_point(s.edges.begin(), s.edges.end(),
                                            [&](uint64_t e) { return double(e) * p <= x; }) -
                       s.edges.begin());
            wrong += line.partition([x](double t) { return t < x; }) != below;
            wrong += line.partition([x](double t) { return t <= x; }) != at_or_below;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_FALSE(line.broken());
    }
}

/* An image that can no longer be read where a change is asked for (cut
 * short after it was read through) says so. */
TEST(TimeLine, AnImageThatCannotBeReadAgainSaysSo)
{
    testkit::TempDir dir;
    const std::string path = dir.file("cut.tap");
    testkit::write_file(path, testkit::x1emu_bytes(200000, random_bits(20000, 9, 0)));
    Sizes sizes(256, 1000);
    ImageChanges src;
    TapImage img;
    std::string err;
    ASSERT_TRUE(src.open(path, img, err)) << err;
    TimeLine line(img.sig.rate, img.sig.samples);
    ASSERT_TRUE(line.open_image(src));
    ASSERT_GT(line.count(), 5000u);
    ASSERT_EQ(truncate(path.c_str(), 4), 0);
    line.sample(line.count() / 2);
    EXPECT_TRUE(line.broken());
    EXPECT_TRUE(src.failed(err));
}
