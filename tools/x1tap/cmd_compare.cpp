/*
 * compare: two images by their level changes in time.
 */
#include "compare.h"

#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "tapfile.h"

CompareResult compare_signals(const Signal &a, const Signal &b)
{
    CompareResult r;
    const size_t na = a.edges.size(), nb = b.edges.size(), n = std::min(na, nb);
    /* |da/ra - db/rb| <= 1/min(ra, rb), multiplied out: |da*rb - db*ra| <= max(ra, rb) */
    const unsigned __int128 ra = a.rate, rb = b.rate, limit = std::max(a.rate, b.rate);
    size_t i = 0;
    if (n > 0 && a.first_high != b.first_high) {
        i = 0; /* the first changes go opposite ways */
    } else if (n > 0) {
        const uint64_t a0 = a.edges[0], b0 = b.edges[0];
        const uint64_t *ea = a.edges.data(), *eb = b.edges.data();
        for (i = 1; i < n; i++) {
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

namespace
{

std::string describe(const Signal &s, size_t i)
{
    return std::string(signal_level_after(s, i) ? "rises" : "falls") + " at " +
           format_time_ns(signal_index_ns(s.edges[i], s.rate));
}

double since_first_us(const Signal &s, size_t i)
{
    return double(s.edges[i] - s.edges[0]) * 1e6 / double(s.rate);
}

} // namespace

int cmd_compare(const Args &a, Io &io)
{
    TapImage A, B;
    std::string err;
    if (!tap_load(a.files[0], A, err))
        return fail(io, a.files[0], err);
    if (!tap_load(a.files[1], B, err))
        return fail(io, a.files[1], err);
    CompareResult r = compare_signals(A.sig, B.sig);
    if (r.identical) {
        io.out << "identical: " << r.changes << " level changes\n";
        return X1TAP_OK;
    }
    const Signal &sa = A.sig, &sb = B.sig;
    std::string line = "level change " + std::to_string(r.index + 1) + " differs: ";
    line += r.a_has ? "A " + describe(sa, r.index)
                    : "A has only " + std::to_string(sa.edges.size()) + " level changes";
    line += ", ";
    line += r.b_has ? "B " + describe(sb, r.index)
                    : "B has only " + std::to_string(sb.edges.size()) + " level changes";
    if (r.a_has && r.b_has && r.index > 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf, " (%.3f us and %.3f us after their first; tolerance %.3f us)",
                      since_first_us(sa, r.index), since_first_us(sb, r.index),
                      1e6 / double(std::min(sa.rate, sb.rate)));
        line += buf;
    }
    io.out << line << "\n";
    return X1TAP_FAIL;
}
