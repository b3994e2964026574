/*
 * The calibration clock and the counter's rate. The counter itself is
 * read inline (platform.h), its flags are the processor's (linux_cpuid).
 *
 * The rate is the count of counter ticks over a quarter second of
 * CLOCK_MONOTONIC_RAW. A window that only reads the clock until it has
 * passed, then the counter, takes any time between the two reads as part
 * of the quarter second: a preemption there (another task on this CPU,
 * an interrupt, the fair server) goes into the rate, and every capture
 * would then be sampled at the wrong rate. So each end of the window is
 * a bracket, clock - counter - clock, the tightest of many tries: the
 * counter was read within that bracket, whose middle is its time with an
 * error of half its width (tens of nanoseconds). A bracket still wide
 * after all its tries is refused and the end measured again, a bounded
 * number of times. The rate is the ticks between the two ends divided by
 * the nanoseconds between them, as measured, not as meant.
 *
 * Beside it the kernel's own idea of the rate, where it gives one, for a
 * cross-check: the calibration lines in the kernel log, the hypervisor's
 * leaf, or the processor's CPUID leaves 0x15 and 0x16.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/klog.h>
#include <unistd.h>

#include "platform.h"
#include "linux_clock.h"
#include "linux_cpu.h"
#include "linux_cpuid.h"
#include "linux_sched.h"

namespace
{
const int64_t UCLOCK_HZ = 1193180;

int64_t raw_ns(void *)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t read_counter(void *)
{
    return plat_rdtsc();
}

uint64_t shown_kernel_hz = 0;
} // namespace

int64_t linux_uclock_counts(int64_t sec, long nsec)
{
    /* nsec < 10^9, so its product stays far below 2^63 */
    return sec * UCLOCK_HZ + static_cast<int64_t>(nsec) * UCLOCK_HZ / 1000000000;
}

int64_t plat_uclock(void)
{
    /* the raw clock is not slewed by NTP while the counter is measured */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return linux_uclock_counts(ts.tv_sec, ts.tv_nsec);
}

void plat_spin_hint(uint64_t) {}

linux_stamp linux_rate_stamp(const linux_rate_source &s)
{
    linux_stamp best = {0, 0, -1};
    for (int i = 0; i < LINUX_STAMP_TRIES; i++) {
        int64_t before = s.clock_ns(s.ctx);
        uint64_t tsc = s.counter(s.ctx);
        int64_t after = s.clock_ns(s.ctx);
        int64_t width = after - before;
        if (width >= 0 && (best.width < 0 || width < best.width))
            best = {before + width / 2, tsc, width};
    }
    return best;
}

linux_stamp linux_rate_end(const linux_rate_source &s, int *refused)
{
    linux_stamp best = linux_rate_stamp(s);
    for (int n = 1; n < LINUX_STAMP_ROUNDS && (best.width < 0 || best.width > LINUX_STAMP_WIDE_NS); n++) {
        if (refused)
            ++*refused;
        linux_stamp again = linux_rate_stamp(s);
        if (again.width >= 0 && (best.width < 0 || again.width < best.width))
            best = again;
    }
    return best;
}

uint64_t linux_rate_measure(const linux_rate_source &s, int64_t settle_ns, int64_t window_ns, int *refused)
{
    /* the clock and the caches warm, the CPU awake, before anything counts */
    int64_t t = s.clock_ns(s.ctx);
    while (s.clock_ns(s.ctx) - t < settle_ns) {
    }
    linux_stamp a = linux_rate_end(s, refused);
    while (s.clock_ns(s.ctx) - a.ns < window_ns) {
    }
    linux_stamp b = linux_rate_end(s, refused);
    if (b.ns <= a.ns || b.tsc <= a.tsc)
        return 0;
    unsigned __int128 ticks = static_cast<unsigned __int128>(b.tsc - a.tsc) * 1000000000u;
    uint64_t ns = static_cast<uint64_t>(b.ns - a.ns);
    return static_cast<uint64_t>((ticks + ns / 2) / ns);
}

int plat_counter_rate(uint64_t *rate)
{
    /* measured under the scheduling the loops will have */
    linux_sched_apply();
    linux_rate_source s = {raw_ns, read_counter, nullptr};
    uint64_t r = linux_rate_measure(s, 100000000, 250000000, nullptr);
    if (!r)
        return 0;
    *rate = r;
    return 1;
}

