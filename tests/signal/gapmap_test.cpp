/*
 * Pins down two contracts: the text form of a gap map, and the identity of the image the map
 * belongs to. A map goes out through gapmap_text and back through gapmap_parse, which returns
 * false with a message for malformed text. A parsed map is then compared with a rate, a sample
 * count and an ImageId by gapmap_fits and gapmap_check. The last test covers the identity itself,
 * computed in one call by image_id_of or in pieces by the begin, add and end digest calls, which
 * must agree.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gapmap.h"

TEST(GapMap, TextReadsBackAsWritten)
{
    GapMap m;
    m.rate = 44100;
    // The rows are in order and do not overlap, as the parser demands: 10 + 3 ends at 13, before
    // 500, and 500 + 2000 ends at 2500, before 9000.
    m.gaps = {{10, 3, GAP_BRIDGED}, {500, 2000, GAP_LOST}, {9000, 40, GAP_DISPUTED}};
    std::string text = gapmap_text(m);
    // The text is compared exactly, so a change in spacing, class words or the final newline fails
    // here. No image line appears because the map was not bound.
    EXPECT_EQ(text, "# rate 44100\n10 3 bridged\n500 2000 lost\n9000 40 disputed\n");
    GapMap back;
    std::string err;
    ASSERT_TRUE(gapmap_parse(text, back, err)) << err;
    EXPECT_EQ(back.rate, 44100u);
    ASSERT_EQ(back.gaps.size(), 3u);
    EXPECT_EQ(back.gaps[1].start, 500u);
    EXPECT_EQ(back.gaps[1].length, 2000u);
    EXPECT_EQ(back.gaps[2].cls, GAP_DISPUTED);
    EXPECT_TRUE(gapmap_has_damage(back));
}

TEST(GapMap, MalformedMapsAreRefused)
{
    // Each text breaks one rule. For example, a gap at 10 of length 5 runs to 15, so a next start
    // of 12 overlaps it. The start 18446744073709551615 is the largest 64-bit value, so adding a
    // length of 3 would wrap round to 2.
    struct Row {
        const char *text;
        const char *why;
    } rows[] = {
        {"", "no rate line"},
        {"10 3 lost\n", "gap before the rate line"},
        {"# rate 0\n", "rate zero"},
        {"# rate 8000\n10 x lost\n", "length not a number"},
        {"# rate 8000\n10 0 lost\n", "empty gap"},
        {"# rate 8000\n10 3 gone\n", "unknown class"},
        {"# rate 8000\n10 3 lost extra\n", "trailing word"},
        {"# rate 8000\n10 5 lost\n12 3 lost\n", "overlapping gaps"},
        {"# rate 8000\n20 5 lost\n10 3 lost\n", "gaps out of order"},
        {"# rate 8000\n-1 3 lost\n", "negative start"},
        {"# rate 8000\n18446744073709551615 3 lost\n", "stretch beyond 64 bits"},
        {"# rate 8000\n# rate 44100\n10 3 lost\n", "a second rate line"},
        {"# rate 8000\n10 3 lost\n# rate 8000\n", "a second rate line after the rows"},
        {"# rate 8000\n# image 80 0a0b0c0d\n# image 80 0a0b0c0d\n", "a second image line"},
        {"# rate 8000\n# image 80\n", "image line without its CRC"},
        {"# rate 8000\n# image 80 0a0b0c0d0\n", "CRC of more than 32 bits"},
        {"# rate 8000\n# image 80 xyz\n", "CRC not hex"},
        {"# rate 8000\n# image -80 0a0b0c0d\n", "negative sample count"},
        {"# rate 8000\n# image 80 0a0b0c0d more\n", "trailing word on the image line"},
    };
    for (const Row &r : rows) {
        GapMap m;
        std::string err;
        EXPECT_FALSE(gapmap_parse(r.text, m, err)) << r.why;
        // Only the presence of a message is required; its wording is left free.
        EXPECT_FALSE(err.empty()) << r.why;
    }
}

TEST(GapMap, BridgedOnlyIsNoDamage)
{
    GapMap m;
    std::string err;
    // Carriage returns and blank lines must be tolerated, so a map with CRLF line ends still
    // parses.
    ASSERT_TRUE(gapmap_parse("# rate 8000\r\n\r\n5 1 bridged\r\n", m, err)) << err;
    EXPECT_FALSE(gapmap_has_damage(m));
    EXPECT_EQ(gapmap_name("a.tap"), "a.tap.gaps");
}

TEST(GapMap, TheImageLineReadsBackAsWritten)
{
    GapMap m;
    m.rate = 8000;
    m.bound = true;
    m.image.samples = 3528000;
    m.image.crc = 0x00c0ffee;
    m.gaps = {{10, 3, GAP_LOST}};
    const std::string text = gapmap_text(m);
    // The CRC is written as eight hex digits with its leading zeros kept.
    EXPECT_EQ(text, "# rate 8000\n# image 3528000 00c0ffee\n10 3 lost\n");
    GapMap back;
    std::string err;
    ASSERT_TRUE(gapmap_parse(text, back, err)) << err;
    EXPECT_TRUE(back.bound);
    EXPECT_EQ(back.image.samples, 3528000u);
    EXPECT_EQ(back.image.crc, 0x00c0ffeeu);
    /* a map without the line (as written before it existed) is unbound */
    ASSERT_TRUE(gapmap_parse("# rate 8000\n# a note\n10 3 lost\n", back, err)) << err;
    // The earlier parse left this same object bound and holding one gap. Parsing must therefore
    // reset it: a stale flag would fail here, and appended rows would make the count below 2.
    EXPECT_FALSE(back.bound);
    ASSERT_EQ(back.gaps.size(), 1u);
}

