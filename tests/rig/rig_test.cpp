// The built magno, unchanged, in real time against the rig: the simulated
// recorder behind a fake /dev/parport0 that behaves as the kernel's ppdev.
// The command frames are checked as the recorder's decoder sees them; the
// windows are hundreds of microseconds wide, far above what a busy machine
// adds to a port access.
//
// The tool is given the counter's rate (-c), measured here with every
// clock read bracketed by counter reads: its own measurement is one
// quarter-second window whose ends a busy machine can delay by a large
// part of a second (a run of the test suite beside a build gave 3553 and
// 5634 MHz for a 2445 MHz counter), and with that rate every frame is out
// of its windows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <ctime>

#include <unistd.h>

#include <x86intrin.h>

#include <gtest/gtest.h>

#include "testkit.h"

namespace
{

using testkit::Event;

uint64_t raw_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/* One clock reading and the counter at that moment, from the tightest of a
 * few brackets. */
void clock_and_counter(uint64_t &ns, uint64_t &tsc)
{
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 50; i++) {
        uint64_t a = __rdtsc(), t = raw_ns(), b = __rdtsc();
        if (b - a < best) {
            best = b - a;
            ns = t;
            tsc = a + (b - a) / 2;
        }
    }
}

std::string rate_option()
{
    static std::string opt;
    if (opt.empty()) {
        uint64_t ns0, tsc0, ns1, tsc1;
        clock_and_counter(ns0, tsc0);
        struct timespec pause = {0, 200000000};
        nanosleep(&pause, nullptr);
        clock_and_counter(ns1, tsc1);
        double mhz = static_cast<double>(tsc1 - tsc0) * 1000.0 / static_cast<double>(ns1 - ns0);
        opt = "-c" + std::to_string(static_cast<long>(mhz + 0.5));
    }
    return opt;
}

struct RigRun {
    testkit::SimRun run;
    std::vector<Event> trace;
};

/* outputs: the files the tool writes (an image, with the map beside it),
 * which a run made again must not find there already */
RigRun run_rig(const std::vector<std::string> &rig_opts, const std::vector<std::string> &tool_args,
               const std::vector<std::string> &outputs = {})
{
    testkit::TempDir dir;
    std::string trace = dir.file("trace.csv");
    std::vector<std::string> args = {"--build", MAGNO_BUILD_DIR, "--trace", trace};
    args.insert(args.end(), rig_opts.begin(), rig_opts.end());
    args.push_back("--");
    args.push_back(MAGNO_PATH);
    /* the command letter, the rate, then the rest */
    args.push_back(tool_args.at(0));
    args.push_back(rate_option());
    args.insert(args.end(), tool_args.begin() + 1, tool_args.end());
    /* A machine shared with other work holds the tool off its CPU now
     * and then for a few hundred microseconds, enough to stretch a pulse
     * of a frame or of an answer out of its window; the tool then reports
     * an exchange error. Such a run is made again (three runs at most); a
     * fault of the tool's own fails every run, and any other outcome
     * counts at once. A run made again starts from nothing: what the
     * one before wrote would be refused as an existing file. */
    RigRun r;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0) {
            unlink(trace.c_str());
            for (const std::string &f : outputs) {
                unlink(f.c_str());
                unlink((f + ".gaps").c_str());
            }
        }
        r.run = testkit::run_program(MAGNO_RIG_RUN, args);
        r.trace = testkit::read_trace(trace);
        if (r.run.out.find("CZ8RL1送受信エラーです") == std::string::npos)
            break;
    }
    return r;
}

/* What the device was asked, in order ("open parport0", "claim parport0
 * exclusive", ...). */
std::vector<std::string> device_log(const std::vector<Event> &trace)
{
    std::vector<std::string> log;
    for (const Event &e : testkit::only(trace, "ppdev"))
        log.push_back(e.value);
    return log;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &x : v)
        if (x == s)
            return true;
    return false;
}

/* The command frames on the command line (data bit 6, active low), decoded
 * as the recorder does, with every pulse and gap checked against its
 * window: a start pulse of 600 us or more, bit pulses of 100 to 600 us,
 * gaps over 500 us (a 1) below the 3000 us that drops a frame. */
