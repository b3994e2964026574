/*
 * The hold-ups of this machine itself, beneath everything of ours: a bare
 * loop that does nothing but read the time-stamp counter, pinned to one
 * CPU, memory locked, under SCHED_FIFO where it is allowed. Every gap
 * between two reads is time the CPU was taken away (an interrupt, the
 * hypervisor, the kernel's own work). It prints the longest gap of every
 * second and, for the whole run, how many gaps exceeded half a sample
 * period and a whole one at 44100 and at 8000 Hz, per minute: a capture
 * loop that must see every level change on time can do no better.
 *
 * bench_bare_gaps [SECONDS [CPU]]   (default 60 s, the CPU it runs on)
 * Run it on a quiet CPU, one series at a time; it never fails a build.
 */
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

/* counter ticks a second, against the monotonic clock over 200 ms */
double counter_rate()
{
    double s0 = now_s();
    uint64_t t0 = __rdtsc();
    while (now_s() - s0 < 0.2) {
    }
    double s1 = now_s();
    uint64_t t1 = __rdtsc();
    return double(t1 - t0) / (s1 - s0);
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0)
        seconds = 60;
    int cpu = argc > 2 ? std::atoi(argv[2]) : sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    bool pinned = sched_setaffinity(0, sizeof set, &set) == 0;
    bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    struct sched_param sp;
    std::memset(&sp, 0, sizeof sp);
    sp.sched_priority = 49;
    bool fifo = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
    const double rate = counter_rate();
    std::printf("bare counter loop on CPU %d%s, %s, %s, counter %.1f MHz, %d s\n", cpu,
                pinned ? "" : " (not pinned)", locked ? "memory locked" : "memory not locked",
                fifo ? "SCHED_FIFO 49" : "normal scheduling", rate / 1e6, seconds);

    /* thresholds: half and a whole sample period at 44100 and 8000 Hz */
    const double limit_us[] = {1e6 / 44100 / 2, 1e6 / 44100, 1e6 / 8000 / 2, 1e6 / 8000, 1000};
    const int nlimits = sizeof limit_us / sizeof limit_us[0];
    uint64_t limit_ticks[nlimits];
    for (int i = 0; i < nlimits; i++)
        limit_ticks[i] = uint64_t(limit_us[i] * rate / 1e6);
    uint64_t over[nlimits] = {};
    const uint64_t second = uint64_t(rate);
    uint64_t start = __rdtsc(), prev = start, next = start + second, worst = 0, worst_all = 0, passes = 0;
    std::printf("second  longest gap (us)\n");
    for (int s = 0; s < seconds;) {
        uint64_t t = __rdtsc();
        uint64_t gap = t - prev;
        prev = t;
        passes++;
        if (gap > limit_ticks[0]) {
            for (int i = 0; i < nlimits; i++)
                if (gap > limit_ticks[i])
                    over[i]++;
            if (gap > worst)
                worst = gap;
        }
        if (t >= next) {
            /* printing is outside the measured stretch: the next gap
             * starts after it */
            std::printf("%6d  %.1f\n", ++s, double(worst) * 1e6 / rate);
            std::fflush(stdout);
            if (worst > worst_all)
                worst_all = worst;
            worst = 0;
            next += second;
            prev = __rdtsc();
        }
    }
    const double minutes = seconds / 60.0;
    std::printf("longest gap %.1f us; %.1f ns a pass\n", double(worst_all) * 1e6 / rate,
                double(prev - start) / double(passes) * 1e9 / rate);
    for (int i = 0; i < nlimits; i++)
        std::printf("gaps over %7.1f us: %llu (%.1f a minute)\n", limit_us[i], (unsigned long long)over[i],
                    double(over[i]) / minutes);
    return 0;
}
