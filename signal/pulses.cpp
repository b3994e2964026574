/*
 * Counts the distances between neighbouring level changes by width and level, carrying the
 * previous change across block borders.
 */
#include "pulses.h"

#include <string>

#include "stream.h"

bool pulse_histogram(ChangeSource &src, std::map<uint64_t, RunCounts> &h)
{
    h.clear();
    std::vector<uint64_t> block;
    uint64_t prev = 0, i = 0; /* the change before, and the count of changes */
    bool first = false;
    while (src.next(block)) {
        // Not asked before next(): a change settled at sample 0 may still flip it.
        if (i == 0)
            first = src.first_high();
        for (uint64_t e : block) {
            if (i > 0) {
                // Starting low, changes at 5 and 9 count one high run of width 4.
                RunCounts &c = h[e - prev];
                /* the level after change i-1 */
                if (first != ((i - 1) % 2 == 0))
                    c.high++;
                else
                    c.low++;
            }
            prev = e;
            i++;
        }
    }
    // After an error h still holds the runs counted so far.
    std::string err;
    return !src.failed(err);
}
