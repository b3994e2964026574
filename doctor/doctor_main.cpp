/*
 * magno-doctor [--seconds N] [--rate HZ[,HZ...]] [--cpu N] [--all-cpus] [--svg FILE [--force]] [-pPORTS]
 *
 * Checks this Linux machine for magno, one line per point, then measures
 * the sampling loop's pass on the CPU magno would choose under each
 * scheduling this machine allows (SCHED_FIFO and normal at the best nice
 * value, a second of each in turn), says which to use (and, with
 * --all-cpus, measures the CPU the process started on and CPU 0 for
 * comparison), and what to change. It changes no system setting: it only reads
 * /proc and /sys, asks for the ports as magno does (ioperm), reads the input port where that is allowed and
 * never writes to a port. Exit status: 0 a capture at every asked rate is expected to succeed, 1 something
 * would make one fail or the picture could not be written, 2 a usage error (a --svg destination refused
 * before the measurement among them).
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "doctor_checks.h"
#include "doctor_util.h"
#include "doctor_latency.h"
#include "doctor_options.h"
#include "linux_clock.h"
#include "linux_cpu.h"
#include "linux_cpuid.h"
#include "linux_sched.h"
#include "linux_ports.h"
#include "linux_signals.h"
#include "osdepend.h"
#include "outfile.h"
#include "printable.h"

#ifndef MAGNO_VERSION
#define MAGNO_VERSION "unknown"
#endif

namespace
{

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "magno-doctor: %s\nTry 'magno-doctor --help'.\n", printable_name(what).c_str());
    return 2;
}

bool pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

/* A line as the terminal may be shown it: names read from the machine
 * (devices, users, files under /proc and /sys) without their control
 * bytes, the line's own breaks kept. */
std::string shown_text(const std::string &t)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t nl = t.find('\n', pos);
        out += printable_name(t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos)
            return out;
        out += '\n';
        pos = nl + 1;
    }
}

void print(const doctor_report &r, size_t &shown)
{
    for (; shown < r.lines.size(); shown++) {
        const doctor_line &l = r.lines[shown];
        if (l.level == DOCTOR_HEAD)
            std::printf("\n");
        std::printf("%s\n", shown_text(doctor_line_text(l)).c_str());
    }
    std::fflush(stdout);
}

std::string locked_kb()
{
    std::string status;
    if (linux_read_text("/proc/self/status", status)) {
        size_t at = status.find("\nVmLck:");
        if (at != std::string::npos)
            return std::to_string(std::strtoull(status.c_str() + at + 7, nullptr, 10)) + " kB locked";
    }
    return "locked memory unknown";
}

/* One scheduling of the loop, measured in turns with the other. */
struct Policy {
    bool fifo;
    int priority; /* SCHED_FIFO's; the nice value under normal scheduling */
    doctor_lat lat;
    std::string name() const
    {
        return fifo ? "SCHED_FIFO " + std::to_string(priority) : "normal, nice " + std::to_string(priority);
    }
};

bool take(Policy &pol)
{
    struct sched_param sp;
    std::memset(&sp, 0, sizeof sp);
    if (pol.fifo) {
        sp.sched_priority = pol.priority;
        return sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
    }
    if (sched_setscheduler(0, SCHED_OTHER, &sp) != 0)
        return false;
    for (int n = -20; n < 20; n++)
        if (setpriority(PRIO_PROCESS, 0, n) == 0) {
            pol.priority = n;
            return true;
        }
    errno = 0;
    pol.priority = getpriority(PRIO_PROCESS, 0);
    return true;
}

/* Fewer gaps beyond the shortest period's limit first, then beyond the others',
 * then the shorter worst gap. */
bool better(const doctor_lat &a, const doctor_lat &b)
{
    std::vector<size_t> order(a.rates.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a.rates[x].hz > a.rates[y].hz; });
    for (size_t i : order)
        if (a.rates[i].beyond != b.rates[i].beyond)
            return a.rates[i].beyond < b.rates[i].beyond;
    return a.worst < b.worst;
}

std::string policy_line(const Policy &pol)
{
    std::string s = pol.name() + ": worst gap " + doctor_us(pol.lat.worst, pol.lat.tps) + " us";
    for (const doctor_rate &rate : pol.lat.rates)
        s += ", " + std::to_string(rate.beyond) + " beyond " +
             doctor_us(doctor_rate_limit(rate), pol.lat.tps) + " us (" + std::to_string(rate.hz) + " Hz)";
    return s;
}