std::vector<int> frames(const std::vector<Event> &trace, std::string &bad)
{
    std::vector<std::pair<uint64_t, bool>> edges; /* (time, command active) */
    bool active = false;
    for (const Event &e : testkit::only(trace, "out")) {
        bool a = (std::stoul(e.value, nullptr, 16) & 0x40) == 0;
        if (a != active)
            edges.push_back({e.t, a});
        active = a;
    }
    std::vector<int> codes;
    size_t i = 0;
    while (i + 1 < edges.size()) {
        if (!edges[i].second) {
            i++;
            continue;
        }
        uint64_t start_us = (edges[i + 1].first - edges[i].first) / 1000;
        if (start_us < 600) {
            bad += "start pulse " + std::to_string(start_us) + " us; ";
            i += 2;
            continue;
        }
        int code = 0;
        size_t j = i + 1; /* the end of the start pulse */
        for (int bit = 0; bit < 8; bit++) {
            if (j + 2 >= edges.size()) {
                bad += "frame cut short; ";
                return codes;
            }
            uint64_t gap_us = (edges[j + 1].first - edges[j].first) / 1000;
            uint64_t pulse_us = (edges[j + 2].first - edges[j + 1].first) / 1000;
            if (gap_us >= 3000 || pulse_us < 100 || pulse_us > 600)
                bad += "bit " + std::to_string(bit) + ": gap " + std::to_string(gap_us) + " us, pulse " +
                       std::to_string(pulse_us) + " us; ";
            code = code << 1 | (gap_us > 500 ? 1 : 0);
            j += 2;
        }
        codes.push_back(code);
        i = j;
    }
    return codes;
}

TEST(RigRealTime, StartUpAndStopCommandEndToEnd)
{
    struct Case {
        std::vector<std::string> tool;
        std::vector<int> frames;
        std::vector<const char *> says;
    } cases[] = {
        {{"C"},
         {0x80, 0x81},
         {"CZ8RL1センサー状態 TAPEEND=0,WPROTECT=0,WAPEIN=1", "CZ8RL1ステータス code=01h(STOP)"}},
        {{"C", "1"}, {0x80, 0x81, 0x01}, {"コマンド送信開始 code=01h\nCZ8RL1ステータス code=01h(STOP)\n"}},
    };
    for (const Case &c : cases) {
        RigRun r = run_rig({}, c.tool);
        std::string what = c.tool.size() > 1 ? "C " + c.tool[1] : "C";
        EXPECT_EQ(r.run.status, 0) << what << "\n" << r.run.out << r.run.err;
        for (const char *s : c.says)
            EXPECT_NE(r.run.out.find(s), std::string::npos) << what << " lacks " << s << "\n" << r.run.out;
        std::string bad;
        EXPECT_EQ(frames(r.trace, bad), c.frames) << what;
        EXPECT_EQ(bad, "") << what;
        for (const Event &e : testkit::only(r.trace, "rec"))
            EXPECT_NE(e.value, "bad-frame") << what << " at " << e.t;
        EXPECT_TRUE(testkit::only(r.trace, "warn").empty()) << what;
    }
}

