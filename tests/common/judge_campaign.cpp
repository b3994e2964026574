#include "judge_campaign.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace judge
{
namespace
{

using Times = std::vector<double>;

double uniform(std::mt19937 &g, double lo, double hi)
{
    return lo + (hi - lo) * (double(g()) / 4294967296.0);
}

/* Blank tape, a lead-in tone, bytes; maybe a second program behind a
 * blank. Every change on a whole sample of 8000 Hz, so that the image
 * holds the recording exactly. `data` gets the index of each program's
 * first data bit. */
Times recording(std::mt19937 &g, std::vector<std::pair<size_t, size_t>> &data)
{
    Times t;
    const double q = 1.0 / 8000;
    double at = std::round(uniform(g, 0.3, 0.7) / q) * q;
    auto bit = [&](bool one) {
        const double w = one ? 500e-6 : 250e-6;
        t.push_back(at);
        t.push_back(at + w);
        at += 2 * w;
    };
    const int programs = g() % 3 ? 1 : 2;
    for (int p = 0; p < programs; p++) {
        if (p > 0)
            at += std::round(uniform(g, 0.2, 0.8) / q) * q;
        for (unsigned k = 60 + g() % 200; k > 0; k--)
            bit(false);
        const size_t from = t.size();
        for (unsigned n = 60 + g() % 120; n > 0; n--) {
            bit(true);
            const unsigned byte = g() & 0xFF;
            for (int b = 7; b >= 0; b--)
                bit((byte >> b) & 1);
        }
        data.emplace_back(from, t.size());
    }
    return t;
}

/* How a recorder plays a recording: `speed` times as fast, wow at 0.5 Hz,
 * each change moved by up to `jitter` seconds by a draw from its own
 * time (so that a change keeps its jitter whatever is edited around it). */
struct Play {
    double speed = 1, wow = 0, jitter = 0, shift = 0;
    uint64_t salt = 1;
    double at(double p) const
    {
        const double w = 2 * M_PI * 0.5;
        uint64_t x = uint64_t(std::llround(p * 1e9)) ^ salt;
        x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        const double r = double(x >> 11) / double(1ull << 53) * 2 - 1;
        return shift + (p + wow / w * std::sin(w * p)) / speed + r * jitter;
    }
};

Times played(const Times &t, const Play &p)
{
    Times out;
    for (double v : t) {
        double x = p.at(v);
        if (!out.empty() && x <= out.back())
            x = out.back() + 1e-9;
        out.push_back(x);
    }
    return out;
}

/* Sampled at `rate`: each change at the first sample at or after it. */
Signal sampled(const Times &t, uint32_t rate, double tail)
{
    Signal s;
    s.rate = rate;
    s.samples = uint64_t(std::ceil((t.back() + tail) * rate));
    std::vector<uint64_t> pos;
    for (double v : t)
        pos.push_back(uint64_t(std::ceil(v * rate - 1e-6)));
    signal_settle(s, std::move(pos));
    return s;
}

/* A guest's timer tick: every `every` seconds from `phase`, 1 to 3
 * samples lost; and `long_ones` longer hold-ups of 0.2 to 5 ms. Touching
 * or overlapping stretches are one. */
std::vector<Gap> tick_map(std::mt19937 &g, uint32_t rate, uint64_t samples, double every, int long_ones)
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    const uint64_t lost = 1 + g() % 3;
    for (double t = uniform(g, 0, every); t * rate < double(samples); t += every) {
        const uint64_t at = uint64_t(t * rate), n = std::max<uint64_t>(1, lost + g() % 2 - (g() % 2));
        v.emplace_back(at, at + n);
    }
    for (int k = 0; k < long_ones; k++) {
        const uint64_t at = uint64_t(uniform(g, 0.1, 0.9) * double(samples));
        const uint64_t n = std::max<uint64_t>(1, uint64_t(uniform(g, 0.2e-3, 5e-3) * rate));
        v.emplace_back(at, at + n);
    }
    std::sort(v.begin(), v.end());
    std::vector<Gap> gaps;
    for (const auto &k : v) {
        if (k.second > samples)
            break;
        if (!gaps.empty() && k.first <= gaps.back().start + gaps.back().length)
            gaps.back().length = std::max(gaps.back().length, k.second - gaps.back().start);
        else
            gaps.push_back(Gap{k.first, k.second - k.first, GAP_LOST});
    }
    return gaps;
}

/* The capture held up over the map: the changes inside a stretch are not
 * seen; where they change the level, the missed samples take the level
 * behind the stretch, so one change shows on its first sample. */
Signal held(const Signal &s, const std::vector<Gap> &gaps)
{
    Signal out = s;
    out.edges.clear();
    size_t g = 0;
    for (size_t k = 0; k < s.edges.size();) {
        const uint64_t e = s.edges[k];
        while (g < gaps.size() && gaps[g].start + gaps[g].length <= e)
            g++;
        if (g < gaps.size() && e >= gaps[g].start) {
            size_t n = 0;
            while (k < s.edges.size() && s.edges[k] < gaps[g].start + gaps[g].length) {
                n++;
                k++;
            }
            if (n % 2)
                out.edges.push_back(gaps[g].start);
            continue;
        }
        out.edges.push_back(e);
        k++;
    }
    std::vector<uint64_t> pos = out.edges;
    out.edges.clear();
    signal_settle(out, std::move(pos));
    return out;
}

/* Seconds t of a signal at `rate` lies `clear` samples or more from every
 * stretch of the map. */
bool clear_of(const std::vector<Gap> &gaps, uint32_t rate, double t, double clear)
{
    const double x = t * rate;
    auto z = std::lower_bound(gaps.begin(), gaps.end(), x - clear,
                              [](const Gap &g, double v) { return double(g.start + g.length) < v; });
    return z == gaps.end() || double(z->start) > x + clear;
}

} // namespace

