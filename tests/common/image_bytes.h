/*
 * Tape images, sample bit streams and WAV files made byte by byte, for the
 * tests to read with the code under test, and whole files written and
 * read back.
 * Each comes as a byte string (std::string) and as bytes (Bytes).
 */
#ifndef MAGNO_TESTS_IMAGE_BYTES_H
#define MAGNO_TESTS_IMAGE_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace testkit
{

/* A minimal X1EMU image: the rate word (little-endian), then the payload. */
std::string x1emu_bytes(uint32_t rate, const std::string &payload);
Bytes x1emu_bytes(uint32_t rate, const Bytes &payload = {});

/* An XMIL T-TUNE image with these header fields, then the payload. */
std::string ttune_bytes(uint32_t rate, uint32_t datasize, const std::string &payload, uint8_t protect = 0,
                        uint8_t format = 1, uint32_t position = 0, const char *name = "XMIL T-TUNE");
Bytes ttune_bytes(uint32_t rate, uint32_t datasize, const Bytes &payload, uint8_t protect = 0,
                  uint8_t format = 1, uint32_t position = 0, const char *name = "XMIL T-TUNE");

/* A sample bit stream (earliest sample in bit 7) from runs of alternating
 * levels: the first LOW, as a byte string; or the first as given. */
std::string bits_from_runs(const std::vector<uint32_t> &runs);
Bytes bits_of_runs(bool first_high, const std::vector<unsigned> &widths);

/* A WAV file (RIFF, a plain "fmt " chunk, then "data") around sample
 * data already encoded: integer PCM or, with is_float, IEEE floats of
 * `bits` bits, channels interleaved, little-endian. */
std::string wav_bytes(uint32_t rate, unsigned channels, unsigned bits, bool is_float,
                      const std::string &data);
/* A mono WAV file of these samples. */
std::string wav_bytes(uint32_t rate, const std::vector<int16_t> &samples);
std::string wav_bytes(uint32_t rate, const std::vector<float> &samples);
std::string wav_bytes(uint32_t rate, const std::vector<double> &samples);

void write_file(const std::string &path, const std::string &bytes);
void write_file(const std::string &path, const Bytes &bytes);
std::string read_file(const std::string &path);
Bytes read_bytes(const std::string &path);

} // namespace testkit

#endif
