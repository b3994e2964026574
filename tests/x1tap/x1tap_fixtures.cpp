#include "x1tap_fixtures.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "cli.h"

Scratch::Scratch()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "x1tap-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

Scratch::~Scratch()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool exists(const std::string &path)
{
    return std::filesystem::exists(path);
}

void write_bytes(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

Bytes read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes bits_of_runs(bool first_high, const std::vector<unsigned> &widths)
{
    Bytes b;
    size_t bit = 0;
    bool level = first_high;
    for (unsigned w : widths) {
        for (unsigned i = 0; i < w; i++, bit++) {
            if (bit / 8 >= b.size())
                b.push_back(0);
            if (level)
                b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
        level = !level;
    }
    return b;
}

static void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

Bytes x1emu_file(uint32_t rate, const Bytes &payload)
{
    Bytes b;
    put32(b, rate);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ttune_file(uint32_t rate, uint32_t datasize, const Bytes &payload, const char *name, uint8_t protect,
                 uint8_t format, uint32_t position)
{
    uint8_t h[40] = {'T', 'A', 'P', 'E'};
    std::memcpy(h + 4, name, std::min<size_t>(std::strlen(name), 17));
    h[26] = protect;
    h[27] = format;
    Bytes b(h, h + 28);
    put32(b, rate);
    put32(b, datasize);
    put32(b, position);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes random_pulses(size_t bytes, uint32_t seed, unsigned lead)
{
    std::mt19937 rng(seed);
    std::vector<unsigned> widths = {lead};
    size_t total = lead;
    while (total < bytes * 8) {
        unsigned w = 2 + rng() % 8;
        widths.push_back(w);
        total += w;
    }
    Bytes b = bits_of_runs(false, widths);
    b.resize(bytes);
    return b;
}

void write_wav(const std::string &path, uint32_t rate, int channels, bool float32,
               const std::vector<float> &samples)
{
    const uint32_t width = float32 ? 4 : 2;
    const uint32_t data = uint32_t(samples.size()) * width;
    Bytes b = {'R', 'I', 'F', 'F'};
    put32(b, 36 + data);
    for (char c : std::string("WAVEfmt "))
        b.push_back(uint8_t(c));
    put32(b, 16);
    b.push_back(float32 ? 3 : 1);
    b.push_back(0);
    b.push_back(uint8_t(channels));
    b.push_back(0);
    put32(b, rate);
    put32(b, rate * uint32_t(channels) * width);
    b.push_back(uint8_t(channels * int(width)));
    b.push_back(0);
    b.push_back(uint8_t(width * 8));
    b.push_back(0);
    for (char c : std::string("data"))
        b.push_back(uint8_t(c));
    put32(b, data);
    for (float s : samples) {
        if (float32) {
            uint32_t u;
            std::memcpy(&u, &s, 4);
            put32(b, u);
        } else {
            long v = std::lround(std::max(-1.0f, std::min(1.0f, s)) * 32767);
            b.push_back(uint8_t(v & 0xff));
            b.push_back(uint8_t((v >> 8) & 0xff));
        }
    }
    write_bytes(path, b);
}

ToolRun x1tap(const std::vector<std::string> &args)
{
    std::vector<std::string> a = {"x1tap"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    std::ostringstream out, err;
    int status = x1tap_main(int(a.size()), argv.data(), out, err);
    return ToolRun{status, out.str(), err.str()};
}
