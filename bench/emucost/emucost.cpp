/*
 * Cost of one pass of the emulation's loop on this processor, beside one
 * counter read (goal: at most 2x), for a recorder at rest and for one
 * playing the demo cassette (every level change a pass that runs the
 * model and writes the port); and the longest gap between two passes.
 * Three seconds each. Prints ratios; no pass/fail.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cz8rl1.h"
#include "osdepend.h"
#include "recorder.h"

emucost_state emucost;

/* the rest of the machine: bench/common/bench_machine.cpp */
void plat_outb(uint16_t, uint8_t v)
{
    emucost.out = v;
    emucost.writes++;
}

static void *stop_after_a_while(void *)
{
    sleep(3);
    plat_break_request = 1;
    return nullptr;
}

/* ticks of one counter read, the best of several long runs */
static double counter_read(void)
{
    double best = 1e9;
    for (int k = 0; k < 5; k++) {
        const int n = 10000000;
        uint64_t t0 = __rdtsc(), x = 0;
        for (int i = 0; i < n; i++)
            x += plat_rdtsc();
        uint64_t t1 = __rdtsc();
        if (x == 1)
            std::puts("");
        double c = static_cast<double>(t1 - t0) / n;
        if (c < best)
            best = c;
    }
    return best;
}

int main()
{
    init_ticker(0);
    double tsc = counter_read();
    std::printf("counter: %.1f MHz, one read %.2f ns\n", ticks_per_sec / 1e6, tsc * 1e9 / ticks_per_sec);
    for (int playing : {0, 1}) {
        recorder_model::RecorderSetup setup;
        setup.cable =
            recorder_model::Cable{0x378, 0x50 ^ 0x40, 0x10, 0x40, 0x20, 0x379, 0x8F, 0x40, 0x20, 0x10};
        /* without control lines a key starts PLAY: the bench has no X1 to
         * send the frame */
        setup.no_control = playing != 0;
        std::string err;
        std::unique_ptr<recorder_model::Recorder> deck =
            recorder_model::Recorder::create(setup, nullptr, err);
        if (!deck) {
            std::printf("no recorder: %s\n", err.c_str());
            return 1;
        }
        emucost = emucost_state{};
        emucost.in = 0x50;
        cz8rl1_emulate_init(deck.get(), 0x378, 0x379, 0x70);
        if (playing)
            deck->key(0);
        cz8rl1_emu_holdup_ticks = ticks_per_sec / 8000;
        plat_break_request = 0;
        pthread_t th;
        pthread_create(&th, nullptr, stop_after_a_while, nullptr);
        uint64_t t0 = __rdtsc();
        int r;
        while ((r = cz8rl1_emulate(nullptr)) == CZ8RL1_EMU_FRAME) {
        }
        uint64_t t1 = __rdtsc();
        pthread_join(th, nullptr);
        double pass = static_cast<double>(t1 - t0) / static_cast<double>(cz8rl1_emu_passes);
        std::printf("%s: %llu passes, %llu port writes, pass %.2f ns = %.2f counter reads (goal <= 2), "
                    "longest gap %.1f us, hold-ups over 125 us %u\n",
                    playing ? "playing the demo" : "at rest         ",
                    static_cast<unsigned long long>(cz8rl1_emu_passes),
                    static_cast<unsigned long long>(emucost.writes), pass * 1e9 / ticks_per_sec, pass / tsc,
                    static_cast<double>(cz8rl1_emu_worst_ticks) * 1e6 / static_cast<double>(ticks_per_sec),
                    cz8rl1_emu_holdups);
    }
    return 0;
}
