/*
 * A bench-only machine for the emulation's loop: the real time-stamp
 * counter, and ports that are plain memory (a read and a write), so that
 * one pass can be timed on this processor without a printer port.
 */
#ifndef MAGNO_BENCH_EMUCOST_PLATFORM_H
#define MAGNO_BENCH_EMUCOST_PLATFORM_H

#include <x86intrin.h>

#include "platform_api.h"

struct emucost_state {
    volatile uint8_t in;
    volatile uint8_t out;
    uint64_t writes;
};
extern emucost_state emucost;

static inline uint64_t plat_rdtsc(void)
{
    return __rdtsc();
}

static inline void plat_pass_deadline(uint64_t) {}

static inline uint8_t plat_inb(uint16_t)
{
    return emucost.in;
}

#endif
