/*
 * Sound recordings of a cassette signal (WAV and whatever else libsndfile
 * reads), turned into level changes, and square-wave WAV files written
 * from level changes. X1TAP_HAVE_SNDFILE is 1 when the library was found;
 * without it every function fails with a message saying so.
 *
 * Reading: all channels are mixed to one, the DC offset is removed (the
 * centre between the recording's robust extremes), and a level change is
 * decided with hysteresis around that centre, then placed where the
 * signal crossed the centre, interpolated between two samples. Above the
 * centre is HIGH; a leading silence (inside the hysteresis band) is LOW.
 */
#ifndef MAGNO_SIGNAL_WAVSIG_H
#define MAGNO_SIGNAL_WAVSIG_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef X1TAP_HAVE_SNDFILE
#define X1TAP_HAVE_SNDFILE 0
#endif

/* What a reading may be told and what it found besides the changes. */
struct WavReadInfo {
    bool invert = false;     /* the recording's polarity turned over (a player that inverts) */
    uint64_t non_finite = 0; /* samples that were no number */
    /* the largest distance of a sample from the centre, and the distance
     * a sample has to pass for a level change (full scale is 1) */
    double peak = 0, threshold = 0;
};

/* The level changes of a recording, in nanoseconds from its start; the
 * level before the first one; the recording's length. Only a regular
 * file is read. Samples that are no number (NaN, infinities in a float
 * recording) are taken as the sample before them; every finite sample,
 * however far beyond full scale, is a sample. `info`, when given, says
 * how to read and receives what was found. */
bool wav_read_levels(const char *path, std::vector<uint64_t> &edges_ns, bool &first_high, uint64_t &length_ns,
                     std::string &err, WavReadInfo *info = nullptr);

/* The same, each change handed to `edge_ns` as it is found, in order
 * (length_ns and first_high are set before the first one). */
bool wav_read_levels(const char *path, const std::function<void(uint64_t)> &edge_ns, bool &first_high,
                     uint64_t &length_ns, std::string &err, WavReadInfo *info = nullptr);

/* A 16-bit mono square wave of `frames` samples at `rate`: `first_high`
 * up to the first index in `edges`, then alternating. */
bool wav_write_square(const char *path, uint32_t rate, uint64_t frames, bool first_high,
                      const std::vector<uint64_t> &edges, std::string &err);
/* The same, the changes taken one by one from next_edge (false: no more). */
bool wav_write_square(const char *path, uint32_t rate, uint64_t frames, bool first_high,
                      const std::function<bool(uint64_t &)> &next_edge, std::string &err);

#endif
