/*
 * Builds test input in memory from fixed seeds and given samples, writes it through the shared
 * test kit, and calls the tool's main function directly with string streams in place of its output
 * and error streams.
 */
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

Bytes random_pulses(size_t bytes, uint32_t seed, unsigned lead)
{
    std::mt19937 rng(seed);
    std::vector<unsigned> widths = {lead};
    size_t total = lead;
    // The last run may pass the end by up to 8 samples; the resize below cuts it to the exact
    // size.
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
    std::string data;
    for (float s : samples) {
        uint32_t u = 0;
        if (float32) {
            std::memcpy(&u, &s, 4);
        } else {
            // Clamping comes first, as a sample beyond 1 would wrap to the other sign in 16 bits.
            // -0.5 becomes -16384, stored as 0xC000.
            u = uint16_t(std::lround(std::max(-1.0f, std::min(1.0f, s)) * 32767));
        }
        for (int i = 0; i < (float32 ? 4 : 2); i++)
            data.push_back(char(u >> (8 * i)));
    }
    write_file(path, testkit::wav_bytes(rate, unsigned(channels), float32 ? 32 : 16, float32, data));
}

ToolRun x1tap(const std::vector<std::string> &args)
{
    std::vector<std::string> a = {"x1tap"};
    a.insert(a.end(), args.begin(), args.end());
    // These pointers lead into the strings of a, which must stay unchanged until the call returns.
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    std::ostringstream out, err;
    int status = x1tap_main(int(a.size()), argv.data(), out, err);
    return ToolRun{status, out.str(), err.str()};
}
