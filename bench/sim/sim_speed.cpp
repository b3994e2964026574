/*
 * How much faster than real time the simulated machine runs:
 *  - a 10-minute capture at 8000 Hz of a tape full of signal;
 *  - an 8-minute playback at 8000 Hz onto a blank tape, then its 15 s
 *    idle stretch, with the longest a bit came after its deadline;
 *  - magno-sim as a user runs it, on a 60-minute tape full of pulses:
 *    captures at 8000, 44100 and 200000 Hz (goals 3000x, 1000x, 1000x) and
 *    a playback with --save-tape (goal 5000x), with each run's peak memory
 *    (the playback's goal: three times the larger of image and saved tape,
 *    and 16 MiB).
 * Prints the figures beside their goals; never fails.
 */
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "child_run.h"
#include "cz8rl1.h"
#include "magno.h"
#include "realtime.h"
#include "sim_machine.h"

namespace
{

double real_seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* An X1EMU image of pulses two to six samples wide. */
std::vector<uint8_t> signal_bits(size_t bytes, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(bytes, 0);
    size_t bit = 0, total = bytes * 8;
    int level = 1;
    while (bit < total) {
        size_t run = 2 + rng() % 5;
        for (size_t i = 0; i < run && bit < total; i++, bit++)
            if (level)
                b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        level ^= 1;
    }
    return b;
}

void init_machine(const sim::Options &opt)
{
    std::string err;
    if (!sim_machine_start(opt, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    init_ticker(1000000000ull);
    CZ8RL1_init(0x378, 0x3F, 0x20, 0x40, 0x80, 0x379, 0x00, 0x40, 0x20, 0x10);
    cz8rl1_controll = 1;
}

void stop_machine()
{
    std::string err;
    sim_machine_stop(err);
}

/* Minutes and seconds after `label` in the console text ("MM:SS" or
 * "MMmSSs" as `form` says), in seconds; 0 when absent. */
double console_minutes(const std::string &out, const std::string &label, const char *form = "%u:%u")
{
    size_t at = out.find(label);
    unsigned mm = 0, ss = 0;
    if (at == std::string::npos || std::sscanf(out.c_str() + at + label.size(), form, &mm, &ss) != 2)
        return 0;
    return mm * 60.0 + ss;
}

double file_mb(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    std::fseek(f, 0, SEEK_END);
    double mb = double(std::ftell(f)) / (1024.0 * 1024.0);
    std::fclose(f);
    return mb;
}

void whole_runs(const std::string &image_60)
{
    const std::string sim = MAGNO_SIM_PATH;
    const std::string out = "/tmp/magno-bench-out.tap", saved = "/tmp/magno-bench-saved.tap";
    const double in_mb = file_mb(image_60);
    struct {
        const char *rate;
        double goal;
    } captures[] = {{"8000", 3000}, {"44100", 1000}, {"200000", 1000}};
    for (const auto &c : captures) {
        std::remove(out.c_str());
        ChildRun r =
            child_run({sim, "--tape", image_60, "R", "-c1000", "-t70", std::string("-s") + c.rate, out});
        double virt = console_minutes(r.out, "サンプリング時間 ");
        std::printf(
            "60-min capture at %6s Hz: %6.1f s virtual in %6.3f s: %5.0fx real time (goal %.0fx: %s), "
            "peak %.0f MiB for a %.1f MiB image\n",
            c.rate, virt, r.seconds, virt / r.seconds, c.goal, virt / r.seconds >= c.goal ? "met" : "MISSED",
            r.peak_mb, file_mb(out));
    }
    std::remove(out.c_str());
    std::remove(saved.c_str());
    ChildRun w = child_run(
        {sim, "--blank", "3700", "--save-tape", saved, "--save-rate", "8000", "W", "-c1000", image_60});
    /* the image's length, then the 15 s of idle level recorded after it */
    double virt = console_minutes(w.out, "記録時間      : ", "%um%us") + 15;
    double goal_mb = memory_goal_mb(in_mb, file_mb(saved));
    std::printf("60-min W with --save-tape : %6.1f s virtual in %6.3f s: %5.0fx real time (goal 5000x: %s), "
                "peak %.0f MiB (goal %.0f MiB: %s)\n",
                virt, w.seconds, virt / w.seconds, virt / w.seconds >= 5000 ? "met" : "MISSED", w.peak_mb,
                goal_mb, w.peak_mb <= goal_mb ? "met" : "MISSED");
    std::remove(saved.c_str());
}

} // namespace

int main()
{
    const uint32_t rate = 8000;
    std::string path = "/tmp/magno-bench-tape.tap";
    {
        std::vector<uint8_t> bits = signal_bits(rate * 600 / 8, 7);
        FILE *f = std::fopen(path.c_str(), "wb");
        uint8_t hdr[4] = {static_cast<uint8_t>(rate & 0xFF), static_cast<uint8_t>(rate >> 8), 0, 0};
        std::fwrite(hdr, 1, 4, f);
        std::fwrite(bits.data(), 1, bits.size(), f);
        std::fclose(f);
    }

    /* capture */
    {
        sim::Options opt;
        opt.source = recorder_model::TapeSource::file;
        opt.tape_file = path;
        init_machine(opt);
        cmt_controll(CMT_PLAY);
        std::vector<uint8_t> buf(rate * 60 * 11 / 8);
        uint32_t size = static_cast<uint32_t>(buf.size());
        int32_t edges;
        double lo = 50, hi = 50;
        uint64_t v0 = sim_now_ns();
        auto t0 = std::chrono::steady_clock::now();
        int r = CZ8RL1_read_data(buf.data(), &size, &edges, 1, static_cast<int>(rate), &lo, &hi, 15);
        double real = real_seconds(t0);
        double virt = static_cast<double>(sim_now_ns() - v0) / 1e9;
        std::printf("capture  : end %d, %.1f s virtual in %.3f s real: %.0fx real time (goal 100x)\n", r,
                    virt, real, virt / real);
        stop_machine();
    }

    /* playback and its idle stretch */
    {
        sim::Options opt;
        opt.source = recorder_model::TapeSource::blank;
        opt.blank_sec = 600;
        init_machine(opt);
        cmt_controll(CMT_REC);
        std::vector<uint8_t> buf = signal_bits(rate * 480 / 8, 9);
        uint32_t size = static_cast<uint32_t>(buf.size());
        tickbase = ticker();
        tick_wait_usec(200000);
        sim_cpu.max_late = 0;
        uint64_t v0 = sim_now_ns();
        auto t0 = std::chrono::steady_clock::now();
        int r = cz8rl1_write_data(buf.data(), &size, rate, 1);
        double real = real_seconds(t0);
        double virt = static_cast<double>(sim_now_ns() - v0) / 1e9;
        std::printf("playback : end %d, %.1f s virtual in %.3f s real: %.0fx real time (goal 100x), "
                    "latest bit %.3f us after its deadline (goal 1 us)\n",
                    r, virt, real, virt / real, static_cast<double>(sim_ticks_to_ns(sim_cpu.max_late)) / 1e3);
        v0 = sim_now_ns();
        t0 = std::chrono::steady_clock::now();
        tickbase = ticker();
        tick_wait_usec(15000000);
        real = real_seconds(t0);
        virt = static_cast<double>(sim_now_ns() - v0) / 1e9;
        std::printf("idle     : %.1f s virtual in %.4f s real: %.0fx real time (goal 100x)\n", virt, real,
                    virt / real);
        cmt_controll(CMT_STOP);
        stop_machine();
    }
    std::remove(path.c_str());

    /* the whole program on a 60-minute tape */
    {
        std::vector<uint8_t> bits = signal_bits(rate * 3600 / 8, 7);
        FILE *f = std::fopen(path.c_str(), "wb");
        uint8_t hdr[4] = {static_cast<uint8_t>(rate & 0xFF), static_cast<uint8_t>(rate >> 8), 0, 0};
        std::fwrite(hdr, 1, 4, f);
        std::fwrite(bits.data(), 1, bits.size(), f);
        std::fclose(f);
        whole_runs(path);
        std::remove(path.c_str());
    }
    return 0;
}
