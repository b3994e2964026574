/*
 * The real magno in real time against the rig (tools/rig/run): the
 * figures the simulator cannot give. Run it on an idle machine; it takes
 * about five minutes and prints a report, it never fails a build.
 *   - start-up and every recorder command end to end, each frame checked
 *     against the windows of the recorder's decoder;
 *   - a 60-second capture at 8000 Hz and at 44100 Hz of a data tape made
 *     from an image of ours, compared run by run with the image: run
 *     errors (goal 0), the longest gap between two status reads while the
 *     tape played, the end;
 *   - a 30-second playback onto a blank tape, saved and compared;
 *   - the 8000 Hz capture again while another process keeps the tool's CPU
 *     busy, beside what magno-doctor says of the machine;
 *   - captures over this machine's own hold-ups: a 30-second tape at
 *     44100 Hz and a 60-second tape at 8000 Hz, without -g (where the
 *     loop ends), with -g (the gaps bridged and lost) and with -g3 (the
 *     passes used), each result compared with the image by the tolerant
 *     comparison.
 * bench_rig [--quick] [--gaps] : --quick shortens the tapes to 10 and 5
 * seconds; --gaps runs only the captures over hold-ups.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gapmap.h"
#include "compare_tape.h"
#include "tapfile.h"
#include "tapsignal.h"

namespace
{

std::string tmpdir;

struct Run {
    int status = -1;
    std::string out;
    std::map<std::string, std::string> report;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> read_report(const std::string &path)
{
    std::map<std::string, std::string> r;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

/* Start the rig with magno under it; the pid is magno's (the script
 * execs it). */
