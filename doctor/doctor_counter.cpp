/*
 * The counter: present, invariant (its rate independent of the clock
 * speed and running in idle states), its rate beside the kernel's, the
 * kernel's clocksource, the governor of the CPU.
 */
#include <cstdio>
#include <cstdlib>

#include "doctor_checks.h"
#include "doctor_util.h"

namespace
{

// Both divisions truncate, so digits below a kilohertz are dropped, not rounded: 2399999999 gives
// "2399.999 MHz".
std::string mhz(uint64_t hz)
{
    char s[32];
    std::snprintf(s, sizeof s, "%llu.%03llu MHz", static_cast<unsigned long long>(hz / 1000000),
                  static_cast<unsigned long long>(hz / 1000 % 1000));
    return s;
}

} // namespace

// Appends its lines to r in the order they are to be printed. Without a counter it returns after
// the failure line, so clocksource and governor are then not reported either.
void doctor_check_counter(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r)
{
    doctor_add(r, DOCTOR_HEAD, "Counter");
    if (!p.has_tsc) {
        doctor_add(r, DOCTOR_FAIL,
                   "the processor has no time-stamp counter: magno cannot time anything here");
        return;
    }
    doctor_add(r, DOCTOR_OK, "time-stamp counter present");
    if (p.invariant_tsc) {
        doctor_add(r, DOCTOR_OK, "invariant: its rate does not follow the clock speed or idle states");
    } else {
        doctor_add(r, DOCTOR_WARN,
                   "not invariant: its rate follows the clock speed, so keep the clock fixed (performance "
                   "governor)");
    }
    // Zero means that no rate could be measured; the comparison is then left out without a line of
    // its own.
    if (p.measured_hz) {
        std::string s = "rate measured as magno measures it: " + mhz(p.measured_hz);
        int level = DOCTOR_OK;
        std::string text;
        uint64_t k = p.kernel_hz;
        std::string from = p.kernel_from;
        // strtoull gives 0 for text that does not start with a number, so an unreadable or
        // unusable file leaves the probe's own kernel rate in place. The file counts in kHz:
        // 2400000 becomes 2400000000 Hz.
        if (doctor_read(p, "/sys/devices/system/cpu/cpu0/tsc_freq_khz", text) &&
            std::strtoull(text.c_str(), nullptr, 10)) {
            k = std::strtoull(text.c_str(), nullptr, 10) * 1000;
            from = "tsc_freq_khz";
        }
        if (k) {
            s += "; the kernel's: " + mhz(k) + (from.empty() ? "" : " (" + from + ")");
            // The smaller is taken from the larger because the values are unsigned and would wrap.
            // With k at 2400000000 the limit is 4800000 Hz: a difference of exactly that still
            // passes, one of 5000000 warns and is printed as 0.2 %.
            uint64_t diff = k > p.measured_hz ? k - p.measured_hz : p.measured_hz - k;
            /* two thousandths: magno's own start-up warning says so too */
            if (diff * 500 > k) {
                level = DOCTOR_WARN;
                char pct[32];
                std::snprintf(pct, sizeof pct, "%.1f",
                              static_cast<double>(diff) * 100 / static_cast<double>(k));
                s += std::string(": they differ by ") + pct +
                     " %, more than 0.2 %; the measurement was disturbed, or give the kernel's with -c";
            }
        }
        doctor_add(r, level, s);
    }
    std::string cs;
    if (doctor_read(p, "/sys/devices/system/clocksource/clocksource0/current_clocksource", cs)) {
        // A sysfs value ends in a newline, which would defeat the comparison with "tsc".
        cs = doctor_trimmed(cs);
        if (cs == "tsc")
            doctor_add(r, DOCTOR_OK, "the kernel keeps its time on the counter (clocksource tsc)");
        else
            doctor_add(r, DOCTOR_WARN,
                       "the kernel keeps its time on " + cs +
                           ", not on the counter: it may have found the counter unstable");
    }
    std::string gov;
    // Built from the measured CPU, which --cpu can make differ from the chosen one, and used again
    // in the advice, so that the command changes the very file read here.
    std::string path =
        "/sys/devices/system/cpu/cpu" + std::to_string(cpu.measured) + "/cpufreq/scaling_governor";
    // A CPU without frequency scaling has no such file, so a failed read counts as OK and brings
    // no advice.
    if (!doctor_read(p, path, gov)) {
        doctor_add(r, DOCTOR_OK, "CPU " + std::to_string(cpu.measured) + ": no frequency governor exposed");
    } else if (doctor_trimmed(gov) == "performance") {
        doctor_add(r, DOCTOR_OK, "CPU " + std::to_string(cpu.measured) + ": governor performance");
    } else {
        doctor_add(r, DOCTOR_WARN,
                   "CPU " + std::to_string(cpu.measured) + ": governor " + doctor_trimmed(gov) +
                       " (the clock speed changes under the loop; wake-ups from idle take longer)");
        doctor_add_fix(r, DOCTOR_FIX_GOVERNOR,
                       "Keep CPU " + std::to_string(cpu.measured) +
                           " at full speed (until the next boot):\n    echo performance | sudo tee " + path);
    }
}
