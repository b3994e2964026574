/*
 * The calibration clock and the counter's rate (linux_clock.cpp), with
 * the kernel's own value for a cross-check. The counter's flags are the
 * processor's (linux_cpuid.h).
 */
#ifndef MAGNO_LINUX_CLOCK_H
#define MAGNO_LINUX_CLOCK_H

#include <cstdint>
#include <string>

#include "linux_cpuid.h"

/* A time of CLOCK_MONOTONIC_RAW in counts of the 1,193,180 Hz clock. */
int64_t linux_uclock_counts(int64_t sec, long nsec);

/* The counter's rate. One end of the measured window is a bracket: the
 * clock, the counter, the clock again, the tightest of LINUX_STAMP_TRIES;
 * one still wider than LINUX_STAMP_WIDE_NS is measured again, up to
 * LINUX_STAMP_ROUNDS times in all. */
const int LINUX_STAMP_TRIES = 64;
const int LINUX_STAMP_ROUNDS = 20;
const int64_t LINUX_STAMP_WIDE_NS = 10000;
struct linux_rate_source {
    int64_t (*clock_ns)(void *ctx); /* CLOCK_MONOTONIC_RAW in ns */
    uint64_t (*counter)(void *ctx); /* the time-stamp counter */
    void *ctx;
};
struct linux_stamp {
    int64_t ns;    /* the bracket's middle */
    uint64_t tsc;  /* the counter read inside it */
    int64_t width; /* its width in ns; -1 none */
};
linux_stamp linux_rate_stamp(const linux_rate_source &s);
/* A stamp, refused and taken again while it is wide (each refusal counted
 * into *refused where given). */
linux_stamp linux_rate_end(const linux_rate_source &s, int *refused);
/* Ticks per second over a window of window_ns after settle_ns; 0 when
 * the clock or the counter did not advance. */
uint64_t linux_rate_measure(const linux_rate_source &s, int64_t settle_ns, int64_t window_ns, int *refused);

/* The kernel's rate of the counter in Hz (0 where it gives none) and
 * where it came from ("dmesg", "CPUID 0x15", ...). */
struct linux_kernel_rate {
    uint64_t hz;
    const char *from;
};
linux_kernel_rate linux_kernel_tsc(void);
/* From the text of the kernel log: the "tsc: Refined TSC clocksource
 * calibration" line, else "tsc: Detected"; 0 for neither. */
uint64_t linux_kernel_log_tsc_hz(const std::string &log);
/* From the processor's leaves (linux_cpuid.h): the hypervisor's
 * 0x40000010, else 0x15, else 0x16; 0 for none. */
uint64_t linux_cpuid_tsc_hz(const linux_cpuid_leaves &l);
/* The line after the frequency line when the rate in use differs from the
 * kernel's by more than 0.2 % (with its line end); empty otherwise. */
std::string linux_rate_note(uint64_t rate, uint64_t kernel_hz);

#endif