pid_t start_rig(const std::vector<std::string> &rig, const std::vector<std::string> &tool,
                const std::string &out)
{
    std::vector<std::string> args = {MAGNO_RIG_RUN, "--build", MAGNO_BUILD_DIR};
    args.insert(args.end(), rig.begin(), rig.end());
    args.push_back("--");
    args.push_back(MAGNO_PATH);
    args.insert(args.end(), tool.begin(), tool.end());
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(o, 2);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        setenv("LC_ALL", "C.UTF-8", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

Run finish(pid_t pid, const std::string &out, const std::string &report)
{
    Run r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    if (!report.empty())
        r.report = read_report(report);
    return r;
}

Run rig_run(const std::vector<std::string> &rig, const std::vector<std::string> &tool,
            const std::string &report = "")
{
    std::string out = tmpdir + "/out.txt";
    std::vector<std::string> r = rig;
    if (!report.empty()) {
        r.push_back("--report");
        r.push_back(report);
    }
    return finish(start_rig(r, tool, out), out, report);
}

/* A data tape: half a second of rest, then runs of 250 to 750 us (the
 * X1's pulses at 8000 Hz are two to six samples), reproducibly random. */
Signal data_signal(double seconds, uint32_t rate, uint32_t seed)
{
    std::mt19937 rng(seed);
    Signal s;
    s.rate = rate;
    uint64_t t_us = 500000, end_us = 500000 + static_cast<uint64_t>(seconds * 1e6);
    while (t_us < end_us) {
        s.edges.push_back(signal_ns_index(t_us * 1000, rate));
        t_us += 250 * (1 + rng() % 3);
    }
    if (s.edges.size() % 2)
        s.edges.push_back(signal_ns_index(t_us * 1000, rate)); /* ends at rest */
    s.samples = signal_ns_index((t_us + 500000) * 1000, rate);
    return s;
}

bool save(const std::string &path, const Signal &s)
{
    std::string err;
    unlink(path.c_str());
    if (!tap_save(path, s, false, true, err)) {
        std::printf("  cannot write %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    return true;
}

struct Compare {
    size_t runs_a = 0, runs_b = 0;
    size_t errors = 0;       /* runs off by more than one sample, and missing or extra ones */
    double worst_us = 0;     /* largest difference of a run's length */
    double first_bad_s = -1; /* where the first error is on the image */
};

/* Run by run from the first level change of each: a run is the time
 * between two level changes. */
Compare compare_runs(const Signal &a, const Signal &b)
{
    Compare c;
    c.runs_a = a.edges.empty() ? 0 : a.edges.size() - 1;
    c.runs_b = b.edges.empty() ? 0 : b.edges.size() - 1;
    size_t n = std::min(c.runs_a, c.runs_b);
    double period_us = 1e6 / std::min(a.rate, b.rate);
    for (size_t i = 0; i < n; i++) {
        double ra = (signal_index_ns(a.edges[i + 1], a.rate) - signal_index_ns(a.edges[i], a.rate)) / 1e3;
        double rb = (signal_index_ns(b.edges[i + 1], b.rate) - signal_index_ns(b.edges[i], b.rate)) / 1e3;
        double d = ra > rb ? ra - rb : rb - ra;
        c.worst_us = std::max(c.worst_us, d);
        if (d > period_us * 1.01) {
            c.errors++;
            if (c.first_bad_s < 0)
                c.first_bad_s = signal_index_ns(a.edges[i], a.rate) / 1e9;
        }
    }
    c.errors += c.runs_a > c.runs_b ? c.runs_a - c.runs_b : c.runs_b - c.runs_a;
    return c;
}

bool load(const std::string &path, Signal &s)
{
    TapImage img;
    std::string err;
    if (!tap_load(path, img, err)) {
        std::printf("  cannot read %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    s = img.sig;
    return true;
}

std::string last_lines(const std::string &text, int n)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        end--;
    size_t p = end;
    for (int i = 0; i < n && p > 0; i++) {
        p = text.rfind('\n', p - 1);
        if (p == std::string::npos) {
            p = 0;
            break;
        }
    }
    std::string s = text.substr(p == 0 ? 0 : p + 1, end - (p == 0 ? 0 : p + 1));
    std::string indented = "    ";
    for (char ch : s) {
        indented += ch;
        if (ch == '\n')
            indented += "    ";
    }
    return indented;
}

std::string line_with(const std::string &text, const char *what)
{
    size_t p = text.find(what);
    if (p == std::string::npos)
        return "";
    size_t b = text.rfind('\n', p);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = text.find('\n', p);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

/* ---- command frames from the rig's trace ---------------------------- */

struct FrameCheck {
    std::vector<int> codes;
    std::string bad;
    double worst_start_us = 0, worst_pulse_us = 0, worst_one_gap_us = 0, worst_zero_gap_us = 0;
};

FrameCheck frames(const std::string &trace_path)
{
    FrameCheck fc;
    std::istringstream in(slurp(trace_path));
    std::string line;
    std::vector<std::pair<uint64_t, bool>> edges;
    bool active = false;
    while (std::getline(in, line)) {
        size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos ||
            line.compare(c1 + 1, c2 - c1 - 1, "out") != 0)
            continue;
        uint64_t t = std::strtoull(line.c_str(), nullptr, 10);
        bool a = (std::strtoul(line.c_str() + c2 + 1, nullptr, 16) & 0x40) == 0;
        if (a != active)
            edges.push_back({t, a});
        active = a;
    }
    auto dev = [](double &worst, double v, double nominal) {
        double d = v > nominal ? v - nominal : nominal - v;
        worst = std::max(worst, d);
    };
    size_t i = 0;
    while (i + 1 < edges.size()) {
        if (!edges[i].second) {
            i++;
            continue;
        }
        double start = (edges[i + 1].first - edges[i].first) / 1e3;
        if (start < 600) { /* not a frame: the strobe's or a break's company */
            i += 2;
            continue;
        }
        dev(fc.worst_start_us, start, 1000);
        int code = 0;
        size_t j = i + 1;
        for (int bit = 0; bit < 8; bit++) {
            if (j + 2 >= edges.size()) {
                fc.bad += "cut short; ";
                return fc;
            }
            double gap = (edges[j + 1].first - edges[j].first) / 1e3;
            double pulse = (edges[j + 2].first - edges[j + 1].first) / 1e3;
            bool one = gap > 500;
            if (gap >= 3000 || pulse < 100 || pulse > 600)
                fc.bad += "bit out of its window; ";
            dev(one ? fc.worst_one_gap_us : fc.worst_zero_gap_us, gap, one ? 750 : 250);
            dev(fc.worst_pulse_us, pulse, 250);
            code = code << 1 | one;
            j += 2;
        }
        fc.codes.push_back(code);
        i = j;
    }
    return fc;
}

void commands()
{
    std::printf("\n== start-up and every command, end to end ==\n");
    std::printf("  %-6s %-6s %-28s %-7s %s\n", "code", "status", "frames seen by the recorder", "windows",
                "worst offset from nominal (us): start, pulse, 1-gap, 0-gap");
    const char *codes[] = {"", "0", "1", "2", "3", "4", "5", "6", "a", "80", "81"};
    std::string trace = tmpdir + "/cmd.csv";
    for (const char *code : codes) {
        std::vector<std::string> tool = {"C"};
        if (*code)
            tool.push_back(code);
        Run r = rig_run({"--trace", trace}, tool);
        FrameCheck fc = frames(trace);
        std::string seen;
        for (int c : fc.codes) {
            char b[8];
            std::snprintf(b, sizeof b, "%s%02x", seen.empty() ? "" : " ", c);
            seen += b;
        }
        std::printf("  %-6s %-6d %-28s %-7s %.0f, %.0f, %.0f, %.0f\n", *code ? code : "(none)", r.status,
                    seen.c_str(), fc.bad.empty() ? "ok" : "OUT", fc.worst_start_us, fc.worst_pulse_us,
                    fc.worst_one_gap_us, fc.worst_zero_gap_us);
        if (r.status != 0)
            std::printf("%s\n", last_lines(r.out, 3).c_str());
    }
}

struct Hog {
    pid_t pid = -1;
};

Hog hog_cpu(int cpu)
{
    Hog h;
    h.pid = fork();
    if (h.pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        volatile uint64_t x = 0;
        for (;;)
            x = x + 1;
    }
    return h;
}

int pinned_cpu(pid_t pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1)
        return -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            return c;
    return -1;
}

void print_gaps(const Run &r, double period_us)
{
    auto get = [&](const char *k) { return r.report.count(k) ? r.report.at(k) : std::string("?"); };
    double worst = std::strtod(get("play_read_gap_worst_ns").c_str(), nullptr) / 1e3;
    std::printf("    status reads %s; longest gap between two reads while the signal played %.1f us (%.2f "
                "sample periods), %.3f s into the run\n",
                get("status_reads").c_str(), worst, worst / period_us,
                std::strtod(get("play_read_gap_worst_at_ns").c_str(), nullptr) / 1e9);
    std::printf("    gaps by size (us): %s\n", get("play_read_gap_hist_us").c_str());
}

/* What magno-doctor says of the machine, its last lines. */
void doctor(const std::vector<std::string> &args)
{
#ifdef MAGNO_DOCTOR_PATH
    std::string cmd = "LC_ALL=C.UTF-8 '" MAGNO_DOCTOR_PATH "'";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    std::string out = tmpdir + "/doctor.txt";
    cmd += " </dev/null >'" + out + "' 2>&1";
    int st = std::system(cmd.c_str());
    std::printf("  magno-doctor exit status %d:\n%s\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
                last_lines(slurp(out), 14).c_str());
#else
    (void)args;
    std::printf("  (magno-doctor is not built here)\n");
#endif
}

/* The same run on the simulated machine (virtual time), for comparison. */
int sim_run(const std::vector<std::string> &args, std::string &out_text)
{
    std::string cmd = "LC_ALL=C.UTF-8 '" MAGNO_SIM_PATH "'";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    std::string out = tmpdir + "/sim.txt";
    cmd += " </dev/null >'" + out + "' 2>&1";
    int st = std::system(cmd.c_str());
    out_text = slurp(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* That run, its tape (written to `got`) compared with the image src; false
 * when there is no tape to compare. */
bool sim_compare(const char *what, const std::vector<std::string> &args, const std::string &got,
                 const Signal &src, std::string &out_text)
{
    unlink(got.c_str());
    int st = sim_run(args, out_text);
    Signal s;
    if (!load(got, s))
        return false;
    Compare c = compare_runs(src, s);
    std::printf(
        "  the simulator, same %s: exit status %d, runs %zu, run errors %zu, worst run difference %.1f "
        "us\n",
        what, st, c.runs_b, c.errors, c.worst_us);
    return true;
}

void capture(const char *title, double seconds, uint32_t rate, bool loaded)
{
    std::printf("\n== %s ==\n", title);
    Signal src = data_signal(seconds, rate, 7);
    std::string tape = tmpdir + "/src.tap", got = tmpdir + "/got.tap", rep = tmpdir + "/rep.txt";
    if (!save(tape, src))
        return;
    unlink(got.c_str());
    char s_opt[16];
    std::snprintf(s_opt, sizeof s_opt, "-s%u", rate);
    std::vector<std::string> rig = {"--tape", tape, "--report", rep};
    std::vector<std::string> tool = {"R", s_opt, "-k3", "-i1", got};
    std::string out = tmpdir + "/out.txt";
    pid_t pid = start_rig(rig, tool, out);
    Hog hog;
    int cpu = -1;
    if (loaded) {
        /* the tool pins itself before it measures its counter */
        for (int i = 0; i < 100 && cpu < 0; i++) {
            usleep(10000);
            cpu = pinned_cpu(pid);
        }
        if (cpu >= 0)
            hog = hog_cpu(cpu);
        std::printf("  tool on CPU %d, a busy process pinned beside it\n", cpu);
    }
    Run r = finish(pid, out, rep);
    if (hog.pid > 0) {
        std::printf("  the doctor on that CPU, the busy process still there:\n");
        doctor({"--seconds", "5", "--rate", "8000", "--cpu", std::to_string(cpu)});
        kill(hog.pid, SIGKILL);
        waitpid(hog.pid, nullptr, 0);
    }
    std::printf("  exit status %d; %s\n", r.status, line_with(r.out, "周波数").c_str());
    std::printf("  the tool's last lines:\n%s\n", last_lines(r.out, 8).c_str());
    Signal cap;
    if (!load(got, cap))
        return;
    Compare c = compare_runs(src, cap);
    std::printf("  runs: image %zu, capture %zu; run errors %zu (goal 0); worst run difference %.1f us (one "
                "sample %.1f us)",
                c.runs_a, c.runs_b, c.errors, c.worst_us, 1e6 / rate);
    if (c.first_bad_s >= 0)
        std::printf("; first at %.3f s of the image", c.first_bad_s);
    std::printf("\n");
    print_gaps(r, 1e6 / rate);
    if (loaded)
        return;
    std::string sim_out, sim_got = tmpdir + "/sim.tap";
    if (sim_compare("tape", {"--tape", tape, "R", s_opt, "-k3", "-i1", sim_got}, sim_got, src, sim_out))
        std::printf("%s\n", last_lines(line_with(sim_out, "サンプリング時間"), 1).c_str());
}

/* Every line of the tool's output that begins with `what`. */
std::vector<std::string> lines_with(const std::string &text, const char *what)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(what, 0) == 0)
            out.push_back(line);
    return out;
}

/* One capture of the tape on the rig with these gap options: how it
 * ended, the hold-ups of each pass, the map, and whether the image it
 * wrote compares with the tape's image under the tolerant comparison. */
void gap_run(const std::string &tape, const Signal &src, uint32_t rate, const char *g)
{
    std::string got = tmpdir + "/gaps.tap";
    unlink(got.c_str());
    unlink(gapmap_name(got).c_str());
    char s_opt[16];
    std::snprintf(s_opt, sizeof s_opt, "-s%u", rate);
    std::vector<std::string> tool = {"R", s_opt, "-k3", "-i1"};
    if (*g)
        tool.push_back(g);
    tool.push_back(got);
    Run r = rig_run({"--tape", tape}, tool);
    std::printf("  %-4s exit status %d", *g ? g : "(no -g)", r.status);
    std::string late = line_with(r.out, "ループの遅れ");
    if (!late.empty())
        std::printf("; %s", late.c_str());
    std::printf("\n");
    std::vector<std::string> passes = lines_with(r.out, "遅れ: ");
    int pass = 1;
    for (const std::string &l : passes)
        std::printf("       pass %d: %s\n", pass++, l.c_str());
    for (const std::string &l : lines_with(r.out, ""))
        if (l.find("回目の読み込みを始めます") != std::string::npos ||
            l.find("回目の読み込みは") != std::string::npos)
            std::printf("       %s\n", l.c_str());
    GapMap map;
    std::string err;
    int m = gapmap_load(got, map, err);
    size_t bridged = 0, lost = 0;
    for (const Gap &x : map.gaps)
        (x.cls == GAP_BRIDGED ? bridged : lost)++;
    Signal cap;
    if (!load(got, cap)) {
        std::printf("       no image\n");
        return;
    }
    TapeComparison c = compare_through_tape(src, cap);
    /* and with the lost stretches left out, as V -g leaves them: what the
     * bridged gaps and the rest are worth */
    TapeCompareOptions opt;
    opt.gaps_other = map.gaps;
    TapeComparison outside = compare_through_tape(src, cap, opt);
    std::printf("       image %.1f s; map: %s%zu bridged, %zu lost; tolerant comparison with the tape's "
                "image: %s (%llu of %llu level changes, %llu differences)\n",
                static_cast<double>(cap.samples) / rate, m == 1 ? "" : "none, ", bridged, lost,
                c.match ? "matches" : "differs", static_cast<unsigned long long>(c.matched),
                static_cast<unsigned long long>(c.ref_changes),
                static_cast<unsigned long long>(c.differences));
    if (lost)
        std::printf("       outside the lost stretches: %s (%llu differences)\n",
                    outside.match ? "matches" : "differs",
                    static_cast<unsigned long long>(outside.differences));
}

void gap_captures(const char *title, double seconds, uint32_t rate)
{
    std::printf("\n== %s ==\n", title);
    Signal src = data_signal(seconds, rate, 13);
    std::string tape = tmpdir + "/gapsrc.tap";
    if (!save(tape, src))
        return;
    for (const char *g : {"", "-g", "-g3"})
        gap_run(tape, src, rate, g);
}

void playback(double seconds)
{
    std::printf("\n== W of a %.0f-second image onto a blank tape ==\n", seconds);
    Signal src = data_signal(seconds, 8000, 11);
    std::string img = tmpdir + "/w.tap", saved = tmpdir + "/saved.tap", rep = tmpdir + "/rep.txt";
    if (!save(img, src))
        return;
    unlink(saved.c_str());
    char blank[32];
    std::snprintf(blank, sizeof blank, "%.0f", seconds + 30);
    Run r = rig_run({"--blank", blank, "--save-tape", saved, "--save-rate", "48000"}, {"W", "-i1", img}, rep);
    std::printf("  exit status %d; the tool's last lines:\n%s\n", r.status, last_lines(r.out, 4).c_str());
    Signal tape;
    if (!load(saved, tape))
        return;
    Compare c = compare_runs(src, tape);
    std::printf("  runs: image %zu, tape %zu; run errors %zu (goal 0); worst run difference %.1f us\n",
                c.runs_a, c.runs_b, c.errors, c.worst_us);
    if (c.first_bad_s >= 0)
        std::printf("    first error at %.3f s of the image\n", c.first_bad_s);
    std::string sim_out, sim_saved = tmpdir + "/sim_saved.tap";
    sim_compare("image",
                {"--blank", blank, "--save-tape", sim_saved, "--save-rate", "48000", "W", "-i1", img},
                sim_saved, src, sim_out);
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    char dir[] = "/tmp/magno-rig-bench.XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    tmpdir = dir;
    bool gaps_only = false;
    for (int i = 1; i < argc; i++)
        gaps_only |= std::strcmp(argv[i], "--gaps") == 0;
    quick |= argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    double cap_s = quick ? 10 : 60, w_s = quick ? 5 : 30;
    std::printf("rig bench: the real magno in real time, %d CPUs online\n",
                static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    char title[96];
    if (gaps_only) {
        std::snprintf(title, sizeof title, "%.0f-second tape at 44100 Hz over this machine's hold-ups",
                      cap_s / 2);
        gap_captures(title, cap_s / 2, 44100);
        std::snprintf(title, sizeof title, "%.0f-second tape at 8000 Hz over this machine's hold-ups", cap_s);
        gap_captures(title, cap_s, 8000);
        std::system(("rm -rf '" + tmpdir + "'").c_str());
        return 0;
    }
    commands();
    std::snprintf(title, sizeof title, "%.0f-second capture at 8000 Hz", cap_s);
    capture(title, cap_s, 8000, false);
    std::snprintf(title, sizeof title, "%.0f-second capture at 44100 Hz", cap_s);
    capture(title, cap_s, 44100, false);
    playback(w_s);
    std::snprintf(title, sizeof title, "%.0f-second capture at 8000 Hz, the tool's CPU kept busy", cap_s);
    capture(title, cap_s, 8000, true);
    std::snprintf(title, sizeof title, "%.0f-second tape at 44100 Hz over this machine's hold-ups",
                  cap_s / 2);
    gap_captures(title, cap_s / 2, 44100);
    std::snprintf(title, sizeof title, "%.0f-second tape at 8000 Hz over this machine's hold-ups", cap_s);
    gap_captures(title, cap_s, 8000);
    std::printf("\n== magno-doctor on this machine ==\n");
    doctor({"--seconds", "10"});
    std::system(("rm -rf '" + tmpdir + "'").c_str());
    return 0;
}
