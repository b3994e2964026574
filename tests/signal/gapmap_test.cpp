/*
 * Checks the text form of a gap map in both directions: a map is written and parsed back,
 * malformed texts must be refused with a message, and CRLF ends and a blank line must be accepted.
 */
#include <gtest/gtest.h>

#include "gapmap.h"

TEST(GapMap, TextReadsBackAsWritten)
{
    GapMap m;
    m.rate = 44100;
    // In ascending order and apart (10 + 3 = 13, before 500), since the parser refuses gaps that
    // overlap or run backwards.
    m.gaps = {{10, 3, GAP_BRIDGED}, {500, 2000, GAP_LOST}, {9000, 40, GAP_DISPUTED}};
    std::string text = gapmap_text(m);
    EXPECT_EQ(text, "# rate 44100\n10 3 bridged\n500 2000 lost\n9000 40 disputed\n");
    GapMap back;
    std::string err;
    ASSERT_TRUE(gapmap_parse(text, back, err)) << err;
    EXPECT_EQ(back.rate, 44100u);
    // Fatal on a mismatch, because gaps[1] and gaps[2] are indexed next.
    ASSERT_EQ(back.gaps.size(), 3u);
    EXPECT_EQ(back.gaps[1].start, 500u);
    EXPECT_EQ(back.gaps[1].length, 2000u);
    EXPECT_EQ(back.gaps[2].cls, GAP_DISPUTED);
    EXPECT_TRUE(gapmap_has_damage(back));
}

TEST(GapMap, MalformedMapsAreRefused)
{
    // In the last row 2^64 - 1 plus 3 wraps to 2, so a plain end-of-gap sum would look small.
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
    };
    for (const Row &r : rows) {
        GapMap m;
        std::string err;
        EXPECT_FALSE(gapmap_parse(r.text, m, err)) << r.why;
        EXPECT_FALSE(err.empty()) << r.why;
    }
}

TEST(GapMap, BridgedOnlyIsNoDamage)
{
    GapMap m;
    std::string err;
    ASSERT_TRUE(gapmap_parse("# rate 8000\r\n\r\n5 1 bridged\r\n", m, err)) << err;
    // The map holds a gap here, so damage depends on the class, not on the list being empty.
    EXPECT_FALSE(gapmap_has_damage(m));
    EXPECT_EQ(gapmap_name("a.tap"), "a.tap.gaps");
}
