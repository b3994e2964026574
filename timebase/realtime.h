/*
 * Deadline waits and line polls on the chain anchored at `tickbase`.
 *
 * A wait ends once the counter has passed tickbase + interval and then
 * moves tickbase to that deadline (not to the moment it noticed), so the
 * time spent between waits never accumulates. A poll moves tickbase to the
 * moment its condition was seen, so the next interval is measured from the
 * input edge.
 */
#ifndef MAGNO_TIMEBASE_REALTIME_H
#define MAGNO_TIMEBASE_REALTIME_H

#include <cstdint>

#include "osdepend.h"

/* Wait until tickbase + ticks and advance tickbase by exactly that. A
 * deadline already past returns after one counter read. Returns the
 * counter reading that ended the wait, in ticks from the old tickbase
 * (ticks or more: what is over ticks is how late the wait noticed).
 * Inline, for a loop that waits so on every pass. */
static inline uint64_t tick_wait_ticks(uint64_t ticks)
{
    plat_spin_hint(tickbase + ticks);
    uint64_t e;
    do {
        e = ticker() - tickbase;
    } while (e < ticks);
    tickbase += ticks;
    return e;
}

/* tick_wait_ticks for usec microseconds. */
void tick_wait_usec(int32_t usec);

/* Poll `port` until (byte ^ pattern) & mask == 0, within the half-open
 * window [min_usec, max_usec) from tickbase. 1 when found in the window;
 * 0 on time-out (tickbase unchanged) or when found too early (tickbase
 * moved to the moment it was found). */
int tick_check_io(uint16_t port, uint8_t pattern, uint8_t mask, uint32_t min_usec, uint32_t max_usec);

#endif
