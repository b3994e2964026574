#include "options.h"

#include "magno_args.h"
#include "cz8rl1_wiring.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace sim
{

namespace
{

const char help_text[] =
    "usage: magno-sim [sim options] <tool arguments>\n"
    "Runs the tool against a simulated CZ8RL1 on a virtual processor. Options that\n"
    "begin with -- before the command letter are the simulator's; everything from\n"
    "the command letter on is the tool's command line.\n"
    "\n"
    "cassette:\n"
    "  --tape FILE        the cassette's recording, from a tape image (X1EMU, T-TUNE) or a WAV file\n"
    "                     (default: the built-in demo cassette, two short programs and blank tape)\n"
    "  --blank S          a blank cassette S seconds long\n"
    "  --no-tape          no cassette in the recorder\n"
    "  --protect          the cassette's write-protect tab is removed\n"
    "  --length S         the whole tape's length in seconds (default: recording + 60 s)\n"
    "  --position S       the starting position in seconds (default 0)\n"
    "  --save-tape FILE   after the run, store the cassette's recording as an X1EMU image\n"
    "  --save-rate HZ     its sample rate (default 48000)\n"
    "  --force-save       let --save-tape and --trace replace an existing file\n"
    "cable:\n"
    "  --cable wp,wd,ww,wc,ws,rp,rd,rb,rs,rr   wiring in hex, like the tool's -p\n"
    "                     (default 378,3f,20,40,80,379,0,40,20,10)\n"
    "virtual processor:\n"
    "  --cpu-mhz N        counter rate in MHz (default 1000)\n"
    "  --no-tsc           a processor without a time-stamp counter\n"
    "  --port-ns N        cost of a port read or write in ns (default 1000)\n"
    "  --stall T:D        hold the processor D us at the first operation after T ms (repeatable)\n"
    "  --signal-at T:SIG  deliver the stop signal SIG (INT, TERM or HUP) at T ms, as Ctrl-C,\n"
    "                     kill or a closed terminal would (repeatable)\n"
    "  --pass-by-pass     walk every loop pass, wait and port write one by one instead of\n"
    "                     crossing the quiet ones in one step (slower; the same results)\n"
    "recorder:\n"
    "  --fault KIND[@N]   a fault on every exchange, or only on the N-th frame (repeatable):\n"
    "                     mute, stuck-search, search, no-header, short-header, long-header,\n"
    "                     slow-bit, busy-stuck, answer=HH\n"
    "  --stop-after S     STOP is pressed S seconds after playing or recording starts\n"
    "  --jitter-us X      every played edge moved by at most X us either way\n"
    "  --wow PCT          slow sinusoidal speed variation of PCT percent\n"
    "  --speed PCT        the tape plays PCT percent fast (slow when negative)\n"
    "  --dropout T:D      the tape plays silence for D ms from T ms of tape (repeatable)\n"
    "  --seed N           seed of jitter and wow (default 1)\n"
    "  --trace FILE       write the trace (CSV: time_ns,event,value)\n"
    "  --help             this text\n"
    "  --version          the program's name and version\n";

bool to_double(const char *s, double &out)
{
    if (!*s)
        return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    if (*end || errno || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool to_u64(const char *s, uint64_t &out, int base = 10)
{
    if (!*s || *s == '-' || *s == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, base);
    if (*end || errno)
        return false;
    out = v;
    return true;
}

const struct {
    const char *name;
    int sig;
} signal_names[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};

bool parse_fault(const std::string &s, Fault &f)
{
    std::string kind = s;
    f.nth = 0;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        uint64_t n;
        if (!to_u64(s.c_str() + at + 1, n) || n < 1 || n > 1000000)
            return false;
        f.nth = static_cast<int>(n);
        kind = s.substr(0, at);
    }
    static const struct {
        const char *name;
        FaultKind kind;
    } kinds[] = {
        {"mute", FaultKind::mute},
        {"stuck-search", FaultKind::stuck_search},
        {"search", FaultKind::search},
        {"no-header", FaultKind::no_header},
        {"short-header", FaultKind::short_header},
        {"long-header", FaultKind::long_header},
        {"slow-bit", FaultKind::slow_bit},
        {"busy-stuck", FaultKind::busy_stuck},
    };
    for (const auto &k : kinds) {
        if (kind == k.name) {
            f.kind = k.kind;
            return true;
        }
    }
    if (kind.compare(0, 7, "answer=") == 0) {
        uint64_t v;
        if (!to_u64(kind.c_str() + 7, v, 16) || v > 0xFF)
            return false;
        f.kind = FaultKind::answer;
        f.answer = static_cast<uint8_t>(v);
        return true;
    }
    return false;
}

/* The tool's port syntax, read whole: every character must belong to one
 * of the numbers, and a port or byte the hardware cannot take is refused. */
bool parse_cable(const std::string &s, Cable &c)
{
    uint32_t f[CZ8RL1_WIRING_FIELDS] = {c.wp, c.wd, c.ww, c.wc, c.ws, c.rp, c.rd, c.rb, c.rs, c.rr};
    const char *end = nullptr;
    if (s.find('\0') != std::string::npos || cz8rl1_parse_wiring(s.c_str(), f, &end) < 1 || *end)
        return false;
    c.wp = static_cast<uint16_t>(f[CZ8RL1_WIRING_WP]);
    c.wd = static_cast<uint8_t>(f[CZ8RL1_WIRING_WD]);
    c.ww = static_cast<uint8_t>(f[CZ8RL1_WIRING_WW]);
    c.wc = static_cast<uint8_t>(f[CZ8RL1_WIRING_WC]);
    c.ws = static_cast<uint8_t>(f[CZ8RL1_WIRING_WS]);
    c.rp = static_cast<uint16_t>(f[CZ8RL1_WIRING_RP]);
    c.rd = static_cast<uint8_t>(f[CZ8RL1_WIRING_RD]);
    c.rb = static_cast<uint8_t>(f[CZ8RL1_WIRING_RB]);
    c.rs = static_cast<uint8_t>(f[CZ8RL1_WIRING_RS]);
    c.rr = static_cast<uint8_t>(f[CZ8RL1_WIRING_RR]);
    return true;
}

/* Whether the tool's command line asks for a cable without control lines
 * (its -n option, either prefix, either case). */
bool tool_wants_no_control(int argc, char **argv, int first)
{
    for (int i = first + 1; i < argc; i++) {
        const char *a = argv[i];
        if (magno_arg_is_option(a) && (a[1] | 0x20) == 'n')
            return true;
    }
    return false;
}

} // namespace

const char *signal_name(int sig)
{
    for (const auto &n : signal_names)
        if (n.sig == sig)
            return n.name;
    return nullptr;
}

const char *options_help()
{
    return help_text;
}

int parse_options(int argc, char **argv, Options &opt, int &tool_argi, std::string &err)
{
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a.size() < 3 || a[0] != '-' || a[1] != '-')
            break;
        std::string name = a, value;
        bool has_value = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        auto need = [&](std::string &out) {
            if (has_value) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                err = "magno-sim: option " + name + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto bad = [&](const std::string &v) {
            err = "magno-sim: bad value '" + v + "' for " + name;
            return -1;
        };
        auto flag = [&]() {
            if (has_value) {
                err = "magno-sim: option " + name + " takes no value";
                return false;
            }
            return true;
        };
        std::string v;
        double d;
        uint64_t u;
        if (name == "--help") {
            std::fputs(help_text, stdout);
            return 1;
        } else if (name == "--version") {
            std::fputs("magno-sim " MAGNO_VERSION "\n", stdout);
            return 1;
        } else if (name == "--tape") {
            if (!need(v))
                return -1;
            opt.source = TapeSource::file;
            opt.tape_file = v;
        } else if (name == "--blank") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d < 0 || d > 24 * 3600)
                return bad(v);
            opt.source = TapeSource::blank;
            opt.blank_sec = d;
        } else if (name == "--no-tape") {
            if (!flag())
                return -1;
            opt.source = TapeSource::none;
        } else if (name == "--protect") {
            if (!flag())
                return -1;
            opt.protect = true;
        } else if (name == "--length") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d < 0 || d > 24 * 3600)
                return bad(v);
            opt.length_sec = d;
        } else if (name == "--position") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d < 0 || d > 24 * 3600)
                return bad(v);
            opt.position_sec = d;
        } else if (name == "--save-tape") {
            if (!need(v))
                return -1;
            opt.save_tape = v;
        } else if (name == "--force-save") {
            if (!flag())
                return -1;
            opt.force_save = true;
        } else if (name == "--save-rate") {
            if (!need(v))
                return -1;
            if (!to_u64(v.c_str(), u) || u < 1000 || u > 200000)
                return bad(v);
            opt.save_rate = static_cast<uint32_t>(u);
        } else if (name == "--cable") {
            if (!need(v))
                return -1;
            if (!parse_cable(v, opt.cable))
                return bad(v);
        } else if (name == "--cpu-mhz") {
            if (!need(v))
                return -1;
            if (!to_u64(v.c_str(), u) || u < 1 || u > 100000)
                return bad(v);
            opt.cpu_mhz = static_cast<uint32_t>(u);
        } else if (name == "--no-tsc") {
            if (!flag())
                return -1;
            opt.no_tsc = true;
        } else if (name == "--pass-by-pass") {
            if (!flag())
                return -1;
            opt.pass_by_pass = true;
        } else if (name == "--port-ns") {
            if (!need(v))
                return -1;
            if (!to_u64(v.c_str(), u) || u > 1000000)
                return bad(v);
            opt.in_ns = opt.out_ns = static_cast<uint32_t>(u);
        } else if (name == "--stall") {
            if (!need(v))
                return -1;
            size_t colon = v.find(':');
            double t_ms, d_us;
            if (colon == std::string::npos || !to_double(v.substr(0, colon).c_str(), t_ms) ||
                !to_double(v.substr(colon + 1).c_str(), d_us) || t_ms < 0 || d_us < 0 || t_ms > 1e9 ||
                d_us > 1e10)
                return bad(v);
            opt.stalls.push_back({static_cast<uint64_t>(std::llround(t_ms * 1e6)),
                                  static_cast<uint64_t>(std::llround(d_us * 1e3))});
        } else if (name == "--signal-at") {
            if (!need(v))
                return -1;
            size_t colon = v.find(':');
            double t_ms;
            if (colon == std::string::npos || !to_double(v.substr(0, colon).c_str(), t_ms) || t_ms < 0 ||
                t_ms > 1e9)
                return bad(v);
            std::string sig = v.substr(colon + 1);
            const auto *n = std::find_if(std::begin(signal_names), std::end(signal_names),
                                         [&](const auto &e) { return sig == e.name; });
            if (n == std::end(signal_names))
                return bad(v);
            opt.signals.push_back({static_cast<uint64_t>(std::llround(t_ms * 1e6)), n->sig});
        } else if (name == "--fault") {
            if (!need(v))
                return -1;
            Fault f;
            if (!parse_fault(v, f))
                return bad(v);
            opt.faults.push_back(f);
        } else if (name == "--stop-after") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d < 0)
                return bad(v);
            opt.stop_after_sec = d;
        } else if (name == "--jitter-us") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d < 0 || d > 1e6)
                return bad(v);
            opt.jitter_us = d;
        } else if (name == "--wow") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d < 0 || d > 50)
                return bad(v);
            opt.wow_pct = d;
        } else if (name == "--speed") {
            if (!need(v))
                return -1;
            if (!to_double(v.c_str(), d) || d <= -50 || d >= 50)
                return bad(v);
            opt.speed_pct = d;
        } else if (name == "--dropout") {
            if (!need(v))
                return -1;
            size_t colon = v.find(':');
            double t_ms, d_ms;
            if (colon == std::string::npos || !to_double(v.substr(0, colon).c_str(), t_ms) ||
                !to_double(v.substr(colon + 1).c_str(), d_ms) || t_ms < 0 || d_ms <= 0 || t_ms > 1e9 ||
                d_ms > 1e9)
                return bad(v);
            opt.dropouts.push_back({static_cast<uint64_t>(std::llround(t_ms * 1e6)),
                                    static_cast<uint64_t>(std::llround(d_ms * 1e6))});
        } else if (name == "--seed") {
            if (!need(v))
                return -1;
            if (!to_u64(v.c_str(), u))
                return bad(v);
            opt.seed = u;
        } else if (name == "--trace") {
            if (!need(v))
                return -1;
            opt.trace_file = v;
        } else {
            err = "magno-sim: unknown option " + name + " (see magno-sim --help)";
            return -1;
        }
    }
    std::stable_sort(opt.stalls.begin(), opt.stalls.end(),
                     [](const Stall &a, const Stall &b) { return a.at_ns < b.at_ns; });
    std::stable_sort(opt.dropouts.begin(), opt.dropouts.end(),
                     [](const Dropout &a, const Dropout &b) { return a.at_ns < b.at_ns; });
    std::stable_sort(opt.signals.begin(), opt.signals.end(),
                     [](const SignalAt &a, const SignalAt &b) { return a.at_ns < b.at_ns; });
    tool_argi = i;
    opt.no_control = tool_wants_no_control(argc, argv, i);
    return 0;
}

} // namespace sim
