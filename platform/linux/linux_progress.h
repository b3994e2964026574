/*
 * The progress display's thread (linux_progress.cpp).
 */
#ifndef MAGNO_LINUX_PROGRESS_H
#define MAGNO_LINUX_PROGRESS_H

#include <sched.h>

/* The CPUs for the display thread: those the process was allowed at
 * start (allowed; null when unknown) other than the loop's CPU self, or,
 * where that leaves none, every CPU below ncpus that is neither self nor
 * in the kernel's isolated list (its text; null when unknown); of these,
 * not the hardware threads of self's core (siblings: the kernel's list
 * for self; null when unknown) where others are left. False when no CPU
 * is left. */
bool linux_display_cpus(const cpu_set_t *allowed, int self, const char *isolated, const char *siblings,
                        int ncpus, cpu_set_t *out);

#endif
