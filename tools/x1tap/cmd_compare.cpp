/*
 * compare: two images by their level changes in time.
 */
#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "compare.h"
#include "tapfile.h"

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

/* As cmp answers: 0 identical, 1 different, 2 trouble (a file that cannot
 * be read or is no image). */
const int compare_trouble = 2;

} // namespace

int cmd_compare(const Args &a, Io &io)
{
    TapImage A, B;
    std::string err;
    if (!tap_load(a.files[0], A, err)) {
        fail(io, a.files[0], err);
        return compare_trouble;
    }
    if (!tap_load(a.files[1], B, err)) {
        fail(io, a.files[1], err);
        return compare_trouble;
    }
    CompareResult r = compare_signals(A.sig, B.sig);
    if (r.identical) {
        io.out << "identical: " << r.changes << " level changes\n";
        return X1TAP_OK;
    }
    const Signal &sa = A.sig, &sb = B.sig;
    if (!r.a_has && !r.b_has) {
        io.out << "starting level differs: A is " << (sa.first_high ? "HIGH" : "LOW") << ", B is "
               << (sb.first_high ? "HIGH" : "LOW") << "\n";
        return X1TAP_FAIL;
    }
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
