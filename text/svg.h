/*
 * The SVG pictures of x1tap (run widths) and the doctor (gaps between
 * passes), written by one small writer: a white page, lines, boxes and
 * texts, numbers with one decimal. Every text is kept inside the page:
 * its width is estimated from its characters and a text that would run
 * over an edge is moved back in (a note placed at the right end of a plot
 * ends at the page's margin rather than beyond it). Texts are escaped for
 * XML.
 */
#ifndef MAGNO_TEXT_SVG_H
#define MAGNO_TEXT_SVG_H

#include <sstream>
#include <string>

class SvgWriter
{
  public:
    enum Anchor { START, MIDDLE, END };

    SvgWriter(double width, double height, double font_size);

    void line(double x1, double y1, double x2, double y2, const char *stroke = "black",
              const char *dash = nullptr);
    /* a box, with a tooltip when `title` is not empty */
    void rect(double x, double y, double w, double h, const char *fill, const std::string &title = "");
    /* text at (x, y) on its baseline; size 0 is the page's font size; a
     * text turned by `rotate` degrees is placed as given */
    void text(double x, double y, const std::string &t, Anchor anchor = START, double size = 0,
              const char *fill = nullptr, double rotate = 0);

    /* the width a text takes at a font size (0: the page's) */
    double text_width(const std::string &t, double size = 0) const;
    double width() const { return w_; }

    /* the picture, closed */
    std::string finish();

  private:
    double w_, h_, font_;
    std::ostringstream s_;
};

/* XML's five special characters as entities. */
std::string svg_escape(const std::string &t);

#endif