TEST(RigPort, ClaimedTheWayTheKernelAllows)
{
    const int ANY = -2; /* an outcome this table does not pin down */
    struct Case {
        const char *why;
        std::vector<std::string> rig;
        std::vector<std::string> tool;
        int status;
        std::vector<const char *> says;
        std::vector<std::string> device; /* requests that must be in the device's log */
        bool opened;                     /* the device was opened at all */
    } cases[] = {
        {"a free port: exclusive",
         {},
         {"C", "1"},
         0,
         {"code=01h(STOP)"},
         {"claim parport0 exclusive", "datadir parport0 forward"},
         true},
        {"lp registered: exclusive refused with ENXIO, shared claim used",
         {"--lp", "parport0"},
         {"C", "1"},
         0,
         {"lp0", "rmmod lp", "プリンタのサービス", "共有", "code=01h(STOP)"},
         {"refused parport0 exclusive", "claim parport0 shared"},
         true},
        {"lp printing: the shared claim gives up in time",
         {"--lp-busy", "parport0"},
         {"C"},
         1,
         {"lp0", "使用中", "秒待っても", "rmmod lp"},
         {"refused parport0 exclusive", "blocked parport0"},
         true},
        {"lp printing, the time up while the claim is on its way to the kernel's sleep",
         {"--lp-busy", "parport0", "--claim-hold", "2500000"},
         {"C"},
         1,
         {"lp0", "使用中", "秒待っても"},
         {"refused parport0 exclusive", "blocked parport0"},
         true},
        {"data lines left reversed by an earlier user",
         {"--reverse", "parport0"},
         {"C", "1"},
         0,
         {"code=01h(STOP)"},
         {"datadir parport0 forward"},
         true},
        {"direct access: the kernel's device held for the run",
         {"--direct"},
         {"C", "1"},
         0,
         {"code=01h(STOP)"},
         {"claim parport0 exclusive", "datadir parport0 forward"},
         true},
        {"direct access, data lines left reversed: turned forward",
         {"--direct", "--reverse", "parport0"},
         {"C", "1"},
         0,
         {"code=01h(STOP)"},
         {"datadir parport0 forward"},
         true},
        {"direct access, lp registered: held shared",
         {"--direct", "--lp", "parport0"},
         {"C", "1"},
         0,
         {"lp0", "共有", "code=01h(STOP)"},
         {"claim parport0 shared"},
         true},
        {"direct access without the ppdev module: nothing to hold",
         {"--direct", "--no-ppdev"},
         {"C", "1"},
         0,
         {"code=01h(STOP)"},
         {},
         false},
        {"direct access at a base the kernel does not list: the bases it does",
         {"--direct", "--port", "parport0=d010"},
         {"C"},
         ANY,
         {"出力ポート 0378", "parport0=d010"},
         {},
         false},
        {"a simulator option without a value before one with a value",
         {"--force-save", "--seed", "7"},
         {"C", "1"},
         0,
         {"code=01h(STOP)"},
         {},
         true},
        {"ppdev without the module", {"--no-ppdev"}, {"C"}, 1, {"modprobe ppdev"}, {}, false},
        {"no kernel port at the asked base", {"--port", "parport0=278"}, {"C"}, 1, {"0x0378"}, {}, false},
        {"an input port ppdev cannot read",
         {},
         {"C", "-p378,3f,20,40,80,37a"},
         1,
         {"/dev/parport0", "ステータスレジスタ(0379)", "入力ポート 037a"},
         {},
         false},
    };
    for (const Case &c : cases) {
        RigRun r = run_rig(c.rig, c.tool);
        if (c.status != ANY) {
            EXPECT_EQ(r.run.status, c.status) << c.why << "\n" << r.run.out << r.run.err;
        }
        for (const char *s : c.says)
            EXPECT_NE(r.run.out.find(s), std::string::npos) << c.why << " lacks " << s << "\n" << r.run.out;
        std::vector<std::string> log = device_log(r.trace);
        for (const std::string &d : c.device)
            EXPECT_TRUE(has(log, d)) << c.why << ": no " << d;
        EXPECT_EQ(has(log, "open parport0"), c.opened) << c.why;
        if (c.status > 0) {
            EXPECT_EQ(r.run.out.find("CZ8RL1センサー状態"), std::string::npos) << c.why << ": went on";
        }
    }
}

