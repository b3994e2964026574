/*
 * Builds an SVG page in one string stream: the constructor opens the page, each drawing call
 * appends an element, and finish() closes it and returns the text. Later elements cover earlier
 * ones. Nothing may be drawn after finish(), and a second call would add a second closing tag.
 * Titles and texts are escaped, while colours and dash patterns are written as given.
 */
#include "svg.h"

#include <algorithm>

namespace
{

/* Space kept free at the page's left and right edges. */
const double margin = 4;

} // namespace

SvgWriter::SvgWriter(double width, double height, double font_size) : w_(width), h_(height), font_(font_size)
{
    // These settings stay with the stream, so they hold for the numbers of later calls too.
    s_.setf(std::ios::fixed);
    s_.precision(1);
    s_ << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w_ << "\" height=\"" << h_
       << "\" viewBox=\"0 0 " << w_ << " " << h_ << "\" font-family=\"sans-serif\" font-size=\"" << font_
       << "\">\n";
    s_ << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
}

void SvgWriter::line(double x1, double y1, double x2, double y2, const char *stroke, const char *dash)
{
    s_ << "<line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2 << "\" y2=\"" << y2 << "\" stroke=\""
       << stroke << "\"";
    if (dash)
        s_ << " stroke-dasharray=\"" << dash << "\"";
    s_ << "/>\n";
}

void SvgWriter::rect(double x, double y, double w, double h, const char *fill, const std::string &title)
{
    s_ << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h << "\" fill=\""
       << fill << "\"";
    if (title.empty())
        s_ << "/>\n";
    else
        s_ << "><title>" << svg_escape(title) << "</title></rect>\n";
}

double SvgWriter::text_width(const std::string &t, double size) const
{
    /* characters, not bytes (UTF-8 continuation bytes do not count);
     * 0.62 em a character is the width of digits and most letters in the
     * common sans-serif faces, with a little to spare */
    size_t chars = 0;
    for (unsigned char c : t)
        chars += (c & 0xC0) != 0x80;
    return double(chars) * 0.62 * (size > 0 ? size : font_);
}

void SvgWriter::text(double x, double y, const std::string &t, Anchor anchor, double size, const char *fill,
                     double rotate)
{
    if (rotate == 0) {
        const double tw = text_width(t, size);
        // Where the text begins, whatever its anchor. On a page 300 wide, 29 characters at size 12
        // take 215.76; centred at 280 they begin at 172.12 and end at 387.88, so x moves by -91.88
        // to 188.12.
        double left = anchor == START ? x : anchor == MIDDLE ? x - tw / 2 : x - tw;
        double shift = 0;
        if (left + tw > w_ - margin)
            shift = w_ - margin - (left + tw);
        // Checked last, so the left edge wins: a text wider than the page starts at the margin and
        // runs over on the right.
        if (left + shift < margin)
            shift = margin - left;
        x += shift;
    }
    s_ << "<text x=\"" << x << "\" y=\"" << y << "\"";
    if (anchor != START)
        s_ << " text-anchor=\"" << (anchor == MIDDLE ? "middle" : "end") << "\"";
    if (size > 0)
        s_ << " font-size=\"" << size << "\"";
    if (fill)
        s_ << " fill=\"" << fill << "\"";
    if (rotate != 0)
        s_ << " transform=\"rotate(" << rotate << " " << x << " " << y << ")\"";
    s_ << ">" << svg_escape(t) << "</text>\n";
}

std::string SvgWriter::finish()
{
    s_ << "</svg>\n";
    return s_.str();
}

std::string svg_escape(const std::string &t)
{
    std::string r;
    // Each character is looked at once, so the & of an entity just added is not escaped again.
    for (char c : t) {
        switch (c) {
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '&':
            r += "&amp;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += c;
        }
    }
    return r;
}
