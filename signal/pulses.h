/*
 * The widths of the runs between level changes, counted per width.
 */
#ifndef MAGNO_SIGNAL_PULSES_H
#define MAGNO_SIGNAL_PULSES_H

#include <cstdint>
#include <map>

#include "tapsignal.h"

struct RunCounts {
    uint64_t high = 0, low = 0;
};

class ChangeSource;
/* Runs by their length in samples, the signal read a block at a time. The
 * runs before the first and after the last level change are cut by the
 * recording, not by the signal, and are left out. False when the source
 * stopped on an error. */
bool pulse_histogram(ChangeSource &src, std::map<uint64_t, RunCounts> &h);

#endif
