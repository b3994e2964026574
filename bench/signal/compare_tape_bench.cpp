/*
 * The comparison through a tape against its goal: a 60-minute 8000 Hz
 * signal full of pulses against the same tape played back 4 % fast with
 * 2 % of wow, captured again at 8000 Hz, in under 1 s. Prints the time
 * against the goal; never fails.
 */
#include <chrono>
#include <cstdio>

#include "bench_tapes.h"
#include "compare_tape.h"

namespace
{

const uint64_t minutes = 60;
const uint32_t rate = 8000;

} // namespace

int main()
{
    /* 4 % fast with 2 % of wow */
    const Signal a = bench_tape(minutes, rate), b = bench_played(a, 1.04, 0.02);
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
