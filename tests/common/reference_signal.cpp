/*
 * Compares, resamples and measures signals held as a starting level plus the sample positions of
 * their level changes. The three functions share no state. Positions must not decrease, since run
 * lengths and offsets are unsigned differences.
 */
#include "reference_signal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "stream.h"

CompareResult compare_signals(const Signal &a, const Signal &b)
{
    CompareResult r;
    // When one signal has more changes and the shared ones match, the index ends at n, which
    // exists in the longer signal alone.
    const size_t na = a.edges.size(), nb = b.edges.size(), n = std::min(na, nb);
    /* |da/ra - db/rb| <= 1/min(ra, rb), multiplied out: |da*rb - db*ra| <= max(ra, rb) */
    const unsigned __int128 ra = a.rate, rb = b.rate, limit = std::max(a.rate, b.rate);
    size_t i = 0;
    if (a.first_high != b.first_high) {
        i = 0; /* they start at opposite levels, changed or not */
    } else if (n > 0) {
        const uint64_t a0 = a.edges[0], b0 = b.edges[0];
        const uint64_t *ea = a.edges.data(), *eb = b.edges.data();
        for (i = 1; i < n; i++) {
            // Rates 1000 and 2000 give a limit of 2000: offsets 10 and 21 differ by 1000 and
            // match, 10 and 23 differ by 3000 and do not.
            unsigned __int128 x = (unsigned __int128)(ea[i] - a0) * rb,
                              y = (unsigned __int128)(eb[i] - b0) * ra;
            if ((x > y ? x - y : y - x) > limit)
                break;
        }
        if (i == n && na == nb) {
            r.identical = true;
            r.changes = n;
            return r;
        }
    } else if (na == nb) {
        r.identical = true;
        return r;
    }
    r.index = i;
    r.a_has = i < na;
    r.b_has = i < nb;
    return r;
}

Signal signal_resample(const Signal &sig, uint32_t new_rate, uint64_t &vanished)
{
    Signal out;
    out.rate = new_rate;
    out.first_high = sig.first_high;
    out.samples = signal_rescale(sig.samples, sig.rate, new_rate);
    // A signal that had samples keeps at least one, even when rescaling rounds its length to 0.
    if (out.samples == 0 && sig.samples > 0)
        out.samples = 1;
    std::vector<uint64_t> pos;
    pos.reserve(sig.edges.size());
    if (new_rate == sig.rate) {
        pos = sig.edges;
    } else {
        for (uint64_t e : sig.edges)
            pos.push_back(signal_rescale(e, sig.rate, new_rate));
    }
    vanished = signal_settle(out, std::move(pos));
    return out;
}

std::map<uint64_t, RunCounts> pulse_histogram(const Signal &sig)
{
    std::map<uint64_t, RunCounts> h;
    for (size_t i = 1; i < sig.edges.size(); i++) {
        uint64_t len = sig.edges[i] - sig.edges[i - 1];
        RunCounts &c = h[len];
        // The run between two changes has the level set by the earlier one.
        if (signal_level_after(sig, i - 1))
            c.high++;
        else
            c.low++;
    }
    return h;
}
