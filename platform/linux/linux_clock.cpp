/*
 * The processor's counter flag and the calibration clock. The counter
 * itself is read inline (platform.h).
 */
#include <cpuid.h>
#include <ctime>

#include "linux_internal.h"

namespace
{
const int64_t UCLOCK_HZ = 1193180;
}

int plat_has_tsc(void)
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    return (edx >> 4) & 1; /* TSC */
}

bool linux_tsc_invariant(void)
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx >> 8) & 1; /* invariant TSC */
}

int64_t linux_uclock_counts(int64_t sec, long nsec)
{
    /* nsec < 10^9, so its product stays far below 2^63 */
    return sec * UCLOCK_HZ + static_cast<int64_t>(nsec) * UCLOCK_HZ / 1000000000;
}

int64_t plat_uclock(void)
{
    /* the raw clock is not slewed by NTP while the counter is measured */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return linux_uclock_counts(ts.tv_sec, ts.tv_nsec);
}

void plat_spin_hint(uint64_t) {}