/* A map checked against the image beside it: the rate, every row inside
 * the image, and for a bound map the image it names. */
TEST(GapMap, CheckedAgainstItsImage)
{
    const ImageId image = {800, 0x12345678};
    struct Row {
        const char *why;
        const char *text;
        // The two results differ only for an image of equal length with another CRC: gapmap_fits
        // is given just the sample count, so it cannot see that difference, while gapmap_check
        // can. The end is exclusive: 790 + 10 = 800 fits an image of 800 samples, 795 + 10 = 805
        // does not.
        bool fits, matches;
        const char *says;
    } rows[] = {
        {"its own image", "# rate 8000\n# image 800 12345678\n10 3 lost\n790 10 bridged\n", true, true, ""},
        {"unbound, rows inside", "# rate 8000\n790 10 lost\n", true, true, ""},
        {"unbound, nothing lost", "# rate 8000\n", true, true, ""},
        {"another image of the same length", "# rate 8000\n# image 800 12345679\n10 3 lost\n", true, false,
         "not the map of this image"},
        {"another image's length", "# rate 8000\n# image 808 12345678\n10 3 lost\n", false, false,
         "not the map of this image"},
        {"a row beyond the end", "# rate 8000\n# image 800 12345678\n795 10 lost\n", false, false,
         "beyond the image's end"},
        {"unbound, a row beyond the end", "# rate 8000\n10 3 lost\n800 1 lost\n", false, false,
         "beyond the image's end"},
        {"another rate", "# rate 44100\n# image 800 12345678\n", false, false, "made at 44100 Hz"},
    };
    for (const Row &r : rows) {
        GapMap m;
        std::string err;
        // Every row is well-formed text, so a refusal further down comes from the comparison and
        // not from parsing.
        ASSERT_TRUE(gapmap_parse(r.text, m, err)) << r.why << ": " << err;
        err.clear();
        EXPECT_EQ(gapmap_fits(m, 8000, image.samples, err), r.fits) << r.why;
        if (!r.fits) {
            EXPECT_NE(err.find(r.says), std::string::npos) << r.why << ": " << err;
        }
        // Cleared so that a message left by gapmap_fits cannot satisfy the check on gapmap_check.
        err.clear();
        EXPECT_EQ(gapmap_check(m, 8000, image, err), r.matches) << r.why;
        if (!r.matches) {
            EXPECT_NE(err.find(r.says), std::string::npos) << r.why << ": " << err;
        }
    }
}

/* The identity is the CRC-32 of zip of the counted samples' bytes: the
 * check value of the algorithm, the bits beyond the count, bytes the
 * payload lacks, and a payload streamed in pieces of any size. */
TEST(ImageId, CrcOfTheCountedSamples)
{
    const std::string nine = "123456789";
    const auto *p = reinterpret_cast<const uint8_t *>(nine.data());
    // Nine bytes hold 72 samples, one bit each.
    EXPECT_EQ(image_id_of(p, 9, 72).crc, 0xcbf43926u);
    EXPECT_EQ(image_id_of(p, 0, 0).crc, 0u);
    struct Row {
        const char *why;
        // Samples are taken from the high bit down. With 10 samples, only the top two bits of the
        // second byte count: 0x80 and 0xbf both begin 10, while 0xc0 begins 11.
        std::vector<uint8_t> a, b;
        uint64_t samples_a, samples_b;
        bool same;
    } rows[] = {
        {"bits beyond the count", {0xf0, 0x80}, {0xf0, 0xbf}, 10, 10, true},
        {"a counted bit of the last byte", {0xf0, 0x80}, {0xf0, 0xc0}, 10, 10, false},
        {"bytes beyond the count", {0xf0, 0x80, 0x55}, {0xf0, 0x80}, 16, 16, true},
        {"bytes the payload lacks are LOW", {0xf0}, {0xf0, 0x00, 0x00}, 24, 24, true},
        {"a HIGH sample where the payload lacks one", {0xf0}, {0xf0, 0x00, 0x01}, 24, 24, false},
        {"one LOW sample more", {0xf0, 0x00}, {0xf0, 0x00}, 15, 16, false},
    };
    for (const Row &r : rows) {
        ImageId x = image_id_of(r.a.data(), r.a.size(), r.samples_a);
        ImageId y = image_id_of(r.b.data(), r.b.size(), r.samples_b);
        // Both fields are compared because 15 and 16 LOW-ended samples can cover identical bytes
        // and differ only in the count.
        EXPECT_EQ(x.crc == y.crc && x.samples == y.samples, r.same) << r.why;
    }
    // The fixed seed makes the payload and the piece sizes repeat from run to run.
    std::mt19937 rng(5);
    std::vector<uint8_t> payload(100000);
    for (uint8_t &b : payload)
        b = uint8_t(rng());
    // Gives 799997 samples, so only five bits of the last byte count and the streamed path has to
    // mask it too.
    const uint64_t samples = payload.size() * 8 - 3;
    const ImageId whole = image_id_of(payload.data(), payload.size(), samples);
    for (int trial = 0; trial < 20; trial++) {
        ImageDigest d;
        image_digest_begin(d, samples);
        size_t at = 0;
        while (at < payload.size()) {
            // A piece may be empty, since the remainder can be 0; the digest must accept that, and
            // the loop simply draws again.
            size_t n = std::min<size_t>(payload.size() - at, rng() % 3000);
            image_digest_add(d, payload.data() + at, n);
            at += n;
        }
        const ImageId got = image_digest_end(d);
        EXPECT_EQ(got.crc, whole.crc) << "trial " << trial;
        EXPECT_EQ(got.samples, samples);
    }
}