TEST(RigOptions, WhatTheRigCannotDoIsRefused)
{
    struct Case {
        const char *why;
        std::vector<std::string> rig;
        const char *err; /* the one line on stderr */
        bool tool_ran;
    } cases[] = {
        {"a report in a folder that does not exist",
         {"--report", "/missing/dir/r.txt"},
         "magno-rig: cannot create report '/missing/dir/r.txt': No such file or directory\n",
         false},
        {"a report on a full device",
         {"--report", "/dev/full"},
         "magno-rig: report '/dev/full' could not be written: No space left on device\n",
         true},
        {"a virtual signal", {"--signal-at", "0:INT"}, "magno-rig: --signal-at is not for the rig", false},
        {"a virtual signal, value behind =",
         {"--signal-at=0:INT"},
         "magno-rig: --signal-at is not for the rig",
         false},
        {"a guest's timer tick", {"--tick", "4:22"}, "magno-rig: --tick is not for the rig", false},
        {"the virtual processor's rate after an option with a value",
         {"--seed", "3", "--cpu-mhz", "100"},
         "magno-rig: --cpu-mhz is not for the rig",
         false},
        {"a cable at other ports than the rig's", {"--cable", "1,2,3"}, "magno-rig: --cable: ", false},
        {"a cable the simulator refuses",
         {"--cable", "10378"},
         "magno-rig: bad value '10378' for --cable\n",
         false},
        {"one port given twice",
         {"--port", "parport0=378", "--port", "parport0=3bc"},
         "magno-rig: --port: parport0 is given twice (parport0=378 and parport0=3bc)\n",
         false},
        {"an option of nobody's", {"--bogus"}, "magno-rig: unknown option --bogus", false},
        {"a simulator option without its value",
         {"--tape"},
         "magno-rig: option --tape needs a value\n",
         false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--build", MAGNO_BUILD_DIR};
        args.insert(args.end(), c.rig.begin(), c.rig.end());
        args.insert(args.end(), {"--", MAGNO_PATH, "C", rate_option(), "1"});
        testkit::SimRun r = testkit::run_program(MAGNO_RIG_RUN, args);
        EXPECT_EQ(r.status, 2) << c.why << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.why << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.why << ": one line";
        EXPECT_EQ(r.out.find("ＣＺ８ＲＬ１") != std::string::npos, c.tool_ran) << c.why << "\n" << r.out;
    }
}

TEST(RigPort, IdleByteIsTheFirstWriteAfterTheClaimBeforeAnythingElse)
{
    for (const char *access : {"--port-ns=1000", "--direct"}) {
        RigRun r = run_rig({access}, {"C"});
        ASSERT_EQ(r.run.status, 0) << access << "\n" << r.run.out << r.run.err;
        size_t none = r.trace.size(), claim = none, first_out = none, lock = none;
        for (size_t i = 0; i < r.trace.size(); i++) {
            const Event &e = r.trace[i];
            if (claim == none && e.ev == "ppdev" && e.value.rfind("claim ", 0) == 0)
                claim = i;
            if (first_out == none && e.ev == "out")
                first_out = i;
            if (lock == none && e.ev == "sys" && e.value == "mlockall")
                lock = i;
        }
        ASSERT_LT(claim, none) << access;
        ASSERT_LT(first_out, none) << access;
        EXPECT_GT(first_out, claim) << access;
        EXPECT_EQ(r.trace[first_out].value, "7f") << access << ": every line at rest";
        EXPECT_LT(first_out, lock) << access << ": the lines rest before the memory is locked";
    }
}

} // namespace

/* The real magno with -g over a hold-up of the rig's own making: a
 * stretch of the capture is lost, listed in the map beside the image,
 * and the status says so. The machine's own hold-ups may add rows. */
TEST(RigRealTime, HoldUpInsideTheDeviceCallIsALostGap)
{
    testkit::TempDir d;
    /* three seconds of pulses two to ten samples wide between silences */
    std::vector<uint32_t> runs = {8000};
    auto pulses = testkit::random_runs(4001, 10, 5);
    runs.insert(runs.end(), pulses.begin(), pulses.end());
    runs.push_back(8000);
    testkit::write_file(d.file("in.tap"), testkit::x1emu_bytes(8000, testkit::bits_from_runs(runs)));
    std::string out = d.file("out.tap");
    RigRun r =
        run_rig({"--tape", d.file("in.tap"), "--stall", "1800:20000"}, {"R", "-g", "-k1", "-i1", out}, {out});
    EXPECT_EQ(r.run.status, 4) << r.run.out << r.run.err;
    EXPECT_NE(r.run.out.find("遅れ: "), std::string::npos) << r.run.out;
    std::string map = testkit::read_file(out + ".gaps");
    EXPECT_EQ(map.rfind("# rate 8000\n", 0), 0u) << map;
    /* the 20 ms hold-up: a lost row of at least 150 samples */
    bool found = false;
    std::istringstream in(map);
    std::string line;
    while (std::getline(in, line)) {
        /* the rate line, the image line */
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream row(line);
        unsigned long long start, length;
        std::string cls;
        if (row >> start >> length >> cls && cls == "lost" && length >= 150)
            found = true;
    }
    EXPECT_TRUE(found) << map;
}

