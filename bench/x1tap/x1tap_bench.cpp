/*
 * x1tap against its goals, on a 60-minute tape full of pulses:
 *  - convert of an 8000 Hz image (format only, and to 44100 Hz): < 1 s;
 *  - compare of the image with its 44100 Hz conversion: < 1 s;
 *  - wav2tap of a 44.1 kHz 16-bit mono recording: >= 200x real time;
 *  - the built x1tap as a process: peak memory of convert, compare, pulses
 *    (goal: three times the larger of input and output, and 16 MiB) and
 *    wav2tap (goal 64 MiB); convert against cp of the same file (goal:
 *    within 10 times) and wav2tap against sox turning the same recording
 *    into raw 8-bit samples (goal: no slower), where sox is installed.
 * Each run goes through the command as a user calls it, file reads and
 * writes included. Prints the results against the goals; never fails.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "child_run.h"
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

double file_mb(const std::string &path)
{
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : double(n) / (1024.0 * 1024.0);
}

/* The median wall time of three runs (the last run's other figures). */
ChildRun median_run(const std::vector<std::string> &args, const std::string &remove_first)
{
    std::vector<double> t;
    ChildRun r;
    for (int i = 0; i < 3; i++) {
        if (!remove_first.empty())
            std::remove(remove_first.c_str());
        r = child_run(args);
        t.push_back(r.seconds);
    }
    std::sort(t.begin(), t.end());
    r.seconds = t[1];
    return r;
}

void memory_line(const char *what, const ChildRun &r, double goal_mb)
{
    if (r.status != 0) {
        std::printf("%-34s failed (exit status %d)\n", what, r.status);
        return;
    }
    std::printf("%-34s peak %6.1f MiB (goal <= %.1f MiB: %s), %.3f s\n", what, r.peak_mb, goal_mb,
                r.peak_mb <= goal_mb ? "met" : "MISSED", r.seconds);
}

/* The program as a user runs it, one process per command. */
void whole_runs(const std::string &dir, const std::string &img, const std::string &wav)
{
    const std::string x = X1TAP_PATH;
    const std::string t = dir + "/p-t.tap", r = dir + "/p-r.tap", w = dir + "/p-w.tap";
    const double img_mb = file_mb(img);
    ChildRun c = median_run({x, "convert", img, t, "--to", "ttune"}, t);
    memory_line("process: convert to T-TUNE", c, memory_goal_mb(img_mb, file_mb(t)));
    ChildRun cp = median_run({"/bin/cp", img, dir + "/p-cp.tap"}, "");
    std::printf("%-34s %.1fx the time of cp (goal <= 10x: %s)\n", "process: convert to T-TUNE",
                c.seconds / cp.seconds, c.seconds <= 10 * cp.seconds ? "met" : "MISSED");
    ChildRun c2 = median_run({x, "convert", img, r, "--rate", "44100"}, r);
    memory_line("process: convert to 44100 Hz", c2, memory_goal_mb(img_mb, file_mb(r)));
    ChildRun cmp = median_run({x, "compare", img, r}, "");
    memory_line("process: compare with its twin", cmp, memory_goal_mb(file_mb(r), 0));
    ChildRun pl = median_run({x, "pulses", img}, "");
    memory_line("process: pulses", pl, memory_goal_mb(img_mb, 0));
    if (wav.empty())
        return;
    ChildRun wt = median_run({x, "wav2tap", wav, w}, w);
    memory_line("process: wav2tap 44.1 kHz", wt, 64);
    const char *sox = "/usr/bin/sox";
    if (access(sox, X_OK) != 0) {
        std::printf("%-34s sox is not installed: not compared\n", "process: wav2tap");
        return;
    }
    ChildRun sx = median_run({sox, wav, "-t", "raw", "-b", "8", "-e", "unsigned", dir + "/p-sox.raw"}, "");
    std::printf("%-34s %.2fx the time of sox to raw 8-bit (goal <= 1x: %s)\n", "process: wav2tap",
                wt.seconds / sx.seconds, wt.seconds <= sx.seconds ? "met" : "MISSED");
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
    sig = Signal(); /* not held while the commands run */

    double t = run({"convert", img, dir + "/t.tap", "--to", "ttune"}, failure);
    report("convert to T-TUNE", t, 1, failure);
    t = run({"convert", img, dir + "/r.tap", "--rate", "44100"}, failure);
    report("convert to 44100 Hz", t, 1, failure);
    t = run({"compare", img, dir + "/r.tap"}, failure);
    report("compare with its 44100 Hz twin", t, 1, failure);

    std::string wav;
    if (!X1TAP_HAVE_SNDFILE) {
        std::printf("wav2tap: built without libsndfile, not measured\n");
    } else {
        wav = dir + "/tape.wav";
        /* the recording as tap2wav makes it; its writing is not timed */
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
    whole_runs(dir, img, wav);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