/* The policies for `seconds` in turns of a second (half a second when
 * there is less than a second for each), a line a second on a terminal. */
void measure_policies(std::vector<Policy> &pols, uint16_t port, const doctor_args &a)
{
    uint32_t total_ms = a.seconds * 1000;
    uint32_t slice = total_ms >= 1000 * pols.size() ? 1000 : 500;
    bool tty = isatty(1);
    for (Policy &pol : pols) {
        pol.lat = doctor_lat{};
        pol.lat.seconds = 0;
    }
    std::vector<uint32_t> done(pols.size(), 0);
    uint32_t elapsed = 0;
    for (size_t turn = 0; elapsed < total_ms; turn++) {
        Policy &pol = pols[turn % pols.size()];
        uint32_t ms = std::min(slice, total_ms - elapsed);
        take(pol);
        doctor_lat part;
        doctor_lat_run_ms(part, port, ms, a.rates);
        doctor_lat_merge(pol.lat, part);
        done[turn % pols.size()] += ms;
        elapsed += ms;
        if (tty) {
            std::string line =
                "\r      " + std::to_string(elapsed / 1000) + "/" + std::to_string(a.seconds) + " s:";
            for (const Policy &q : pols)
                line += " " + q.name() + " worst " +
                        (q.lat.passes ? doctor_us(q.lat.worst, q.lat.tps) + " us;" : std::string("-;"));
            line.pop_back();
            std::printf("%s\033[K", line.c_str());
            std::fflush(stdout);
        }
    }
    if (tty) {
        std::printf("\r\033[K");
        std::fflush(stdout);
    }
    for (size_t i = 0; i < pols.size(); i++)
        pols[i].lat.seconds = std::max<uint32_t>(1, (done[i] + 500) / 1000);
}