namespace
{
/* "2596.122 MHz" at p: in Hz; 0 when there is no such number */
uint64_t mhz_at(const char *p)
{
    char *end;
    unsigned long long whole = std::strtoull(p, &end, 10);
    if (end == p)
        return 0;
    uint64_t hz = whole * 1000000;
    if (*end == '.') {
        uint64_t scale = 100000;
        for (const char *q = end + 1; *q >= '0' && *q <= '9'; q++) {
            hz += static_cast<uint64_t>(*q - '0') * scale;
            scale /= 10;
        }
    }
    return hz;
}
} // namespace

uint64_t linux_kernel_log_tsc_hz(const std::string &log)
{
    /* the refined value, from a second's comparison with another clock,
     * is later and better than the first one detected at boot */
    const char *keys[] = {"tsc: Refined TSC clocksource calibration: ", "tsc: Detected "};
    for (const char *key : keys) {
        size_t at = log.rfind(key);
        if (at != std::string::npos) {
            uint64_t hz = mhz_at(log.c_str() + at + std::strlen(key));
            if (hz)
                return hz;
        }
    }
    return 0;
}

uint64_t linux_cpuid_tsc_hz(const linux_cpuid_leaves &l)
{
    /* a hypervisor that tells the guest its counter rate, in kHz */
    if (l.hv_max >= 0x40000010 && l.hv_10_eax)
        return static_cast<uint64_t>(l.hv_10_eax) * 1000;
    /* the counter against the crystal: ECX Hz times EBX / EAX */
    if (l.max >= 0x15 && l.l15_eax && l.l15_ebx && l.l15_ecx)
        return static_cast<uint64_t>(l.l15_ecx) * l.l15_ebx / l.l15_eax;
    /* the processor's base frequency in MHz, which the counter runs at */
    if (l.max >= 0x16 && (l.l16_eax & 0xFFFF))
        return static_cast<uint64_t>(l.l16_eax & 0xFFFF) * 1000000;
    return 0;
}

linux_kernel_rate linux_kernel_tsc(void)
{
    linux_kernel_rate k = {0, ""};
    std::string text;
    if (linux_read_text("/sys/devices/system/cpu/cpu0/tsc_freq_khz", text) &&
        std::strtoull(text.c_str(), nullptr, 10)) {
        k.hz = std::strtoull(text.c_str(), nullptr, 10) * 1000;
        k.from = "tsc_freq_khz";
        return k;
    }
    /* the kernel log, where this user may read it (dmesg_restrict) */
    int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
    if (size > 0) {
        std::string log(static_cast<size_t>(size), '\0');
        int got = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, &log[0], size);
        if (got > 0) {
            log.resize(static_cast<size_t>(got));
            k.hz = linux_kernel_log_tsc_hz(log);
            if (k.hz) {
                k.from = "dmesg";
                return k;
            }
        }
    }
    linux_cpuid_leaves l = linux_cpuid_rate_leaves();
    k.hz = linux_cpuid_tsc_hz(l);
    k.from = !k.hz                                                  ? ""
             : l.hv_max >= 0x40000010 && l.hv_10_eax                ? "CPUID 0x40000010"
             : l.max >= 0x15 && l.l15_eax && l.l15_ebx && l.l15_ecx ? "CPUID 0x15"
                                                                    : "CPUID 0x16";
    return k;
}

std::string linux_rate_note(uint64_t rate, uint64_t kernel_hz)
{
    if (!rate || !kernel_hz)
        return "";
    double diff =
        (static_cast<double>(rate) - static_cast<double>(kernel_hz)) / static_cast<double>(kernel_hz);
    if (diff < 0)
        diff = -diff;
    if (diff <= 0.002)
        return "";
    char s[200];
    std::snprintf(s, sizeof s, "注意: カウンタの周波数%dMHzはカーネルの値%dMHzと%.1f%%違います\n",
                  static_cast<int>(rate / 1000000u), static_cast<int>(kernel_hz / 1000000u), diff * 100);
    return s;
}

void plat_rate_shown(uint64_t rate)
{
    if (!shown_kernel_hz)
        shown_kernel_hz = linux_kernel_tsc().hz;
    std::string note = linux_rate_note(rate, shown_kernel_hz);
    if (!note.empty())
        con_puts(note.c_str());
}
