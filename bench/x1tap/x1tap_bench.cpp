/*
 * x1tap against its goals, on a 60-minute tape full of pulses:
 *  - convert of an 8000 Hz image (format only, and to 44100 Hz): < 1 s;
 *  - compare of the image with its 44100 Hz conversion: < 1 s;
 *  - wav2tap of a 44.1 kHz 16-bit mono recording: >= 200x real time.
 * Each run goes through the command as a user calls it, file reads and
 * writes included. Prints the results against the goals; never fails.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli.h"
#include "tapfile.h"
#include "tapsignal.h"
#include "wavsig.h"

namespace
{

const uint64_t minutes = 60;

double run(std::vector<std::string> args, std::string &failure)
{
    args.insert(args.begin(), "x1tap");
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    std::ostringstream out, err;
    auto t0 = std::chrono::steady_clock::now();
    int status = x1tap_main(int(args.size()), argv.data(), out, err);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    failure = status == 0 ? std::string() : err.str() + out.str();
    return s;
}

/* Pulses two to nine samples wide at 8000 Hz, the density of tape data. */
Signal tape_signal(uint32_t rate, uint64_t samples)
{
    std::mt19937 rng(1);
    Signal s;
    s.rate = rate;
    s.samples = samples;
    for (uint64_t at = 2 + rng() % 8; at < samples; at += 2 + rng() % 8)
        s.edges.push_back(at);
    return s;
}

void report(const char *what, double secs, double goal_secs, const std::string &failure)
{
    if (!failure.empty()) {
        std::printf("%-34s failed: %s", what, failure.c_str());
        return;
    }
    std::printf("%-34s %7.3f s (goal < %.0f s: %s, %.1fx margin)\n", what, secs, goal_secs,
                secs < goal_secs ? "met" : "MISSED", goal_secs / secs);
}

} // namespace

int main()
{
    std::string dir =
        (std::filesystem::temp_directory_path() / ("x1tap-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    std::string img = dir + "/tape.tap", failure;

    Signal sig = tape_signal(8000, minutes * 60 * 8000);
    std::string err;
    if (!tap_save(img, sig, false, true, err)) {
        std::printf("cannot write the image: %s\n", err.c_str());
        return 0;
    }
    std::printf("60-minute 8000 Hz image: %zu level changes\n", sig.edges.size());

    double t = run({"convert", img, dir + "/t.tap", "--to", "ttune"}, failure);
    report("convert to T-TUNE", t, 1, failure);
    t = run({"convert", img, dir + "/r.tap", "--rate", "44100"}, failure);
    report("convert to 44100 Hz", t, 1, failure);
    t = run({"compare", img, dir + "/r.tap"}, failure);
    report("compare with its 44100 Hz twin", t, 1, failure);

    if (!X1TAP_HAVE_SNDFILE) {
        std::printf("wav2tap: built without libsndfile, not measured\n");
    } else {
        /* the recording as tap2wav makes it; its writing is not timed */
        std::string wav = dir + "/tape.wav";
        run({"tap2wav", img, wav, "--rate", "44100"}, failure);
        if (!failure.empty()) {
            std::printf("tap2wav failed: %s", failure.c_str());
        } else {
            t = run({"wav2tap", wav, dir + "/w.tap"}, failure);
            double real = double(minutes * 60);
            if (failure.empty())
                std::printf("%-34s %7.3f s: %.0fx real time (goal 200x: %s)\n", "wav2tap 44.1 kHz mono", t,
                            real / t, real / t >= 200 ? "met" : "MISSED");
            else
                std::printf("wav2tap failed: %s", failure.c_str());
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