doctor_lat measure(int cpu, uint16_t port, const doctor_args &a)
{
    std::printf("      measuring CPU %d for %u s ...\n", cpu, a.seconds);
    std::fflush(stdout);
    doctor_lat r;
    doctor_lat_run(r, port, a.seconds, a.rates);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    doctor_args a;
    std::string wrong;
    switch (doctor_parse_args(argc, argv, a, wrong)) {
    case DOCTOR_ARGS_HELP:
        std::fputs(doctor_usage(), stdout);
        return 0;
    case DOCTOR_ARGS_VERSION:
        std::printf("magno-doctor %s\n", MAGNO_VERSION);
        return 0;
    case DOCTOR_ARGS_WRONG:
        return usage_error(wrong);
    }

    doctor_probe p;
    p.out = a.out;
    p.in = a.in;
    p.start_cpu = sched_getcpu();
    p.allowed = linux_cpu_allowed();
    p.self_pid = static_cast<int>(getpid());
    p.forced_cpu = a.cpu;
    p.uid = getuid();
    p.groups.push_back(getgid());
    int ng = getgroups(0, nullptr);
    if (ng > 0) {
        std::vector<gid_t> g(static_cast<size_t>(ng));
        ng = getgroups(ng, g.data());
        for (int i = 0; i < ng; i++)
            p.groups.push_back(g[static_cast<size_t>(i)]);
    }
    if (struct passwd *pw = getpwuid(p.uid))
        p.user = pw->pw_name;
    p.has_tsc = plat_has_tsc() != 0;
    p.invariant_tsc = linux_tsc_invariant();
    p.hypervisor = linux_cpuid_hypervisor(p.hypervisor_name);
    if (p.has_tsc) {
        linux_kernel_rate k = linux_kernel_tsc();
        p.kernel_hz = k.hz;
        p.kernel_from = k.from;
    }
    if (a.cpu >= 0) {
        bool allowed = false;
        for (int c : p.allowed)
            allowed |= c == a.cpu;
        if (!allowed)
            return usage_error("CPU " + std::to_string(a.cpu) +
                               " is not one this process may run on (allowed: " + doctor_cpu_list(p.allowed) +
                               ")");
    }
    /* a picture past the file-size limit is a failed write, reported,
     * not a death by SIGXFSZ that leaves its temporary file behind */
    plat_ignore_file_size_limit();
    /* the picture's place is checked before the measurement, which
     * takes a while: a refusal afterwards would waste it */
    OutFile svg_out;
    svg_out.force = a.force;
    svg_out.tag = "magno-doctor";
    svg_out.dash_is_stdout = true;
    if (!a.svg.empty()) {
        std::string err;
        if (!out_prepare(svg_out, a.svg, err))
            return usage_error("cannot create '" + a.svg + "': " + err);
        if (out_is_stdout(a.svg, true)) {
            /* the picture alone on standard output: the report, printed
             * as it goes, is moved to standard error */
            std::fflush(stdout);
            svg_out.stdout_fd = dup(1);
            if (svg_out.stdout_fd < 0 || dup2(2, 1) < 0)
                return usage_error("cannot create '" + a.svg + "': " + std::strerror(errno));
        }
    }

    /* the ports taken as magno takes them; asking for them changes
     * nothing, and only reading the input port follows, never a write */
    p.ioperm_err = linux_ports_direct(a.out, a.in);
    if (p.ioperm_err == 0)
        p.status_byte = plat_inb(a.in);

    /* pinned as magno pins itself at start-up, by the gate's own choice;
     * and the gate's way out on Ctrl-C, SIGTERM and SIGHUP, which puts
     * back what it changed for the run (the session group's nice) */
    linux_sched_pin();
    p.picked_cpu = linux_cpu_picked.cpu;
    p.picked_reason = linux_cpu_picked.reason;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = linux_on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    doctor_cpu cpu = doctor_choose_cpu(p);
    /* the rate is measured where the loop will run, as magno does */
    if (cpu.measured != cpu.chosen)
        pin_to(cpu.measured);
    if (p.has_tsc && init_ticker(0))
        p.measured_hz = ticks_per_sec;

    std::printf("magno-doctor %s: checking this machine for magno\n", MAGNO_VERSION);
    doctor_report r;
    size_t shown = 0;
    doctor_check_ports(p, r);
    doctor_check_counter(p, cpu, r);
    doctor_check_sched(p, cpu, r);
    print(r, shown);

    int status = 0;
    uint32_t measured_seconds = 0; /* of the scheduling recommended */
    if (p.has_tsc) {
        uint16_t port = p.ioperm_err == 0 ? a.in : 0;
        r.lines.push_back({DOCTOR_HEAD, "Latency"});
        print(r, shown);
        /* the gate as magno applies it (memory locked, pinned, its
         * scheduling); its warning is a line of this report already */
        linux_sched_apply();
        char what[64] = "one memory read (the input port cannot be read)";
        if (port)
            std::snprintf(what, sizeof what, "one read of input port 0x%04x", port);
        linux_sched_facts facts = linux_sched_read_facts("", cpu.measured);
        facts.cpus = linux_machine_cpus();
        linux_sched_plan rule = linux_sched_decide(facts);
        std::vector<Policy> pols;
        if (linux_rt_priority(facts) > 0 && facts.cpus > 1)
            pols.push_back({true, linux_rt_priority(facts), {}});
        pols.push_back({false, -20, {}});
        std::string names;
        for (const Policy &pol : pols)
            names += (names.empty() ? "" : " and ") + pol.name();
        std::printf("      each pass: %s, then one counter read; pinned to CPU %d, %s\n", what, cpu.measured,
                    locked_kb().c_str());
        std::printf("      measuring CPU %d for %u s, %s in turns ...\n", cpu.measured, a.seconds,
                    names.c_str());
        std::fflush(stdout);
        measure_policies(pols, port, a);
        size_t best = 0;
        for (size_t i = 1; i < pols.size(); i++)
            if (better(pols[i].lat, pols[best].lat))
                best = i;
        for (const Policy &pol : pols)
            std::printf("      %s\n", policy_line(pol).c_str());
        bool rule_fifo = rule.sched == LINUX_SCHED_REALTIME;
        bool same = pols[best].fifo == rule_fifo;
        std::printf("      recommended: %s (%s)\n", pols[best].name().c_str(),
                    same              ? "magno takes it by itself"
                    : pols[best].fifo ? "give magno MAGNO_SCHED=fifo"
                                      : "give magno MAGNO_SCHED=normal");
        if (!same)
            r.fixes.push_back(
                {15, std::string("Let magno take the scheduling measured best here:\n    MAGNO_SCHED=") +
                         (pols[best].fifo ? "fifo" : "normal") + " magno R tape.tap"});
        take(pols[best]);
        const doctor_lat &main_run = pols[best].lat;
        measured_seconds = main_run.seconds;
        for (const std::string &l : doctor_lat_lines(main_run))
            std::printf("      %s\n", shown_text(l).c_str());
        std::string late_rates;
        for (const doctor_rate &rate : main_run.rates) {
            bool ok;
            std::string v = doctor_lat_verdict(main_run, rate, ok);
            r.lines.push_back({ok ? DOCTOR_OK : DOCTOR_FAIL, v});
            if (!ok)
                late_rates += (late_rates.empty() ? "" : ", ") + std::to_string(rate.hz) + " Hz";
        }
        std::vector<std::string> outlook = doctor_lat_outlook(main_run, DOCTOR_TAPE_SECONDS);
        r.lines.push_back({DOCTOR_INFO, outlook[0]});
        if (outlook.size() > 1)
            r.lines.push_back({late_rates.empty() ? DOCTOR_WARN : DOCTOR_INFO, outlook[1]});
        if (!late_rates.empty()) {
            r.lines.push_back(
                {DOCTOR_INFO, "at " + late_rates +
                                  ": capture with -g3 (magno keeps sampling over a late pass, "
                                  "marks it in a gap map and reads the tape again to fill it)"});
            doctor_add_fix(r, DOCTOR_FIX_PASSES, doctor_passes_fix());
        } else if (outlook.size() > 1) {
            doctor_add_fix(r, DOCTOR_FIX_PASSES, doctor_passes_fix());
        }
        print(r, shown);
        /* beside it, the CPU the process started on, where magno used to
         * stay, and CPU 0, which takes most interrupts and where an
         * unpinned process often runs */
        std::vector<int> others;
        for (int c : {p.start_cpu, 0}) {
            bool allowed = false;
            for (int x : p.allowed)
                allowed |= x == c;
            if (a.all_cpus && allowed && c != cpu.measured && (others.empty() || others[0] != c))
                others.push_back(c);
        }
        std::string line = "worst gap: CPU " + std::to_string(cpu.measured) +
                           (cpu.measured == cpu.chosen ? " (chosen) " : " (--cpu) ") +
                           doctor_us(main_run.worst, main_run.tps) + " us";
        for (int c : others) {
            if (!pin_to(c))
                continue;
            doctor_lat other = measure(c, port, a);
            line += ", CPU " + std::to_string(c) + (c == p.start_cpu ? " (started on) " : " ") +
                    doctor_us(other.worst, other.tps) + " us";
        }
        pin_to(cpu.measured);
        if (!others.empty()) {
            r.lines.push_back({DOCTOR_INFO, line});
            print(r, shown);
        }
        if (!a.svg.empty()) {
            std::string svg = doctor_lat_svg(main_run, "magno-doctor: gaps between passes on CPU " +
                                                           std::to_string(cpu.measured) + ", " +
                                                           std::to_string(a.seconds) + " s");
            std::string err;
            bool ok = out_begin(svg_out, err);
            if (ok) {
                FILE *f = std::fopen(out_path(svg_out).c_str(), "w");
                ok = f && std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
                if (f && std::fclose(f) != 0)
                    ok = false;
                if (!ok)
                    err = std::strerror(errno ? errno : EIO);
                ok = out_commit(svg_out, ok, err) && ok;
            }
            if (!ok) {
                /* the measurement is done and its report stands: a picture
                 * that could not be written is the doctor's failure, not a
                 * wrong argument */
                std::fprintf(stderr, "magno-doctor: cannot write '%s': %s\n", printable_name(a.svg).c_str(),
                             err.c_str());
                status = 1;
            }
        }
    }

    std::printf("\nWhat to change\n");
    std::vector<std::string> fixes = doctor_fix_lines(r);
    if (fixes.empty())
        std::printf("      nothing: magno can use this machine as it is\n");
    for (const std::string &l : fixes)
        std::printf("%s\n", shown_text(l).c_str());
    int verdict;
    std::string summary = doctor_summary(r, verdict, measured_seconds, DOCTOR_TAPE_SECONDS);
    std::printf("\n%s\n", summary.c_str());
    return status ? status : verdict;
}
