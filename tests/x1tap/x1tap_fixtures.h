/*
 * Fixtures of the x1tap tests: the shared test kit's folders and image
 * bytes, pulses and WAV files written byte by byte, and x1tap run in-process.
 */
#ifndef X1TAP_TESTS_FIXTURES_H
#define X1TAP_TESTS_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "image_bytes.h"
#include "tapsignal.h"
#include "temp_dir.h"

using testkit::bits_of_runs;
using testkit::read_bytes;
using testkit::TempDir;
using testkit::ttune_bytes;
using testkit::write_file;
using testkit::x1emu_bytes;

bool exists(const std::string &path);

/* Pulses of random widths (2 to 9 samples), the way a tape's data looks
 * at 8000 Hz, behind a leader of `lead` LOW samples. */
Bytes random_pulses(size_t bytes, uint32_t seed, unsigned lead = 40);

/* A WAV file: 16-bit integer or 32-bit float samples, interleaved. */
void write_wav(const std::string &path, uint32_t rate, int channels, bool float32,
               const std::vector<float> &samples);

struct ToolRun {
    int status;
    std::string out, err;
};
ToolRun x1tap(const std::vector<std::string> &args);

#endif
