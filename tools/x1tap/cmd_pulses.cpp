/*
 * pulses: the histogram of HIGH and LOW run widths, as a table and, with
 * --svg, as a bar chart.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "cli.h"
#include "pulses.h"
#include "tapfile.h"

namespace
{

double width_us(uint64_t samples, uint32_t rate)
{
    return double(samples) * 1e6 / double(rate);
}

/* 1, 2 or 5 times a power of ten, so that about `n` ticks cover `span` */
double tick_step(double span, int n)
{
    double raw = span / n, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw)
            return m * p;
    return 10 * p;
}

std::string tick_label(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string svg_plot(const std::map<uint64_t, RunCounts> &h, uint32_t rate, const std::string &title)
{
    /* the widths that hold 99.5% of the runs; the long gaps beyond them
     * would squash the pulses into one column */
    uint64_t total = 0;
    for (const auto &kv : h)
        total += kv.second.high + kv.second.low;
    uint64_t seen = 0, shown_max = 1, hidden = 0;
    for (const auto &kv : h) {
        if (seen < total - total / 200) {
            shown_max = kv.first;
        } else {
            hidden += kv.second.high + kv.second.low;
        }
        seen += kv.second.high + kv.second.low;
    }
    uint64_t ymax = 1;
    for (const auto &kv : h)
        if (kv.first <= shown_max)
            ymax = std::max({ymax, kv.second.high, kv.second.low});

    /* the count axis ends on a tick above the tallest bar */
    const double ys = std::max(1.0, tick_step(double(ymax), 8));
    ymax = uint64_t(std::ceil(double(ymax) / ys + 0.05) * ys);

    const double W = 900, H = 480, left = 80, right = 20, top = 60, bottom = 70;
    const double pw = W - left - right, ph = H - top - bottom;
    const double xmax_us = width_us(shown_max + 1, rate);
    auto X = [&](double us) { return left + pw * us / xmax_us; };
    auto Y = [&](double count) { return top + ph * (1 - count / double(ymax)); };
    double bar = std::max(1.0, pw / double(shown_max + 1) / 2.2);

    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(1);
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
      << "\" viewBox=\"0 0 " << W << " " << H << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s << "<text x=\"" << W / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">Run widths of "
      << title << " (" << rate << " Hz)</text>\n";
    /* axes, ticks, labels */
    s << "<line x1=\"" << left << "\" y1=\"" << top + ph << "\" x2=\"" << left + pw << "\" y2=\"" << top + ph
      << "\" stroke=\"black\"/>\n";
    s << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\"" << top + ph
      << "\" stroke=\"black\"/>\n";
    double xs = tick_step(xmax_us, 10);
    for (double us = 0; us <= xmax_us + 1e-9; us += xs)
        s << "<line x1=\"" << X(us) << "\" y1=\"" << top + ph << "\" x2=\"" << X(us) << "\" y2=\""
          << top + ph + 5 << "\" stroke=\"black\"/><text x=\"" << X(us) << "\" y=\"" << top + ph + 18
          << "\" text-anchor=\"middle\">" << tick_label(us) << "</text>\n";
    for (double c = 0; c <= double(ymax) + 1e-9; c += ys)
        s << "<line x1=\"" << left - 5 << "\" y1=\"" << Y(c) << "\" x2=\"" << left << "\" y2=\"" << Y(c)
          << "\" stroke=\"black\"/><text x=\"" << left - 8 << "\" y=\"" << Y(c) + 4
          << "\" text-anchor=\"end\">" << uint64_t(c) << "</text>\n";
    s << "<text x=\"" << left + pw / 2 << "\" y=\"" << H - 30
      << "\" text-anchor=\"middle\">run width (µs)</text>\n";
    s << "<text x=\"20\" y=\"" << top + ph / 2 << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 "
      << top + ph / 2 << ")\">runs</text>\n";
    /* bars: HIGH left of the width, LOW right of it */
    for (const auto &kv : h) {
        if (kv.first > shown_max)
            break;
        double x = X(width_us(kv.first, rate));
        if (kv.second.high)
            s << "<rect x=\"" << x - bar << "\" y=\"" << Y(double(kv.second.high)) << "\" width=\"" << bar
              << "\" height=\"" << top + ph - Y(double(kv.second.high)) << "\" fill=\"#d9480f\"><title>HIGH "
              << width_us(kv.first, rate) << " µs: " << kv.second.high << "</title></rect>\n";
        if (kv.second.low)
            s << "<rect x=\"" << x << "\" y=\"" << Y(double(kv.second.low)) << "\" width=\"" << bar
              << "\" height=\"" << top + ph - Y(double(kv.second.low)) << "\" fill=\"#1c7ed6\"><title>LOW "
              << width_us(kv.first, rate) << " µs: " << kv.second.low << "</title></rect>\n";
    }
    /* legend, above the plot */
    s << "<rect x=\"" << left + pw - 220 << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"#d9480f\"/>"
      << "<text x=\"" << left + pw - 204 << "\" y=\"47\">HIGH runs</text>\n";
    s << "<rect x=\"" << left + pw - 110 << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"#1c7ed6\"/>"
      << "<text x=\"" << left + pw - 94 << "\" y=\"47\">LOW runs</text>\n";
    if (hidden)
        s << "<text x=\"" << left + pw << "\" y=\"" << H - 10 << "\" text-anchor=\"end\">" << hidden
          << " longer runs not shown</text>\n";
    s << "</svg>\n";
    return s.str();
}

std::string xml_escape(const std::string &t)
{
    std::string r;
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
        default:
            r += c;
        }
    }
    return r;
}

} // namespace

int cmd_pulses(const Args &a, Io &io)
{
    const std::string &in = a.files[0];
    std::string err;
    bool svg = a.has("--svg");
    std::string svg_path = svg ? a.values.at("--svg") : std::string();
    TapImage img;
    if (!tap_load(in, img, err))
        return fail(io, in, err);
    if (svg && !out_check(svg_path, a.flag("--force"), err))
        return fail(io, svg_path, err);
    auto h = pulse_histogram(img.sig);

    char line[96];
    std::snprintf(line, sizeof line, "%12s %10s %10s\n", "width (us)", "HIGH", "LOW");
    io.out << line;
    for (const auto &kv : h) {
        std::snprintf(line, sizeof line, "%12.1f %10llu %10llu\n", width_us(kv.first, img.sig.rate),
                      (unsigned long long)kv.second.high, (unsigned long long)kv.second.low);
        io.out << line;
    }
    if (svg) {
        OutFile f = tap_out(a.flag("--force"), true);
        if (!out_prepare(f, svg_path, err) || !out_begin(f, err))
            return fail(io, svg_path, err);
        std::ofstream o(out_path(f), std::ios::binary);
        o << svg_plot(h, img.sig.rate, xml_escape(in));
        o.close();
        bool ok = bool(o);
        if (!ok)
            err = "cannot write";
        if (!out_commit(f, ok, err) || !ok)
            return fail(io, svg_path, err);
    }
    return X1TAP_OK;
}