Trial make_trial(uint32_t seed)
{
    std::mt19937 g(seed * 2654435761u + 17);
    Trial t;
    t.seed = seed;
    std::vector<std::pair<size_t, size_t>> data;
    const Times truth = recording(g, data);

    static const uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 200000};
    t.rate = rates[g() % 9];
    t.ref_kind = RefKind(g() % 3);
    t.ref_rate = t.ref_kind == as_written ? 8000 : rates[3 + g() % 6];
    /* two grids each round a run by up to a period, while the tolerance
     * allows one of the coarser: a capture as the reference only where
     * both together stay within the tolerance of the shortest run */
    if (t.ref_kind != as_written &&
        1.0 / t.rate + 1.0 / t.ref_rate + 0.01 * 250e-6 >
            std::max(0.25 * 250e-6, 1.0 / std::min(t.rate, t.ref_rate) + 0.02 * 250e-6)) {
        t.ref_kind = as_written;
        t.ref_rate = 8000;
    }
    t.edit = g() % 5 == 0 ? unedited : Edit(1 + g() % 4);
    t.beside = t.edit != unedited && g() % 2;
    t.speed = 1 + std::round(uniform(g, -5, 5) * 100) / 10000;
    t.wow = std::round(uniform(g, 0, 1.0) * 100) / 10000;
    t.tick_ms = uniform(g, 2, 10);

    /* the tolerance of the shortest run (250 us) must hold the grids'
     * rounding and the jitter of both ends: the jitter is kept within it */
    const double po = 1.0 / t.rate, pr = t.ref_kind == as_written ? 0 : 1.0 / t.ref_rate;
    const double floor = t.ref_kind == as_written ? po : std::max(po, 1.0 / t.ref_rate);
    const double tol250 = std::max(0.25 * 250e-6, floor + 0.02 * 250e-6);
    const double room = tol250 - po - pr - 0.01 * 250e-6;
    const double ref_jitter = t.ref_kind == as_written ? 0 : std::min(2e-6, std::max(0.0, room / 4));
    t.jitter_us =
        std::round(std::max(0.0, std::min(20e-6, (room - 2 * ref_jitter) / 2) * uniform(g, 0, 1)) * 1e7) / 10;
    const double jitter = t.jitter_us * 1e-6;

    /* the reference */
    Play rp;
    rp.jitter = ref_jitter;
    rp.salt = seed * 7 + 1;
    rp.shift = uniform(g, 0, 0.05);
    std::vector<Gap> ref_gaps;
    if (t.ref_kind == as_written) {
        t.ref.rate = 8000;
        t.ref.samples = uint64_t(std::llround((truth.back() + 0.5) * 8000));
        std::vector<uint64_t> pos;
        for (double v : truth)
            pos.push_back(uint64_t(std::llround(v * 8000)));
        signal_settle(t.ref, std::move(pos));
    } else {
        t.ref = sampled(played(truth, rp), t.ref_rate, 0.5);
        if (t.ref_kind == ticked_capture) {
            ref_gaps = tick_map(g, t.ref_rate, t.ref.samples, uniform(g, 2, 10) * 1e-3, int(g() % 2));
            t.ref = held(t.ref, ref_gaps);
        }
    }

    /* the copy's playing, and its map: drawn before the edit, so that an
     * edit can be put beside a stretch */
    Play op;
    op.speed = t.speed;
    op.wow = t.wow;
    op.jitter = jitter;
    op.salt = seed * 13 + 5;
    op.shift = uniform(g, 0, 0.05);
    const double length = op.at(truth.back()) + 0.6;
    const std::vector<Gap> gaps =
        tick_map(g, t.rate, uint64_t(length * t.rate), t.tick_ms * 1e-3, int(g() % 4));

    /* the edit: its changes (before and after it) clear of every stretch
     * of both signals by two samples and the jitter */
    Times copy = truth;
    Times moved; /* times of the recording the edit touches, before and after */
    const double clear_o = 2 + jitter * t.rate, clear_r = 2 + ref_jitter * t.ref_rate;
    auto clear = [&](const Times &ts) {
        for (double p : ts) {
            if (!clear_of(gaps, t.rate, op.at(p), clear_o))
                return false;
            if (t.ref_kind == ticked_capture && !clear_of(ref_gaps, t.ref_rate, rp.at(p), clear_r))
                return false;
        }
        return true;
    };
    bool placed = t.edit == unedited;
    for (int attempt = 0; attempt < 200 && !placed; attempt++) {
        const auto &d = data[g() % data.size()];
        size_t k = d.first + (g() % (d.second - d.first - 12));
        if (t.beside) {
            /* the first change behind (or before) a stretch of the copy in
             * this program, 0 to 3 samples clear of the margin */
            const double p0 = truth[k];
            const uint64_t s0 = uint64_t(op.at(p0) * t.rate);
            auto z = std::lower_bound(gaps.begin(), gaps.end(), s0,
                                      [](const Gap &x, uint64_t v) { return x.start < v; });
            if (z == gaps.end())
                continue;
            const bool after = g() % 2;
            const double want = after ? double(z->start + z->length) + clear_o + (g() % 4)
                                      : double(z->start) - clear_o - (g() % 4);
            while (k + 1 < d.second && op.at(truth[k]) * t.rate < want)
                k++;
            if (!after) {
                /* the edit's last change before the stretch: the edit
                 * spans up to four changes */
                k = k >= 4 ? k - 4 : k;
            }
            if (k < d.first || k + 8 >= d.second)
                continue;
        }
        Times c = truth;
        moved.clear();
        if (t.edit == swapped) {
            /* a 0 bit and a 1 bit (or a 1 and a 0) swapped: a rise */
            k &= ~size_t(1);
            const double a = c[k + 1] - c[k], b = c[k + 3] - c[k + 2];
            if (std::fabs(a - b) < 1e-6)
                continue;
            moved = {c[k + 1], c[k + 2], c[k + 3]};
            c[k + 1] = c[k] + b;
            c[k + 2] = c[k] + 2 * b;
            c[k + 3] = c[k] + 2 * b + a;
            moved.insert(moved.end(), {c[k + 1], c[k + 2], c[k + 3]});
        } else if (t.edit == removed) {
            k &= ~size_t(1);
            moved = {c[k], c[k + 1]};
            c.erase(c.begin() + std::ptrdiff_t(k), c.begin() + std::ptrdiff_t(k + 2));
        } else if (t.edit == added) {
            /* a pulse in a LOW, each side of it a sample and the jitter */
            k |= 1;
            const double low = c[k + 1] - c[k], side = po + 2 * jitter + 10e-6;
            const double w = low - 2 * side;
            if (w < po + 2 * jitter + 10e-6)
                continue;
            const double x0 = c[k] + side, x1 = x0 + w;
            moved = {x0, x1};
            c.insert(c.begin() + std::ptrdiff_t(k + 1), {x0, x1});
        } else {
            /* one run longer by well beyond its tolerance, the rest
             * behind it shifted */
            const double run = c[k + 1] - c[k];
            const double tol = std::max(0.25 * run, floor + 0.02 * run);
            const double delta = 1.5 * tol + po + pr + 2 * jitter + 2 * ref_jitter;
            moved = {c[k + 1], c[k + 1] + delta};
            for (size_t m = k + 1; m < c.size(); m++)
                c[m] += delta;
        }
        if (!clear(moved))
            continue;
        copy = c;
        t.edit_at = t.ref_kind == as_written ? truth[k] : rp.at(truth[k]);
        placed = true;
    }
    if (!placed) {
        t.edit = unedited;
        t.beside = false;
    }
    t.other = held(sampled(played(copy, op), t.rate, 0.6), gaps);
    t.other.samples = std::max(t.other.samples, uint64_t(length * t.rate));
    t.opt.gaps_other = gaps;
    t.opt.gaps_ref = ref_gaps;
    t.opt.ref_as_written = t.ref_kind == as_written;

    char b[256];
    std::snprintf(b, sizeof b,
                  "seed %u: %s%s, %u Hz against %s %u Hz, speed %.4f wow %.4f jitter %.1f us, tick %.2f ms",
                  seed, edit_names[t.edit], t.beside ? " beside a stretch" : "", t.rate,
                  ref_names[t.ref_kind], t.ref_rate, t.speed, t.wow, t.jitter_us, t.tick_ms);
    t.what = b;
    return t;
}

Verdict judge_trial(const Trial &t, const TapeComparison &c)
{
    if (t.edit == unedited)
        return c.match ? right : false_difference;
    return c.match ? false_within : right;
}

Verdict run_trial(const Trial &t, TapeComparison &c)
{
    c = compare_through_tape(t.ref, t.other, t.opt);
    return judge_trial(t, c);
}

} // namespace judge
