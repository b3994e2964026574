/*
 * The cassette in the simulated recorder: its recording as a list of level
 * changes along the tape, and the tape's length.
 *
 * Tape time is the time the tape takes to pass the head at play speed, in
 * integer nanoseconds from the tape's start. The level at tape time p is
 * the level at the start, flipped once for every change at or before p.
 */
#ifndef MAGNO_RECORDER_MODEL_CASSETTE_H
#define MAGNO_RECORDER_MODEL_CASSETTE_H

#include <cstdint>
#include <string>
#include <vector>

#include "edge_list.h"

namespace recorder_model
{

/* A program search stops at a program that follows at least this much
 * tape without a level change, this far ahead of its first change. */
constexpr uint64_t search_gap_ns = 1000000000;
constexpr uint64_t search_lead_ns = 500000000;

struct Cassette {
    bool first_high = false; /* level at tape time 0 */
    EdgeList edges;          /* strictly increasing, each in (0, length) */
    uint64_t length = 0;     /* the whole tape */

    /* Level at tape time p (a change at p is already in effect). */
    bool level_at(uint64_t p) const;
    /* Index of the first change after p. */
    size_t next_edge(uint64_t p) const;

    /* Where a forward search from p stops: ahead of the first program
     * after a stretch of at least search_gap_ns without a change counted
     * from p; `length` when there is none. */
    uint64_t search_forward(uint64_t p) const;
    /* Where a backward search from p stops: ahead of the nearest program
     * start (a change after such a gap, or the first change on the tape)
     * whose stopping place lies before p; 0 when there is none. */
    uint64_t search_backward(uint64_t p) const;

    /* Record over [from, to): the level there becomes `level`, changed at
     * the tape times in `changes` (increasing, in [from, to)); outside the
     * stretch the recording stays as it was. */
    void replace(uint64_t from, uint64_t to, bool level, const std::vector<uint64_t> &changes);
    /* The same, using `changes` itself as the room it needs. */
    void replace(uint64_t from, uint64_t to, bool level, EdgeList &&changes);

    /* Tape time right after the last change (0 for a blank tape). */
    uint64_t last_change() const { return edges.empty() ? 0 : edges.back(); }
};

/* Tape time of sample k of a stream at `rate` samples per second: the
 * sample's start, so level changes fall on sample boundaries. */
inline uint64_t sample_time_ns(uint64_t k, uint32_t rate)
{
    return k * 1000000000ull / rate;
}

/* Load a recording from a tape image (X1EMU or XMIL T-TUNE) or, when the
 * file starts with a RIFF header, a WAV file. `rec_len` is the length of
 * the recording itself. False with a one-line err when it cannot be read. */
bool cassette_load(const std::string &path, Cassette &c, uint64_t &rec_len, std::string &err);

/* The samples of the whole tape at `rate` a second: those whose start
 * lies within it. */
uint64_t cassette_sample_count(const Cassette &c, uint32_t rate);

/* The recording as a sample bit stream: `rate` samples per second over the
 * whole tape, each the level at the sample's start. */
std::vector<uint8_t> cassette_samples(const Cassette &c, uint32_t rate);

/* The first n samples of the tape at `rate` a second into out (room for
 * (n + 7) / 8 bytes, zeroed), each the level at the sample's start. */
void cassette_fill(const Cassette &c, uint32_t rate, uint8_t *out, uint64_t n);

/* Whether the whole tape can be stored as an X1EMU image at `rate` under
 * path (see outfile.h; an existing file only with force), found out
 * before the run that fills it. False with a one-line err. */
bool cassette_save_check(const Cassette &c, const std::string &path, uint32_t rate, bool force,
                         std::string &err, int stdout_fd = 1);

/* Store the whole tape as an X1EMU image at `rate`: written under a
 * temporary name and put in place complete, or not at all. "-" is
 * standard output, found at stdout_fd (the image copied into it once
 * complete). */
bool cassette_save(const Cassette &c, const std::string &path, uint32_t rate, bool force, std::string &err,
                   int stdout_fd = 1);

} // namespace recorder_model

#endif
