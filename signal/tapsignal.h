/*
 * A tape signal as it is worked on: its level changes, not its samples.
 *
 * The image's sample s stands for the interval [s/rate, (s+1)/rate); a
 * level change at index n means samples n-1 and n differ, so it happened
 * at n/rate seconds. The level before the first change is `first_high`.
 */
#ifndef MAGNO_SIGNAL_TAPSIGNAL_H
#define MAGNO_SIGNAL_TAPSIGNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct Signal {
    uint32_t rate = 8000;        /* samples per second */
    uint64_t samples = 0;        /* length */
    bool first_high = false;     /* level of sample 0 */
    std::vector<uint64_t> edges; /* indices of level changes, ascending, in 1..samples-1 */
};

/* The level changes of the first `samples` bits of a sample bit stream
 * (earliest sample in bit 7); bits beyond the bytes given are LOW. Works a
 * 64-bit word at a time. */
Signal signal_from_bits(const uint8_t *bits, size_t bytes, uint64_t samples, uint32_t rate);

/* The sample bit stream of a signal, rounded up to whole bytes; the
 * padding repeats the last level so that it adds no level change. */
/* 64 samples of a sample bit stream, the earliest in bit 63, from 8 bytes. */
inline uint64_t signal_load_word(const uint8_t *p)
{
    uint64_t w = 0;
    for (int i = 0; i < 8; i++)
        w = w << 8 | p[i];
    return w;
}

/* The level changes among the `n` samples of a sample bit stream
 * (earliest in bit 7, `bytes` of it readable) whose first is sample
 * `base` of the signal, appended to `out` as signal indices. `prev` is
 * the level (0 or 1) of the sample before them, and is left at the level
 * of the last. Works a 64-bit word at a time. */
void signal_scan_changes(const uint8_t *bits, size_t bytes, uint64_t n, uint64_t base, uint64_t &prev,
                         std::vector<uint64_t> &out);

/* The same, only counted: how many there are, and the first and the last
 * of them (left as they are where there are none). */
uint64_t signal_count_changes(const uint8_t *bits, size_t bytes, uint64_t n, uint64_t base, uint64_t &prev,
                              uint64_t &first, uint64_t &last);

/* Set samples [a, b) of a sample bit stream (earliest in bit 7) to HIGH. */
void signal_fill_high(uint8_t *bits, uint64_t a, uint64_t b);

std::vector<uint8_t> signal_to_bits(const Signal &sig);

/* Time of sample index n in nanoseconds, rounded. */
uint64_t signal_index_ns(uint64_t n, uint32_t rate);
/* Nearest sample index of a time in nanoseconds. */
uint64_t signal_ns_index(uint64_t ns, uint32_t rate);

/* The level after the i-th change (0-based). */
inline bool signal_level_after(const Signal &sig, size_t i)
{
    return sig.first_high != (i % 2 == 0);
}

/* Merge an ascending list of (possibly coinciding) change positions into
 * a valid change list on [0, samples): changes that land on the same
 * index cancel in pairs, a change at 0 flips the first level, and changes
 * at or beyond the end are dropped. Returns the runs lost. */
uint64_t signal_settle(Signal &sig, std::vector<uint64_t> &&positions);

#endif
