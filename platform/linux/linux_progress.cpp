/*
 * The progress line of a long capture or playback on the real machine.
 *
 * The timed loop may not print, call or wait: it only stores how far it
 * is, once per byte. A second thread reads that and rewrites one line on
 * standard error once a second. It must not disturb the loop:
 *   - it runs on another CPU than the loop's, under normal scheduling
 *     (threads inherit the creator's real-time policy and its one-CPU
 *     affinity, so both are set explicitly);
 *   - it sleeps between updates and wakes on its own timer, never on
 *     anything the loop does;
 *   - it touches no memory mapping while the loop runs (a small stack
 *     given at creation, no malloc, no stdio; only snprintf into its
 *     stack and write()): a change of the address space would send a
 *     TLB shoot-down interrupt to the loop's CPU;
 *   - it blocks every signal, so that Ctrl-C and the like reach the main
 *     thread, whose handler knows about the loop.
 * Where the machine has no CPU besides the loop's, there is no line.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <poll.h>
#include <unistd.h>

#include "platform.h"
#include "linux_cpu.h"
#include "linux_keys.h"
#include "linux_files.h"
#include "linux_progress.h"

namespace
{

struct Display {
    pthread_t thread;
    bool running = false;
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;
    bool stop = false;
    int kind = 0;
    const volatile uint64_t *progress = nullptr;
    uint32_t total = 0, rate = 0;
    int shown = 0;
};

Display disp;

/* The CPUs this process was allowed at start, before the gate pinned it
 * to one: the display goes to one of the others. Taken by a constructor,
 * which runs before main(). */
cpu_set_t start_cpus;
bool start_cpus_known = false;

__attribute__((constructor)) void save_start_cpus()
{
    CPU_ZERO(&start_cpus);
    start_cpus_known = sched_getaffinity(0, sizeof start_cpus, &start_cpus) == 0;
}

void *display_main(void *)
{
    /* a lower share than the tool's main thread; raising the nice value
     * is always permitted */
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);

    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&disp.mu);
    while (!disp.stop) {
        next.tv_sec += 1;
        while (!disp.stop && pthread_cond_timedwait(&disp.wake, &disp.mu, &next) != ETIMEDOUT) {
        }
        if (disp.stop)
            break;
        char line[96];
        int n = plat_progress_format(line, sizeof line, disp.kind, *disp.progress, disp.total, disp.rate);
        plat_progress_show(STDERR_FILENO, line, n, &disp.shown);
    }
    pthread_mutex_unlock(&disp.mu);
    return nullptr;
}

} // namespace

static bool pick_display_cpus(const cpu_set_t *allowed, int self, const char *isolated, int ncpus,
                              cpu_set_t *out)
{
    CPU_ZERO(out);
    if (allowed) {
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (c != self && CPU_ISSET(c, allowed))
                CPU_SET(c, out);
        if (CPU_COUNT(out) > 0)
            return true;
    }
    /* The tool was started on the loop's CPU alone (taskset onto an
     * isolated CPU, say): the display goes to the CPUs that are left for
     * general work, the ones not isolated. */
    cpu_set_t iso;
    CPU_ZERO(&iso);
    if (isolated)
        for (int c : linux_cpu_parse_list(isolated))
            if (c < CPU_SETSIZE)
                CPU_SET(c, &iso);
    for (int c = 0; c < ncpus && c < CPU_SETSIZE; c++)
        if (c != self && !CPU_ISSET(c, &iso))
            CPU_SET(c, out);
    return CPU_COUNT(out) > 0;
}

bool linux_display_cpus(const cpu_set_t *allowed, int self, const char *isolated, const char *siblings,
                        int ncpus, cpu_set_t *out)
{
    if (!pick_display_cpus(allowed, self, isolated, ncpus, out))
        return false;
    /* A hardware thread of the loop's own core shares its execution units
     * and caches: kept off it where another CPU is left. */
    if (siblings) {
        cpu_set_t other = *out;
        for (int c : linux_cpu_parse_list(siblings))
            if (c < CPU_SETSIZE)
                CPU_CLR(c, &other);
        if (CPU_COUNT(&other) > 0)
            *out = other;
    }
    return true;
}

/* The CPUs of a helper thread: not the loop's (see linux_display_cpus). */
static bool helper_cpus(cpu_set_t *cpus)
{
    char isolated[256];
    bool have_iso = linux_read_small_file("/sys/devices/system/cpu/isolated", isolated, sizeof isolated);
    long ncpus = sysconf(_SC_NPROCESSORS_CONF);
    int self = sched_getcpu();
    char path[96], siblings[256];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list", self);
    bool have_sib = self >= 0 && linux_read_small_file(path, siblings, sizeof siblings);
    return linux_display_cpus(start_cpus_known ? &start_cpus : nullptr, self, have_iso ? isolated : nullptr,
                              have_sib ? siblings : nullptr, ncpus > 0 ? static_cast<int>(ncpus) : 1, cpus);
}

/* A helper thread under normal scheduling on those CPUs, every signal
 * blocked (they reach the main thread, whose handler knows the loop). */
static bool start_helper(pthread_t *thread, void *(*fn)(void *), const cpu_set_t *cpus)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param sp;
    std::memset(&sp, 0, sizeof sp);
    pthread_attr_setschedparam(&attr, &sp);
    pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = pthread_create(thread, &attr, fn, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return ok;
}

void plat_progress_begin(int kind, const volatile uint64_t *progress, uint32_t total_bytes, uint32_t rate)
{
    if (disp.running || !progress || !isatty(STDERR_FILENO))
        return;
    cpu_set_t cpus;
    if (!helper_cpus(&cpus))
        return;

    disp.kind = kind;
    disp.progress = progress;
    disp.total = total_bytes;
    disp.rate = rate;
    disp.stop = false;
    disp.shown = 0;

    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&disp.wake, &ca);
    pthread_condattr_destroy(&ca);

    disp.running = start_helper(&disp.thread, display_main, &cpus);
    if (!disp.running)
        pthread_cond_destroy(&disp.wake);
}

void plat_progress_end(void)
{
    if (!disp.running)
        return;
    pthread_mutex_lock(&disp.mu);
    disp.stop = true;
    pthread_cond_signal(&disp.wake);
    pthread_mutex_unlock(&disp.mu);
    pthread_join(disp.thread, nullptr);
    pthread_cond_destroy(&disp.wake);
    disp.running = false;
    plat_progress_wipe(STDERR_FILENO, &disp.shown);
}

/* The key watch of the emulation: a thread of its own waits for a byte on
 * the terminal (in single-key mode) and turns it into the break request,
 * so that the loop only reads the flag it reads anyway. */
namespace
{
pthread_t watch_thread;
bool watch_running = false;
volatile bool watch_stop = false;

void *watch_main(void *)
{
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
    while (!watch_stop) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n > 0) {
            unsigned char c;
            if (read(STDIN_FILENO, &c, 1) == 1) {
                plat_break_request = 1;
                break;
            }
        }
    }
    return nullptr;
}
} // namespace

void plat_key_watch_begin(void)
{
    if (watch_running || !isatty(STDIN_FILENO))
        return;
    cpu_set_t cpus;
    if (!helper_cpus(&cpus))
        return;
    linux_term_single_key(STDIN_FILENO);
    watch_stop = false;
    watch_running = start_helper(&watch_thread, watch_main, &cpus);
    if (!watch_running)
        linux_term_restore();
}

void plat_key_watch_end(void)
{
    if (!watch_running)
        return;
    watch_stop = true;
    pthread_join(watch_thread, nullptr);
    watch_running = false;
    linux_term_restore();
}
