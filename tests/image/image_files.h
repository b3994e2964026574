/*
 * Helpers of the image tests: a scratch directory per test, whole files
 * written and read back as bytes.
 */
#ifndef MAGNO_TESTS_IMAGE_FILES_H
#define MAGNO_TESTS_IMAGE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class ScratchDir
{
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);

/* Little-endian 32-bit word, then the given payload. */
Bytes x1emu_bytes(uint32_t rate, const Bytes &payload = {});
/* A T-TUNE header with the given fields, then the payload. */
Bytes ttune_bytes(const char *name, uint8_t protect, uint8_t format, uint32_t frequency, uint32_t datasize,
                  uint32_t position, const Bytes &payload = {});

/* Files this process holds open (Linux /proc). */
int open_descriptors();

#endif
