/*
 * The comparison through a tape against its goal: a 60-minute 8000 Hz
 * signal full of pulses against the same tape played back 4 % fast with
 * 2 % of wow, captured again at 8000 Hz, in under 1 s. Prints the time
 * against the goal; never fails.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "compare_tape.h"
#include "tapsignal.h"

namespace
{

const uint64_t minutes = 60;
const uint32_t rate = 8000;

/* Pulses two to nine samples wide, the density of tape data. */
Signal reference()
{
    std::mt19937 rng(1);
    Signal s;
    s.rate = rate;
    s.samples = minutes * 60 * rate;
    for (uint64_t at = rate + 2 + rng() % 8; at < s.samples; at += 2 + rng() % 8)
        s.edges.push_back(at);
    return s;
}

/* The same played 4 % fast with 2 % of wow at 0.5 Hz, sampled again. */
Signal played(const Signal &a)
{
    Signal b;
    b.rate = rate;
    b.samples = a.samples;
    const double w = 2 * M_PI * 0.5, wow = 0.02, speed = 1.04;
    for (uint64_t e : a.edges) {
        double p = double(e) / rate;
        uint64_t k = uint64_t(std::ceil((p + wow / w * std::sin(w * p)) / speed * rate));
        if (b.edges.empty() || k > b.edges.back())
            b.edges.push_back(k);
        else
            b.edges.pop_back(); /* two changes on one sample cancel */
    }
    return b;
}

} // namespace

int main()
{
    const Signal a = reference(), b = played(a);
    std::printf("60-minute %u Hz signals: %zu and %zu level changes\n", rate, a.edges.size(), b.edges.size());
    auto t0 = std::chrono::steady_clock::now();
    TapeComparison r = compare_through_tape(a, b);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("comparison through a tape: %s, %llu changes paired, speed %+.2f %%, %llu differences\n",
                r.match ? "within tolerance" : "different", (unsigned long long)r.matched,
                (r.speed - 1) * 100, (unsigned long long)r.differences);
    const double goal = 1.0;
    std::printf("%-34s %7.3f s (goal < %.0f s: %s, %.1fx margin)\n", "tolerant compare, 60 min", secs, goal,
                secs < goal ? "met" : "MISSED", goal / secs);
    return 0;
}
