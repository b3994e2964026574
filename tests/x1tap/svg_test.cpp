/*
 * The one SVG writer of x1tap and the doctor: texts kept inside the page,
 * escaped for XML.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "svg.h"

namespace
{

/* The x of the one <text> in a picture. */
double text_x(const std::string &svg)
{
    size_t at = svg.find("<text x=\"");
    EXPECT_NE(at, std::string::npos);
    return std::atof(svg.c_str() + at + 9);
}

TEST(SvgWriter, EveryTextStaysInsideThePage)
{
    const double W = 300;
    const std::string note = "1 longer run beyond the break"; /* 29 characters at 12 px: about 216 px */
    const struct {
        const char *why;
        double x;
        SvgWriter::Anchor anchor;
        double lo, hi; /* where x must end up */
    } cases[] = {
        {"a note centred near the right edge is moved left", 280, SvgWriter::MIDDLE, 180, 190},
        {"a note that starts near the right edge ends at the margin", 250, SvgWriter::START, 75, 85},
        {"a note ending near the left edge is moved right", 30, SvgWriter::END, 215, 225},
        {"a note that fits stays where it is", 150, SvgWriter::MIDDLE, 150, 150},
    };
    for (const auto &c : cases) {
        SvgWriter s(W, 100, 12);
        s.text(c.x, 50, note, c.anchor);
        double x = text_x(s.finish());
        EXPECT_GE(x, c.lo) << c.why;
        EXPECT_LE(x, c.hi) << c.why;
    }
}

TEST(SvgWriter, TextsAndTitlesAreEscaped)
{
    SvgWriter s(100, 100, 12);
    s.text(10, 10, "a<b & \"c\"");
    s.rect(0, 0, 1, 1, "red", "x>y");
    std::string svg = s.finish();
    EXPECT_NE(svg.find(">a&lt;b &amp; &quot;c&quot;</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>x&gt;y</title>"), std::string::npos) << svg;
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

} // namespace
