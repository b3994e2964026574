#include "image_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

ScratchDir::ScratchDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "x1tape-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

static void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

Bytes x1emu_bytes(uint32_t rate, const Bytes &payload)
{
    Bytes b;
    put32(b, rate);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ttune_bytes(const char *name, uint8_t protect, uint8_t format, uint32_t frequency, uint32_t datasize,
                  uint32_t position, const Bytes &payload)
{
    uint8_t h[40] = {'T', 'A', 'P', 'E'};
    std::memcpy(h + 4, name, std::min<size_t>(std::strlen(name), 17));
    h[26] = protect;
    h[27] = format;
    const uint32_t words[3] = {frequency, datasize, position};
    for (int w = 0; w < 3; w++)
        for (int i = 0; i < 4; i++)
            h[28 + 4 * w + i] = uint8_t(words[w] >> (8 * i));
    Bytes b(h, h + 40);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

int open_descriptors()
{
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}