namespace
{

/* tools/rig/link with the probe as both programs: its output cut into
 * A's and B's parts (each behind its "--- A: ..." line). */
struct LinkRun {
    testkit::SimRun run;
    std::string a_head, a, b_head, b;
};

LinkRun run_link(const std::vector<std::string> &opts, const std::vector<std::string> &a_steps,
                 const std::vector<std::string> &b_steps)
{
    std::vector<std::string> args = {"--build", MAGNO_BUILD_DIR};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), {"--", MAGNO_RIG_PROBE});
    args.insert(args.end(), a_steps.begin(), a_steps.end());
    args.insert(args.end(), {"--", MAGNO_RIG_PROBE});
    args.insert(args.end(), b_steps.begin(), b_steps.end());
    LinkRun r;
    r.run = testkit::run_program(MAGNO_RIG_LINK, args);
    const std::string &o = r.run.out;
    size_t a = o.find("--- A: "), b = o.find("--- B: ");
    auto part = [&o](size_t at, size_t end, std::string &head, std::string &body) {
        if (at == std::string::npos)
            return;
        size_t nl = o.find('\n', at);
        head = o.substr(at, nl - at);
        body = o.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
    };
    part(a, b, r.a_head, r.a);
    part(b, std::string::npos, r.b_head, r.b);
    return r;
}

/* "cpus 0-6" -> {0, ..., 6} */
std::vector<int> cpus_said(const std::string &out)
{
    std::vector<int> cpus;
    size_t at = out.find("cpus ");
    if (at == std::string::npos)
        return cpus;
    std::istringstream in(out.substr(at + 5, out.find('\n', at) - at - 5));
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t dash = item.find('-');
        int lo = std::stoi(item.substr(0, dash));
        int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
        for (int c = lo; c <= hi; c++)
            cpus.push_back(c);
    }
    return cpus;
}

} // namespace

/* Every wire of the cable, one at a time in each direction, through the
 * bus of two programs: the emulating PC (A) drives BUSY, STATUS and read
 * data on its data bits 6, 5 and 4, which reach the status bits 6, 5, 4 of
 * the PC driving the recorder (B); B's command (data bit 6), strobe (bit
 * 7) and write data (bit 5) reach A's status bits 6, 5 and 4. A bit no
 * wire takes reaches nothing. Each side waits for the exact status byte
 * the other's write must give, so a wire crossed or missing leaves it
 * waiting (it gives up, status 3). */
TEST(RigLink, EachWireOfTheCableInBothDirections)
{
    LinkRun r = run_link({},
                         {"w:8f", "until:ff:20", "w:40", "until:ff:40", "w:20", "until:ff:10", "w:10",
                          "until:ff:00", "w:7f", "pause"},
                         {"until:ff:00", "w:80", "until:ff:40", "w:40", "until:ff:20", "w:20", "until:ff:10",
                          "w:1f", "until:ff:70", "exit:4"});
    EXPECT_EQ(r.run.status, 4) << r.run.out << r.run.err;
    EXPECT_EQ(r.a, "saw 20\nsaw 40\nsaw 10\nsaw 00\ninterrupted\n") << r.run.out;
    EXPECT_EQ(r.b, "saw 00\nsaw 40\nsaw 20\nsaw 10\nsaw 70\n") << r.run.out;
    EXPECT_EQ(r.run.err, "");
}

/* When B ends, A is sent SIGINT and waited for; the link ends with B's
 * status, whatever A's; both outputs are printed, each behind the line
 * that says how it ended. A that ends before it has used its port: B is
 * not started, and the link says so. */
