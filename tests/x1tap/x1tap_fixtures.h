/*
 * Fixtures of the x1tap tests: a scratch directory, images and WAV files
 * written byte by byte, and x1tap run in-process.
 */
#ifndef X1TAP_TESTS_FIXTURES_H
#define X1TAP_TESTS_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tapsignal.h"

using Bytes = std::vector<uint8_t>;

class Scratch
{
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool exists(const std::string &path);
void write_bytes(const std::string &path, const Bytes &b);
Bytes read_bytes(const std::string &path);

/* A sample bit stream from runs: the level of the first run, then widths. */
Bytes bits_of_runs(bool first_high, const std::vector<unsigned> &widths);
Bytes x1emu_file(uint32_t rate, const Bytes &payload);
Bytes ttune_file(uint32_t rate, uint32_t datasize, const Bytes &payload, const char *name = "XMIL T-TUNE",
                 uint8_t protect = 0, uint8_t format = 1, uint32_t position = 0);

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
