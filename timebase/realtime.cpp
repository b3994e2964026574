#include "realtime.h"

void tick_wait_usec(int32_t usec)
{
    /* widened with its sign, then taken modulo 2^64 like every interval */
    tick_wait_ticks(static_cast<uint64_t>(static_cast<int64_t>(usec)) * ticks_per_sec / 1000000u);
}

int tick_check_io(uint16_t port, uint8_t pattern, uint8_t mask, uint32_t min_usec, uint32_t max_usec)
{
    uint64_t tmin = static_cast<uint64_t>(min_usec) * ticks_per_sec / 1000000u;
    uint64_t tmax = static_cast<uint64_t>(max_usec) * ticks_per_sec / 1000000u;
    for (;;) {
        /* the time-out is decided before the port is read */
        uint64_t e = ticker() - tickbase;
        if (e >= tmax)
            return 0;
        uint8_t v = plat_inb(port);
        if (((v ^ pattern) & mask) != 0)
            continue;
        tickbase += e;
        return e >= tmin ? 1 : 0;
    }
}
