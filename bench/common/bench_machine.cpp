/*
 * The rest of a bench-only machine, as the timed loops need it around
 * their own port (each bench's platform.h): nothing to set up, no gate,
 * no kernel figure of the counter's rate, and the calibration clock from
 * CLOCK_MONOTONIC_RAW. Each bench writes its own plat_outb.
 */
#include <time.h>

#include "platform_api.h"

void plat_io_setup(uint16_t, uint16_t, uint8_t) {}
int plat_has_tsc(void)
{
    return 1;
}
void plat_cli(void) {}
void plat_sti(void) {}
void plat_spin_hint(uint64_t) {}
int plat_counter_rate(uint64_t *)
{
    return 0;
}
int64_t plat_uclock(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1193180 +
           static_cast<int64_t>(ts.tv_nsec) * 1193180 / 1000000000;
}
