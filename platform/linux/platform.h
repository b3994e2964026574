/*
 * Real machine under Linux: the processor's time-stamp counter and the
 * printer port, reached either directly (ioperm) or through the kernel's
 * parallel-port device (ppdev).
 */
#ifndef MAGNO_PLATFORM_LINUX_H
#define MAGNO_PLATFORM_LINUX_H

#include <x86intrin.h>

#include "platform_api.h"

/* How the ports are reached, decided once at start-up. */
enum plat_port_mode { PLAT_PORT_NONE = 0, PLAT_PORT_DIRECT, PLAT_PORT_PPDEV };
extern enum plat_port_mode plat_port_mode;

/* ppdev path: the output port maps to the data register, the input port
 * to the status register. */
uint8_t plat_ppdev_inb(uint16_t port);

/* Start-up work of the real machine, first thing in main(): the process
 * stays on its CPU, and the stop signals (Ctrl-C, Ctrl-\, Ctrl-Z, SIGTERM,
 * SIGHUP, SIGPIPE) then leave the output port idle and the terminal as it
 * was; inside a capture or playback loop the first of them is a break. */
void plat_startup(void);

/* The sampling loop's next deadline: only a virtual processor uses it. */
static inline void plat_pass_deadline(uint64_t) {}
/* The loop's rule for a pass on time, and when it last read the line on
 * time: its own record, as nothing crosses passes for it here. */
static inline void plat_pass_limit(uint64_t) {}
static inline uint64_t plat_pass_seen(uint64_t seen)
{
    return seen;
}
/* Sample periods the sampling loop may account without sampling them, bits
 * the playback loop may play without writing them: none on a real
 * processor. */
static inline uint64_t plat_quiet_periods(uint64_t, uint64_t, uint64_t)
{
    return 0;
}
static inline uint64_t plat_repeat_periods(uint64_t, uint64_t, uint16_t, uint8_t, int)
{
    return 0;
}
static inline void plat_repeat_done(uint64_t, uint64_t) {}

static inline uint64_t plat_rdtsc(void)
{
    return __rdtsc();
}

static inline uint8_t plat_inb(uint16_t port)
{
    if (plat_port_mode == PLAT_PORT_DIRECT) {
        uint8_t v;
        __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port));
        return v;
    }
    return plat_ppdev_inb(port);
}

#endif
