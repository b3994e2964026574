#include "compare_exact.h"

#include <algorithm>

ExactComparison compare_exact_stream(ChangeSource &a, uint32_t a_rate, ChangeSource &b, uint32_t b_rate)
{
    ExactComparison r;
    ChangeCursor ca(a), cb(b);
    /* |da/ra - db/rb| <= 1/min(ra, rb), multiplied out: |da*rb - db*ra| <= max(ra, rb) */
    const unsigned __int128 ra = a_rate, rb = b_rate, limit = std::max(a_rate, b_rate);
    uint64_t va = 0, vb = 0, i = 0;
    bool ha = ca.get(va), hb = cb.get(vb);
    r.a_first = va;
    r.b_first = vb;
    if (a.first_high() == b.first_high() && ha && hb) {
        /* the first changes pair by definition */
        for (i = 1;; i++) {
            ha = ca.get(va);
            hb = cb.get(vb);
            if (!ha || !hb)
                break;
            unsigned __int128 x = (unsigned __int128)(va - r.a_first) * rb,
                              y = (unsigned __int128)(vb - r.b_first) * ra;
            if ((x > y ? x - y : y - x) > limit)
                break;
        }
        if (!ha && !hb) {
            r.identical = true;
            r.index = i;
            return r;
        }
    } else if (a.first_high() == b.first_high() && !ha && !hb) {
        r.identical = true;
        return r;
    }
    r.index = i;
    r.a_has = ha;
    r.b_has = hb;
    r.a_at = va;
    r.b_at = vb;
    /* the one that ran out has `i` changes; when both did at once, both */
    r.a_count = i;
    r.b_count = i;
    return r;
}
