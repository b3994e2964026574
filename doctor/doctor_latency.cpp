/*
 * The latency measurement. A pass is what the sampling loop does once per
 * turn: one read of the input port (or of memory where the port cannot be
 * reached) and one counter read. Between two passes nothing runs but the
 * bookkeeping below, so a gap longer than a pass is time the CPU was
 * taken away: an interrupt, a preemption, a stop of real-time
 * throttling, a frequency change. The bookkeeping of a gap under a
 * microsecond is one compare and one increment, so that the measured pass
 * stays close to the real one.
 */
#include "doctor_latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "osdepend.h"
#include "svg.h"

const uint32_t doctor_edge_us[DOCTOR_EDGES] = {1, 3, 10, 30, 100, 300, 1000, 3000, 10000};

namespace
{

uint64_t edge_ticks[DOCTOR_EDGES];
doctor_lat *current = nullptr;
volatile uint8_t memory_cell = 0xFF;
volatile uint8_t sink_cell;

uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

/* A gap of a microsecond or more: rare, so it may cost a little. */
__attribute__((noinline)) void long_gap(uint64_t gap)
{
    doctor_lat &r = *current;
    int i = 1;
    while (i < DOCTOR_EDGES && gap >= edge_ticks[i])
        i++;
    r.bucket[i]++;
    if (gap > r.worst)
        r.worst = gap;
    for (doctor_rate &rate : r.rates)
        if (gap > doctor_rate_limit(rate))
            rate.beyond++;
}

template <bool PORT> void passes(doctor_lat &r, uint16_t port, uint64_t duration)
{
    const uint64_t first_edge = edge_ticks[0];
    uint64_t short_gaps = 0, short_worst = 0, n = 0;
    uint8_t sink = 0;
    disable();
    const uint64_t start = ticker();
    uint64_t prev = start;
    for (;;) {
        /* input first, then the time stamp, as in the sampling loop */
        sink ^= PORT ? plat_inb(port) : memory_cell;
        uint64_t now = ticker();
        uint64_t gap = now - prev;
        prev = now;
        n++;
        if (gap < first_edge) {
            short_gaps++;
            if (gap > short_worst)
                short_worst = gap;
        } else {
            long_gap(gap);
        }
        if (now - start >= duration)
            break;
    }
    enable();
    sink_cell = sink;
    r.bucket[0] += short_gaps;
    if (short_worst > r.worst)
        r.worst = short_worst;
    r.passes = n;
    r.span = prev - start;
}

} // namespace

void doctor_lat_run(doctor_lat &r, uint16_t port, uint32_t seconds, const std::vector<uint32_t> &rates)
{
    doctor_lat_run_ms(r, port, seconds * 1000, rates);
    r.seconds = seconds;
}

void doctor_lat_merge(doctor_lat &into, const doctor_lat &part)
{
    if (into.rates.empty() && into.passes == 0) {
        uint32_t seconds = into.seconds;
        into = part;
        into.seconds = seconds;
        return;
    }
    into.passes += part.passes;
    into.span += part.span;
    for (int i = 0; i < DOCTOR_BUCKETS; i++)
        into.bucket[i] += part.bucket[i];
    if (part.worst > into.worst)
        into.worst = part.worst;
    for (size_t i = 0; i < into.rates.size() && i < part.rates.size(); i++)
        into.rates[i].beyond += part.rates[i].beyond;
}

void doctor_lat_run_ms(doctor_lat &r, uint16_t port, uint32_t ms, const std::vector<uint32_t> &rates)
{
    r = doctor_lat{};
    r.tps = ticks_per_sec;
    r.seconds = (ms + 999) / 1000;
    for (uint32_t hz : rates)
        r.rates.push_back({hz, ticks_per_sec / hz, 0});
    for (int i = 0; i < DOCTOR_EDGES; i++)
        edge_ticks[i] = mul_div(doctor_edge_us[i], ticks_per_sec, 1000000);
    current = &r;
    uint64_t duration = mul_div(ticks_per_sec, ms, 1000);
    if (port)
        passes<true>(r, port, duration);
    else
        passes<false>(r, port, duration);
    current = nullptr;
}

std::string doctor_us(uint64_t ticks, uint64_t tps)
{
    uint64_t ns = tps ? mul_div(ticks, 1000000000, tps) : 0;
    char s[48];
    std::snprintf(s, sizeof s, "%llu.%03llu", static_cast<unsigned long long>(ns / 1000),
                  static_cast<unsigned long long>(ns % 1000));
    return s;
}

