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

bool exists(const std::string &path)
{
    return std::filesystem::exists(path);
}

static void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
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
    write_file(path, b);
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
