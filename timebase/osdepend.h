/*
 * The time base: the processor's time-stamp counter, its rate, the
 * reference of the deadline chain, and the interrupt gate.
 *
 * Every duration in the tool is a number of counter ticks. ticker() is
 * inline so that every polling loop reads the counter in place.
 */
#ifndef MAGNO_TIMEBASE_OSDEPEND_H
#define MAGNO_TIMEBASE_OSDEPEND_H

#include <cstdint>

#include "platform.h"

/* Counter ticks per second; set once by init_ticker, 0 before. */
extern uint64_t ticks_per_sec;
/* Reference time stamp of the deadline chain (see realtime.h). */
extern uint64_t tickbase;

/* Current value of the time-stamp counter (RDTSC). */
static inline uint64_t ticker(void)
{
    return plat_rdtsc();
}

/* 1 if the processor has a time-stamp counter, else 0. */
int cpu_rdtsc(void);

/* Set ticks_per_sec: to `ticks` when non-zero, otherwise by measuring the
 * counter over a quarter of a second of the 1,193,180 Hz timer clock.
 * Returns 0 when the processor has no counter (ticks_per_sec unchanged). */
int init_ticker(uint64_t ticks);

/* Mask / unmask interrupts around a timed stretch. Not nested, not
 * counted: enable() always unmasks. */
void disable(void);
void enable(void);

#endif
