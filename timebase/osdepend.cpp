#include "osdepend.h"

uint64_t ticks_per_sec = 0;
uint64_t tickbase = 0;

/* The timer clock runs at 1,193,180 counts a second; these are a tenth
 * and a quarter of a second of it. */
static const int64_t UCLOCK_SETTLE = 119317;
static const int64_t UCLOCK_WINDOW = 298294;

int cpu_rdtsc(void)
{
    return plat_has_tsc();
}

int init_ticker(uint64_t ticks)
{
    if (!cpu_rdtsc())
        return 0;
    ticks_per_sec = ticks;
    if (ticks != 0)
        return 1;
    uint64_t measured = 0;
    if (plat_counter_rate(&measured) && measured != 0) {
        ticks_per_sec = measured;
        return 1;
    }

    /* Let the timer clock settle for a tenth of a second first; nothing
     * is measured then. */
    int64_t settle = plat_uclock();
    while (plat_uclock() - settle <= UCLOCK_SETTLE) {
    }
    /* One quarter-second window, scaled by four. */
    int64_t start = plat_uclock();
    uint64_t first = ticker();
    while (plat_uclock() - start <= UCLOCK_WINDOW) {
    }
    uint64_t second = ticker();
    ticks_per_sec = (second - first) * 4;
    return 1;
}

void disable(void)
{
    plat_cli();
}
void enable(void)
{
    plat_sti();
}
