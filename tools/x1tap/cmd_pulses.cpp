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
#include "printable.h"
#include "svg.h"
#include "pulses.h"
#include "stream.h"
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

/* a width after the axis break: µs, or ms and s for the long gaps */
std::string width_label(double us)
{
    char buf[32];
    if (us < 10000)
        std::snprintf(buf, sizeof buf, "%g", us);
    else if (us < 1e6)
        std::snprintf(buf, sizeof buf, "%.0f ms", us / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.2f s", us / 1e6);
    return buf;
}

/* The axis of run widths. The bulk of the runs (the widths that hold
 * 99.5% of them, and every populated width up to twice the widest of
 * those) is drawn to scale; widths far beyond it (the long gaps between
 * blocks) follow a break in the axis, one slot each, labelled with their
 * width, so that every width the table lists has its bars. */
struct WidthAxis {
    uint64_t linear_max = 1;    /* widest run on the scaled part, in samples */
    std::vector<uint64_t> tail; /* the widths after the break, ascending */
    uint64_t tail_runs = 0;
};

WidthAxis width_axis(const std::map<uint64_t, RunCounts> &h)
{
    WidthAxis a;
    uint64_t total = 0;
    for (const auto &kv : h)
        total += kv.second.high + kv.second.low;
    uint64_t seen = 0;
    for (const auto &kv : h) {
        if (seen < total - total / 200)
            a.linear_max = kv.first;
        seen += kv.second.high + kv.second.low;
    }
    for (const auto &kv : h) {
        if (kv.first <= a.linear_max)
            continue;
        if (a.tail.empty() && kv.first <= 2 * a.linear_max) {
            a.linear_max = kv.first;
        } else {
            a.tail.push_back(kv.first);
            a.tail_runs += kv.second.high + kv.second.low;
        }
    }
    return a;
}

std::string fixed1(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string svg_plot(const std::map<uint64_t, RunCounts> &h, uint32_t rate, const std::string &title)
{
    const WidthAxis axis = width_axis(h);
    uint64_t ymax = 1;
    for (const auto &kv : h)
        ymax = std::max({ymax, kv.second.high, kv.second.low});

    /* the count axis ends on a tick above the tallest bar */
    const double ys = std::max(1.0, tick_step(double(ymax), 8));
    ymax = uint64_t(std::ceil(double(ymax) / ys + 0.05) * ys);

    const double W = 900, H = 480, left = 80, right = 20, top = 60, bottom = 70;
    const double ph = H - top - bottom;
    /* after a break, up to a fifth of the plot, a slot of at most 40 px
     * per width */
    const double slot =
        axis.tail.empty() ? 0 : std::min(40.0, (W - left - right) / 5 / double(axis.tail.size()));
    const double gap = axis.tail.empty() ? 0 : 16;
    const double pw = W - left - right - gap - slot * double(axis.tail.size());
    const double xmax_us = width_us(axis.linear_max + 1, rate);
    auto X = [&](double us) { return left + pw * us / xmax_us; };
    auto Y = [&](double count) { return top + ph * (1 - count / double(ymax)); };

    SvgWriter s(W, H, 12);
    s.text(W / 2, 24, "Run widths of " + title + " (" + std::to_string(rate) + " Hz)", SvgWriter::MIDDLE, 15);
    /* axes, ticks, labels */
    s.line(left, top + ph, left + pw, top + ph);
    s.line(left, top, left, top + ph);
    double xs = tick_step(xmax_us, 10);
    for (double us = 0; us <= xmax_us + 1e-9; us += xs) {
        s.line(X(us), top + ph, X(us), top + ph + 5);
        s.text(X(us), top + ph + 18, tick_label(us), SvgWriter::MIDDLE);
    }
    for (double c = 0; c <= double(ymax) + 1e-9; c += ys) {
        s.line(left - 5, Y(c), left, Y(c));
        s.text(left - 8, Y(c) + 4, std::to_string(uint64_t(c)), SvgWriter::END);
    }
    s.text(left + pw / 2, H - 30, "run width (µs)", SvgWriter::MIDDLE);
    s.text(20, top + ph / 2, "runs", SvgWriter::MIDDLE, 0, nullptr, -90);

    /* a bin's HIGH and LOW bars side by side inside it: HIGH in its left
     * half, LOW in its right half; a bar of any count is at least a line
     * high, so that no populated width looks empty */
    auto bars = [&](double x0, double x1, uint64_t width, const RunCounts &c) {
        double half = (x1 - x0) / 2, bw = std::max(1.0, half * 0.9);
        const struct {
            uint64_t n;
            double x;
            const char *fill, *name;
        } sides[] = {{c.high, x0 + half - bw, "#d9480f", "HIGH"}, {c.low, x0 + half, "#1c7ed6", "LOW"}};
        for (const auto &b : sides) {
            if (!b.n)
                continue;
            double y = std::min(Y(double(b.n)), top + ph - 1.5);
            s.rect(b.x, y, bw, top + ph - y, b.fill,
                   std::string(b.name) + " " + fixed1(width_us(width, rate)) + " µs: " + std::to_string(b.n));
        }
    };
    for (const auto &kv : h) {
        if (kv.first > axis.linear_max)
            break;
        double us = width_us(kv.first, rate), half_us = width_us(1, rate) / 2;
        bars(X(us - half_us), X(us + half_us), kv.first, kv.second);
    }
    if (!axis.tail.empty()) {
        /* the break: two slanted strokes, then the far widths one a slot */
        double bx = left + pw + gap / 2, base = top + ph;
        for (double d : {-3.0, 3.0})
            s.line(bx + d - 3, base + 6, bx + d + 3, base - 6);
        double x = left + pw + gap;
        s.line(x, base, x + slot * double(axis.tail.size()), base);
        for (uint64_t wd : axis.tail) {
            bars(x, x + slot, wd, h.at(wd));
            double cx = x + slot / 2;
            s.text(cx, base + 14, width_label(width_us(wd, rate)), SvgWriter::END, 10, nullptr, -60);
            x += slot;
        }
        s.text(left + pw + gap, H - 10,
               std::to_string(axis.tail_runs) + (axis.tail_runs == 1 ? " longer run" : " longer runs") +
                   " beyond the break",
               SvgWriter::MIDDLE);
    }
    /* legend, above the plot */
    s.rect(W - right - 220, 36, 12, 12, "#d9480f");
    s.text(W - right - 204, 47, "HIGH runs");
    s.rect(W - right - 110, 36, 12, 12, "#1c7ed6");
    s.text(W - right - 94, 47, "LOW runs");
    return s.finish();
}

} // namespace

int cmd_pulses(const Args &a, Io &io)
{
    const std::string &in = a.files[0];
    std::string err;
    bool svg = a.has("--svg");
    std::string svg_path = svg ? a.values.at("--svg") : std::string();
    /* one pass, a block at a time */
    TapImage img;
    ImageChanges changes;
    if (!changes.open(in, img, err))
        return fail(io, in, err);
    if (svg && !out_check(svg_path, a.flag("--force"), err))
        return fail(io, svg_path, err);
    std::map<uint64_t, RunCounts> h;
    if (!pulse_histogram(changes, h)) {
        changes.failed(err);
        return fail(io, in, err);
    }

    /* with the picture on standard output the table would run into it */
    std::ostream &table = svg && out_is_stdout(svg_path, true) ? io.err : io.out;
    char line[96];
    std::snprintf(line, sizeof line, "%12s %10s %10s\n", "width (us)", "HIGH", "LOW");
    table << line;
    for (const auto &kv : h) {
        std::snprintf(line, sizeof line, "%12.1f %10llu %10llu\n", width_us(kv.first, img.sig.rate),
                      (unsigned long long)kv.second.high, (unsigned long long)kv.second.low);
        table << line;
    }
    if (svg) {
        OutFile f = tap_out(a.flag("--force"), true);
        if (!out_prepare(f, svg_path, err) || !out_begin(f, err))
            return fail(io, svg_path, err);
        std::ofstream o(out_path(f), std::ios::binary);
        o << svg_plot(h, img.sig.rate, printable_name(in));
        o.close();
        bool ok = bool(o);
        if (!ok)
            err = "cannot write";
        if (!out_commit(f, ok, err) || !ok)
            return fail(io, svg_path, err);
    }
    return X1TAP_OK;
}
