/*
 * Whole-signal models of what signal/ does a block at a time: each holds
 * the whole signal in memory and says plainly what the streamed code must
 * find, so that tests can hold the streamed results against them.
 */
#ifndef MAGNO_TESTS_REFERENCE_SIGNAL_H
#define MAGNO_TESTS_REFERENCE_SIGNAL_H

#include <cstddef>
#include <cstdint>
#include <map>

#include "pulses.h"
#include "tapsignal.h"

/* The exact comparison (compare_exact_stream): two signals by their level
 * changes in time, each from its own first change, whatever their rates;
 * equal when every change lies within one sample period of the coarser
 * signal of its partner. */
struct CompareResult {
    bool identical = false;
    size_t changes = 0;                /* identical: the number of changes */
    size_t index = 0;                  /* otherwise: the first change that differs (0-based) */
    bool a_has = false, b_has = false; /* whether each has that change */
};

CompareResult compare_signals(const Signal &a, const Signal &b);

/* The signal at another rate (SettledChanges over signal_rescale): every
 * level change to the nearest sample of the new rate (moved by at most
 * half a new period). Runs that end up with no sample are dropped, with
 * their neighbours merged; `vanished` counts them. */
Signal signal_resample(const Signal &sig, uint32_t new_rate, uint64_t &vanished);

/* Runs by their length in samples (pulse_histogram of a ChangeSource); the
 * runs before the first and after the last level change are left out. */
std::map<uint64_t, RunCounts> pulse_histogram(const Signal &sig);

#endif
