/*
 * Whether the progress line widens the sampling loop's worst gap. The
 * doctor's latency measurement (the loop's own pass under the tool's gate,
 * on the CPU the tool pins to) runs in rounds, alternately without and
 * with the progress thread printing on another CPU; the thread prints only
 * to a terminal, so its standard error is a pseudo-terminal opened here.
 * Prints each round and the ratio of the worst gaps, with over without.
 *
 *   bench_progress_gap [SECONDS_PER_ROUND [ROUNDS]]   (default 10 and 3)
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "doctor_latency.h"
#include "osdepend.h"
#include "platform.h"

namespace
{

volatile uint64_t position; /* what the loop would publish */

/* Standard error on a fresh pseudo-terminal while the object lives; its
 * master end is read, to see that the line was printed. */
struct TerminalStderr {
    int master = -1, saved = -1;
    bool open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return false;
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(slave, STDERR_FILENO);
        close(slave);
        return true;
    }
    /* Bytes the terminal received so far. */
    size_t drain()
    {
        size_t n = 0;
        char buf[4096];
        ssize_t got;
        while (master >= 0 && (got = read(master, buf, sizeof buf)) > 0)
            n += static_cast<size_t>(got);
        return n;
    }
    ~TerminalStderr()
    {
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
        if (master >= 0)
            close(master);
    }
};

void report(const char *what, const doctor_lat &r)
{
    std::printf("  %-8s worst %10s us, gaps beyond 125 us: %llu, beyond 22.7 us: %llu\n", what,
                doctor_us(r.worst, r.tps).c_str(), static_cast<unsigned long long>(r.rates[0].beyond),
                static_cast<unsigned long long>(r.rates[1].beyond));
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_progress_gap [SECONDS_PER_ROUND [ROUNDS]]\n");
        return 2;
    }
    plat_startup();
    if (!init_ticker(0)) {
        std::fprintf(stderr, "no time-stamp counter\n");
        return 1;
    }
    const std::vector<uint32_t> rates = {8000, 44100};
    std::vector<double> ratio;
    for (int i = 0; i < rounds; i++) {
        doctor_lat plain, shown;
        doctor_lat_run(plain, 0, seconds, rates);
        {
            TerminalStderr term;
            if (!term.open()) {
                std::printf("no pseudo-terminal: the progress thread cannot be started\n");
                return 1;
            }
            plat_progress_begin(PLAT_PROGRESS_CAPTURE, &position, 3600000, 8000);
            doctor_lat_run(shown, 0, seconds, rates);
            plat_progress_end();
            if (term.drain() == 0)
                std::printf("(the progress thread printed nothing: no second CPU?)\n");
        }
        std::printf("round %d, %u s each, CPU %d:\n", i + 1, seconds, sched_getcpu());
        report("without", plain);
        report("with", shown);
        ratio.push_back(plain.worst ? static_cast<double>(shown.worst) / static_cast<double>(plain.worst)
                                    : 0);
        std::fflush(stdout);
    }
    std::sort(ratio.begin(), ratio.end());
    std::printf("worst gap with the progress line / without: median %.2f over %d rounds (goal: not above 1, "
                "within the machine's own spread)\n",
                ratio[ratio.size() / 2], rounds);
    return 0;
}
