#include "pulses.h"

std::map<uint64_t, RunCounts> pulse_histogram(const Signal &sig)
{
    std::map<uint64_t, RunCounts> h;
    for (size_t i = 1; i < sig.edges.size(); i++) {
        uint64_t len = sig.edges[i] - sig.edges[i - 1];
        RunCounts &c = h[len];
        if (signal_level_after(sig, i - 1))
            c.high++;
        else
            c.low++;
    }
    return h;
}
