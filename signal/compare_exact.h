/*
 * The exact comparison of two signals: by their level changes in time,
 * each from its own first change, whatever their rates; equal when every
 * change lies within one sample period of the coarser signal of its
 * partner. Both are read a block at a time. (A signal that went through a
 * recorder is compared by compare_tape.h instead.)
 */
#ifndef MAGNO_SIGNAL_COMPARE_EXACT_H
#define MAGNO_SIGNAL_COMPARE_EXACT_H

#include <cstdint>

#include "stream.h"

/* Where they differ: the index of the first change that differs, and for
 * each signal its first change and that one (when it has it) or how many
 * it has. */
struct ExactComparison {
    bool identical = false;
    uint64_t index = 0; /* identical: the number of changes */
    bool a_has = false, b_has = false;
    uint64_t a_first = 0, b_first = 0; /* sample indices */
    uint64_t a_at = 0, b_at = 0;       /* the change at `index`, where it is had */
    uint64_t a_count = 0, b_count = 0; /* the changes of one that has not */
};

ExactComparison compare_exact_stream(ChangeSource &a, uint32_t a_rate, ChangeSource &b, uint32_t b_rate);

#endif