TEST(RigLink, StatusesAndTheStopOfA)
{
    struct Case {
        const char *why;
        std::vector<std::string> a, b;
        int status;
        const char *a_ends, *b_ends; /* the end of each head line */
        const char *err;             /* standard error */
        bool stopped;                /* A took the SIGINT */
    } cases[] = {
        {"B's status, A stopped by SIGINT",
         {"w:af", "r", "pause"},
         {"exit:0"},
         0,
         "(status 0)",
         "(status 0)",
         "",
         true},
        {"A's own status after the stop is not the link's",
         {"w:af", "r", "pause", "exit:6"},
         {"exit:5"},
         5,
         "(status 6)",
         "(status 5)",
         "",
         true},
        {"A ends before it uses its port",
         {"exit:7"},
         {"exit:0"},
         2,
         "(status 7)",
         nullptr,
         "magno-rig: link: A ended before it used its port; B not started\n",
         false},
    };
    for (const Case &c : cases) {
        LinkRun r = run_link({}, c.a, c.b);
        EXPECT_EQ(r.run.status, c.status) << c.why << "\n" << r.run.out << r.run.err;
        auto ends = [](const std::string &s, const char *tail) {
            return s.size() >= std::strlen(tail) &&
                   s.compare(s.size() - std::strlen(tail), std::string::npos, tail) == 0;
        };
        EXPECT_TRUE(ends(r.a_head, c.a_ends)) << c.why << ": " << r.a_head;
        if (c.b_ends) {
            EXPECT_TRUE(ends(r.b_head, c.b_ends)) << c.why << ": " << r.b_head;
        } else {
            EXPECT_EQ(r.b_head, "") << c.why;
        }
        EXPECT_EQ(r.run.err, c.err) << c.why;
        EXPECT_EQ(r.a.find("interrupted") != std::string::npos, c.stopped) << c.why << "\n" << r.run.out;
    }
}

/* Each program on CPUs of its own: the halves of those allowed, or the
 * lists given; lists that share a CPU are refused. */
TEST(RigLink, EachProgramOnCpusOfItsOwn)
{
    LinkRun r = run_link({}, {"cpus", "w:af", "r", "pause"}, {"cpus"});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    std::vector<int> a = cpus_said(r.a), b = cpus_said(r.b);
    ASSERT_FALSE(a.empty()) << r.run.out;
    ASSERT_FALSE(b.empty()) << r.run.out;
    for (int c : a)
        EXPECT_EQ(std::count(b.begin(), b.end(), c), 0) << "CPU " << c << " on both sides\n" << r.run.out;

    r = run_link({"--cpus-a", "0", "--cpus-b", "1"}, {"cpus", "w:af", "r", "pause"}, {"cpus"});
    EXPECT_EQ(cpus_said(r.a), std::vector<int>{0}) << r.run.out << r.run.err;
    EXPECT_EQ(cpus_said(r.b), std::vector<int>{1}) << r.run.out << r.run.err;
}

/* What the link cannot do: one line on standard error, status 2, nothing
 * run. */
TEST(RigLink, WhatTheLinkCannotDoIsRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--", "/bin/true"}, "magno-rig: link: no second program: give PROG_B behind a second --\n"},
        {{"--", "/bin/true", "--"}, "magno-rig: link: no program B between its -- and the next\n"},
        {{"--bogus", "--", "/bin/true", "--", "/bin/true"},
         "magno-rig: link: '--bogus' is not a link option (see tools/rig/link --help)\n"},
        {{"--cpus-a", "0-1", "--cpus-b", "1", "--", "/bin/true", "--", "/bin/true"},
         "magno-rig: link: --cpus-a and --cpus-b share a CPU: each side needs CPUs of its own\n"},
        {{"--cpus-a", "x", "--", "/bin/true", "--", "/bin/true"},
         "magno-rig: link: bad value 'x' for --cpus-a\n"},
        {{"--ready-s"}, "magno-rig: link: option --ready-s needs a value\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--build", MAGNO_BUILD_DIR};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testkit::SimRun r = testkit::run_program(MAGNO_RIG_LINK, args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}