static std::string span_text(uint32_t us)
{
    return us >= 1000 ? std::to_string(us / 1000) : std::to_string(us);
}

std::string doctor_bucket_label(int i)
{
    if (i == 0)
        return "under 1 us";
    if (i == DOCTOR_EDGES)
        return "over 10 ms";
    uint32_t lo = doctor_edge_us[i - 1], hi = doctor_edge_us[i];
    if (hi <= 1000 && lo < 1000)
        return std::to_string(lo) + (hi == 1000 ? " us-1 ms" : "-" + std::to_string(hi) + " us");
    return span_text(lo) + "-" + span_text(hi) + " ms";
}

std::vector<std::string> doctor_lat_lines(const doctor_lat &r)
{
    std::vector<std::string> out;
    char s[160];
    std::snprintf(s, sizeof s, "passes: %llu, mean pass %s us", static_cast<unsigned long long>(r.passes),
                  doctor_us(r.passes ? r.span / r.passes : 0, r.tps).c_str());
    out.push_back(s);
    out.push_back("gaps between passes:");
    for (int i = 0; i < DOCTOR_BUCKETS; i++) {
        /* a bar of three marks per decimal digit: the counts span decades */
        std::string bar;
        for (uint64_t c = r.bucket[i]; c; c /= 10)
            bar += "###";
        std::snprintf(s, sizeof s, "  %-12s %12llu %s", doctor_bucket_label(i).c_str(),
                      static_cast<unsigned long long>(r.bucket[i]), bar.c_str());
        std::string line = s;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out.push_back(line);
    }
    out.push_back("worst gap: " + doctor_us(r.worst, r.tps) + " us");
    return out;
}

std::string doctor_lat_verdict(const doctor_lat &r, const doctor_rate &rate, bool &ok)
{
    char s[200];
    ok = rate.beyond == 0;
    if (ok) {
        /* the period to the nearest microsecond: a measured counter rate
         * makes 125 us come out a few ticks short */
        std::snprintf(s, sizeof s, "%u Hz: no gap beyond 3/4 of the %llu us period in %u s", rate.hz,
                      static_cast<unsigned long long>((mul_div(rate.period, 2000000, r.tps) + 1) / 2),
                      r.seconds);
        return s;
    }
    /* the mean time between two such gaps: the first comes about then */
    uint64_t ms = static_cast<uint64_t>(r.seconds) * 1000 / rate.beyond;
    std::string within;
    if (ms >= 1000)
        within = std::to_string((ms + 500) / 1000) + " s";
    else if (ms >= 1)
        within = std::to_string(ms) + " ms";
    else
        within = "a millisecond";
    std::snprintf(
        s, sizeof s,
        "%u Hz: %llu gap%s beyond 3/4 of the period in %u s: a capture is expected to fail within about %s",
        rate.hz, static_cast<unsigned long long>(rate.beyond), rate.beyond == 1 ? "" : "s", r.seconds,
        within.c_str());
    return s;
}

static std::string minutes(uint32_t s)
{
    return s % 60 == 0 ? std::to_string(s / 60) + "-minute" : std::to_string(s) + "-s";
}

std::vector<std::string> doctor_lat_outlook(const doctor_lat &r, uint32_t tape_seconds)
{
    std::vector<std::string> out;
    int top = DOCTOR_BUCKETS - 1;
    while (top > 0 && r.bucket[top] == 0)
        top--;
    const uint32_t seconds = std::max<uint32_t>(r.seconds, 1);
    const std::string tape = "a " + minutes(tape_seconds) + " capture";
    if (top == 0) {
        out.push_back("no hold-up of a microsecond or more in " + std::to_string(seconds) + " s");
    } else {
        /* hold-ups of a class come at random: as many per second of tape
         * as per second of the measurement */
        uint64_t n = r.bucket[top];
        uint64_t expect10 = (n * tape_seconds * 10 + seconds / 2) / seconds;
        std::string many;
        if (expect10 >= 100)
            many = "about " + std::to_string((expect10 + 5) / 10);
        else
            many = "about " + std::to_string(expect10 / 10) + "." + std::to_string(expect10 % 10);
        /* the rates at which a gap of this class may be longer than a
         * sample period */
        double hi_us = top == DOCTOR_EDGES ? 1e300 : doctor_edge_us[top];
        std::string rates;
        for (const doctor_rate &rate : r.rates)
            if (static_cast<double>(rate.period) * 1e6 / static_cast<double>(r.tps) < hi_us)
                rates += (rates.empty() ? "" : ", ") + std::to_string(rate.hz) + " Hz";
        out.push_back("the rarest hold-ups seen: " + std::to_string(n) + " of " + doctor_bucket_label(top) +
                      " in " + std::to_string(seconds) + " s: " + tape + " can expect " + many + " of them" +
                      (rates.empty() ? " (each shorter than every asked period)"
                                     : " (they may outlast the sample period at " + rates +
                                           ": each such a lost stretch with -g, the end of a capture "
                                           "without)"));
    }
    if (seconds < tape_seconds)
        out.push_back(std::to_string(seconds) + " s of measurement cannot promise " + tape +
                      ": a hold-up rarer than one in " + std::to_string(seconds) +
                      " s need not show in so short a run (measure as long as the tape with --seconds " +
                      std::to_string(tape_seconds) + ", or capture with -g3)");
    return out;
}

