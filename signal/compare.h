/*
 * Two signals compared by their level changes in time, each from its own
 * first change, whatever their rates: equal when every change lies within
 * one sample period of the coarser signal of its partner.
 */
#ifndef MAGNO_SIGNAL_COMPARE_H
#define MAGNO_SIGNAL_COMPARE_H

#include <cstddef>

#include "tapsignal.h"

struct CompareResult {
    bool identical = false;
    size_t changes = 0;                /* identical: the number of changes */
    size_t index = 0;                  /* otherwise: the first change that differs (0-based) */
    bool a_has = false, b_has = false; /* whether each has that change */
};

CompareResult compare_signals(const Signal &a, const Signal &b);

#endif
