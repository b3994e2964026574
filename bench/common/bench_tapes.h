/*
 * The tapes the signal benches run on: an hour of pulses as dense as tape
 * data, and the same played back off speed with wow and sampled again.
 */
#ifndef MAGNO_BENCH_TAPES_H
#define MAGNO_BENCH_TAPES_H

#include <cmath>
#include <cstdint>
#include <random>

#include "tapsignal.h"

/* `minutes` at `rate` of pulses two to nine samples wide, from a second
 * in. */
inline Signal bench_tape(uint64_t minutes, uint32_t rate)
{
    std::mt19937 rng(1);
    Signal s;
    s.rate = rate;
    s.samples = minutes * 60 * rate;
    for (uint64_t at = rate + 2 + rng() % 8; at < s.samples; at += 2 + rng() % 8)
        s.edges.push_back(at);
    return s;
}

/* The same played at `speed` with a share `wow` of wow at 0.5 Hz, sampled
 * again at its rate. */
inline Signal bench_played(const Signal &a, double speed, double wow)
{
    Signal b;
    b.rate = a.rate;
    b.samples = a.samples;
    const double w = 2 * M_PI * 0.5;
    for (uint64_t e : a.edges) {
        double p = double(e) / a.rate;
        uint64_t k = uint64_t(std::ceil((p + wow / w * std::sin(w * p)) / speed * a.rate));
        if (b.edges.empty() || k > b.edges.back())
            b.edges.push_back(k);
        else
            b.edges.pop_back(); /* two changes on one sample cancel */
    }
    return b;
}

#endif