std::string doctor_lat_svg(const doctor_lat &r, const std::string &title)
{
    /* each rate's label on a row of its own above the plot, where no
     * rate's line runs: a label beside its line inside the plot ran across
     * the line of the next rate */
    const double font = 11, left = 70, legend = 40, row_h = 13, height = 240;
    const double top = legend + row_h * static_cast<double>(r.rates.size()) + 4;
    /* a column is as wide as its label, so that no two labels run into
     * each other */
    double col = 56;
    {
        SvgWriter probe(0, 0, font);
        for (int i = 0; i < DOCTOR_BUCKETS; i++)
            col = std::max(col, std::ceil(probe.text_width(doctor_bucket_label(i))) + 10);
    }
    const double width = left + col * DOCTOR_BUCKETS + 30;
    uint64_t most = 1;
    for (uint64_t c : r.bucket)
        most = c > most ? c : most;
    int decades = 1;
    for (uint64_t p = 10; p <= most && decades < 20; p *= 10)
        decades++;
    /* a count c stands log10(c) + 1 decades high, so that a single gap
     * still shows */
    auto bar_h = [&](uint64_t c) {
        return c ? (std::log10(static_cast<double>(c)) + 1) * height / (decades + 1) : 0.0;
    };
    SvgWriter s(width, top + height + 60, font);
    s.text(left, 20, title, SvgWriter::START, 14);
    for (int d = 0; d <= decades; d++) {
        double y = top + height - static_cast<double>(d) * height / (decades + 1);
        s.line(left, y, left + col * DOCTOR_BUCKETS, y, "#ddd");
        s.text(left - 6, y + 4, d == 0 ? "0" : "1e" + std::to_string(d - 1), SvgWriter::END);
    }
    for (int i = 0; i < DOCTOR_BUCKETS; i++) {
        double h = bar_h(r.bucket[i]);
        s.rect(left + col * i + 4, top + height - h, col - 8, h, "#4a7ab0");
        s.text(left + col * i + col / 2, top + height + 16, doctor_bucket_label(i), SvgWriter::MIDDLE);
    }
    /* each rate's limit (3/4 of its period), placed on the log scale
     * within its bucket */
    int row = 0;
    for (const doctor_rate &rate : r.rates) {
        double us = static_cast<double>(doctor_rate_limit(rate)) * 1e6 / static_cast<double>(r.tps);
        int i = 0;
        while (i < DOCTOR_EDGES && us >= doctor_edge_us[i])
            i++;
        double lo = i == 0 ? 0.3 : doctor_edge_us[i - 1];
        double hi = i == DOCTOR_EDGES ? 30000.0 : doctor_edge_us[i];
        double x = left + col * i + col * (std::log10(us / lo) / std::log10(hi / lo));
        s.line(x, top, x, top + height, "#c03030", "4 3");
        s.text(x, legend + 10 + row_h * row,
               std::to_string(rate.hz) + " Hz: 3/4 period " + doctor_us(doctor_rate_limit(rate), r.tps) +
                   " us, " + std::to_string(static_cast<unsigned long long>(rate.beyond)) +
                   (rate.beyond == 1 ? " gap beyond" : " gaps beyond"),
               SvgWriter::START, 0, "#c03030");
        row++;
    }
    s.text(left, top + height + 40,
           "gap between passes (counts on a log scale); worst " + doctor_us(r.worst, r.tps) + " us");
    return s.finish();
}
