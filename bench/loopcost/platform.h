/*
 * A bench-only machine: the real time-stamp counter, and an "input port"
 * that is a plain memory read, so that one pass of the sampling loop can
 * be timed on this processor without a printer port. Every port read
 * also notes the longest gap since the previous one.
 */
#ifndef MAGNO_BENCH_LOOPCOST_PLATFORM_H
#define MAGNO_BENCH_LOOPCOST_PLATFORM_H

#include <x86intrin.h>

#include "platform_api.h"

struct loopcost_state {
    volatile uint8_t port;
    uint64_t reads;
    uint64_t last;
    uint64_t max_gap;
};
extern loopcost_state loopcost;

static inline uint64_t plat_rdtsc(void)
{
    return __rdtsc();
}

/* The sampling loop's next deadline: only a virtual processor uses it. */
static inline void plat_pass_deadline(uint64_t) {}
/* The loop's rule for a pass on time, and when it last read the line on
 * time: its own record, as nothing crosses passes for it here. */
static inline void plat_pass_limit(uint64_t) {}
static inline uint64_t plat_pass_seen(uint64_t seen)
{
    return seen;
}
static inline uint64_t plat_quiet_periods(uint64_t, uint64_t, uint64_t)
{
    return 0;
}
static inline uint64_t plat_repeat_periods(uint64_t, uint64_t, uint16_t, uint8_t, int)
{
    return 0;
}
static inline void plat_repeat_done(uint64_t, uint64_t) {}

static inline uint8_t plat_inb(uint16_t)
{
    uint64_t now = __rdtsc();
    if (loopcost.last && now - loopcost.last > loopcost.max_gap)
        loopcost.max_gap = now - loopcost.last;
    loopcost.last = now;
    loopcost.reads++;
    return loopcost.port;
}

#endif
