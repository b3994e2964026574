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

/* Open and close the gate around a timed stretch: keep out what can hold
 * the stretch up. Not nested, not counted: enable() always closes it.
 * What the gate does is the backend's: the Linux backend masks no
 * interrupt at all (a program in user space cannot; CLI would fault), it
 * pins the process to its CPU, locks its memory and raises its scheduling
 * the first time and then only marks the stretch, inside which a stop key
 * (Ctrl-Z) is refused: stopping there would cut a frame or a signal.
 * The simulator's virtual processor marks the stretch in its trace and
 * warns of console output or a key read inside it. Neither stops a
 * hold-up: the loops measure their own lateness. */
void disable(void);
void enable(void);

#endif
