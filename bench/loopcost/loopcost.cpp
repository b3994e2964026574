/*
 * Cost of one pass of the sampling loop on this processor, as a fraction
 * of the sample period, and the longest gap between two passes over a
 * 2 s capture of a silent line. Prints ratios; no pass/fail.
 */

#include <cstdio>
#include <vector>

#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "osdepend.h"

loopcost_state loopcost;

/* the rest of the machine: bench/common/bench_machine.cpp */
void plat_outb(uint16_t, uint8_t) {}

int main()
{
    init_ticker(0);
    std::printf("counter: %.1f MHz\n", ticks_per_sec / 1e6);
    cz8rl1_rport = 0x379;
    cz8rl1_rm_rdata = 0x10;
    cz8rl1_rm_busy = 0x40;
    cz8rl1_rp_base = 0;
    /* with -g a late pass no longer ends the run: the same loop then
     * samples the whole 2 s and counts this machine's hold-ups */
    static cz8rl1_gap table[1 << 16];
    for (int gaps : {0, 1}) {
        for (int rate : {8000, 44100, 200000}) {
            std::vector<uint8_t> buf(static_cast<size_t>(rate) * 4 / 8 + 16);
            uint32_t size = static_cast<uint32_t>(buf.size());
            int32_t edges;
            double lo = 50, hi = 50;
            loopcost = loopcost_state{};
            cz8rl1_capture_setup.gap_table = gaps ? table : nullptr;
            cz8rl1_capture_setup.gap_room = gaps ? sizeof table / sizeof table[0] : 0;
            uint64_t t0 = ticker();
            int r = CZ8RL1_read_data(buf.data(), &size, &edges, 1, rate, &lo, &hi, 2);
            uint64_t t1 = ticker();
            double period = static_cast<double>(ticks_per_sec) / rate;
            double pass = static_cast<double>(t1 - t0) / static_cast<double>(loopcost.reads);
            std::printf(
                "%s%6d Hz: end %d after %.2f s (-10/-11: this machine held the loop up), %llu passes, "
                "pass/period %.4f (%.2f ns), longest gap/period %.3f (%.1f us)\n",
                gaps ? "-g " : "   ", rate, r,
                static_cast<double>(t1 - t0) / static_cast<double>(ticks_per_sec),
                static_cast<unsigned long long>(loopcost.reads), pass / period,
                pass * 1e9 / static_cast<double>(ticks_per_sec),
                static_cast<double>(loopcost.max_gap) / period,
                static_cast<double>(loopcost.max_gap) * 1e6 / static_cast<double>(ticks_per_sec));
            if (gaps) {
                std::printf("          hold-ups: %u bridged, %u lost, longest %.1f us",
                            cz8rl1_capture_report.gap_bridged, cz8rl1_capture_report.gap_lost,
                            static_cast<double>(cz8rl1_capture_report.gap_max_ticks) * 1e6 /
                                static_cast<double>(ticks_per_sec));
                /* the loop's first moments: where the first hold-ups fell */
                if (cz8rl1_capture_report.gap_count)
                    std::printf(", the first at %.2f ms",
                                cz8rl1_capture_setup.gap_table[0].start * 1e3 / rate);
                std::printf("\n");
            }
        }
    }
    return 0;
}
