/*
 * Turns the simulator's own command line into an Options record and finds where the tool's
 * arguments begin. One constant table drives it: parse_options looks each argument up there and
 * calls the entry's set function, which checks the value and stores it, while the help text is put
 * together from the same entries. The set functions rest on small number parsers that take a text
 * whole or refuse it. Work that depends on the complete command line, such as sorting the timed
 * events and choosing the cable for an emulating tool, waits until the last option is read.
 */
#include "options.h"

#include "magno_args.h"
#include "cz8rl1_wiring.h"
#include "x1_model.h"
#include "x1tape.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace sim
{

using recorder_model::Cable;
using recorder_model::Dropout;
using recorder_model::Fault;
using recorder_model::FaultKind;
using recorder_model::TapeSource;

namespace
{

// strtod does the conversion, and what it leaves behind decides: unread characters, a range error
// or a result that is infinite or NaN refuses the text. "1e400" fails through errno, "5x" through
// end. out is written only on success.
bool to_double(const char *s, double &out)
{
    // On an empty text strtod returns 0 with end at the terminator, which the test below would
    // take for a valid zero.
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

// Like to_double, for whole numbers: out changes only when the entire text was a number in range.
// With base 16 strtoull also accepts a leading 0x.
bool to_u64(const char *s, uint64_t &out, int base = 10)
{
    // strtoull takes a minus sign and negates in unsigned arithmetic, so "-1" would come out as
    // the largest 64-bit value instead of being refused.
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

// Read in both directions: --signal-at looks up the number by name, signal_name the name by
// number. A signal added here is known to both.
const struct {
    const char *name;
    int sig;
} signal_names[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};

// Splits the text at the first '@' and matches the part before it. "slow-bit@3" gives kind
// slow_bit with nth 3; "answer=1F" gives the answer 0x1F with nth 0. On failure f may be partly
// filled, so the caller drops it.
bool parse_fault(const std::string &s, Fault &f)
{
    std::string kind = s;
    f.nth = 0;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        uint64_t n;
        // 0 is refused because nth 0 already stands for a fault on every exchange; the upper limit
        // keeps the cast to int exact.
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
    // compare looks at no more than the first seven characters, so a shorter text simply differs.
    // "answer=" with nothing after it is refused by to_u64.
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

// The casts drop high bits without a word, so the values have to be in range before they get here.
Cable cable_of(const uint32_t f[CZ8RL1_WIRING_FIELDS])
{
    Cable c;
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
    return c;
}

/* The tool's port syntax, read whole: every character must belong to one
 * of the numbers, and a port or byte the hardware cannot take is refused. */
bool parse_cable(const std::string &s, Cable &c)
{
    // The array starts from the cable's present values, so a field the parser does not write keeps
    // what it had. The order here must agree with the CZ8RL1_WIRING_ indexes by which cable_of
    // reads the array back.
    uint32_t f[CZ8RL1_WIRING_FIELDS] = {c.wp, c.wd, c.ww, c.wc, c.ws, c.rp, c.rd, c.rb, c.rs, c.rr};
    const char *end = nullptr;
    // c_str() would end at an embedded NUL and hide whatever follows it, hence the search on the
    // whole string first.
    if (s.find('\0') != std::string::npos || cz8rl1_parse_wiring(s.c_str(), f, &end) < 1 || *end)
        return false;
    c = cable_of(f);
    return true;
}

// The parsed steps are thrown away: this only tells whether the text is valid, so that a mistake
// is reported while the options are read. Options keeps the text itself.
bool x1_steps_valid(const char *v)
{
    std::vector<X1Step> steps;
    return parse_x1_steps(v, steps);
}

/* Whether the tool's command line asks for a cable without control lines
 * (its -n option, either prefix, either case). */
bool tool_wants_no_control(int argc, char **argv, int first)
{
    // Starts behind the command letter at index first. When there is none, first equals argc and
    // the loop does not run. Setting bit 0x20 folds 'N' onto 'n'.
    for (int i = first + 1; i < argc; i++) {
        const char *a = argv[i];
        if (magno_arg_is_option(a) && (a[1] | 0x20) == 'n')
            return true;
    }
    return false;
}

/* The preamble of the help text; the options' lines follow from the
 * table. */
const char help_head[] = "usage: magno-sim [sim options] <tool arguments>\n"
                         "Runs the tool against a simulated CZ8RL1 on a virtual processor. Options that\n"
                         "begin with -- before the command letter are the simulator's; everything from\n"
                         "the command letter on is the tool's command line.\n"
                         "\n";

// Both limits are themselves allowed, and out keeps its old value when the text is refused.
// HUGE_VAL as hi means no upper limit, since to_double lets only finite numbers through.
bool set_double(const char *v, double &out, double lo, double hi)
{
    double d;
    if (!to_double(v, d) || d < lo || d > hi)
        return false;
    out = d;
    return true;
}

/* "T:D" with both numbers in range, T >= 0. */
bool time_pair(const char *v, double &t, double &d, double t_max, double d_min, bool d_open, double d_max)
{
    // t and d can be written even when the result is false, so callers pass locals and store them
    // only after success. d_open shuts out d_min itself: a dropout of 0 is refused, a stall of 0
    // is accepted.
    std::string s = v;
    size_t colon = s.find(':');
    if (colon == std::string::npos || !to_double(s.substr(0, colon).c_str(), t) ||
        !to_double(s.substr(colon + 1).c_str(), d))
        return false;
    return t >= 0 && t <= t_max && (d_open ? d > d_min : d >= d_min) && d <= d_max;
}

// Rounds to the nearest nanosecond, so 0.1 ms becomes exactly 100000. Callers limit ms to between
// 0 and 1e9, which gives at most 1e15 ns, well inside 64 bits.
uint64_t ms_ns(double ms)
{
    return static_cast<uint64_t>(std::llround(ms * 1e6));
}

/* constant-initialized: the rig's preload library parses with it before
 * any constructor of this file has run */
constexpr OptionSpec specs[] = {
    {"--tape", "FILE",
     "the cassette's recording, from a tape image (X1EMU, T-TUNE) or a WAV file\n"
     "(default: the built-in demo cassette, two short programs and blank tape)",
     "cassette:",
     [](const char *v, Options &o) {
         // --tape, --blank and --no-tape all write source, so the last one on the command line
         // decides.
         o.source = TapeSource::file;
         o.tape_file = v;
         return true;
     }},
    {"--blank", "S", "a blank cassette S seconds long", nullptr,
     [](const char *v, Options &o) {
         if (!set_double(v, o.blank_sec, 0, 24 * 3600))
             return false;
         o.source = TapeSource::blank;
         return true;
     }},
    {"--no-tape", nullptr, "no cassette in the recorder", nullptr,
     [](const char *, Options &o) {
         o.source = TapeSource::none;
         return true;
     }},
    {"--protect", nullptr, "the cassette's write-protect tab is removed", nullptr,
     [](const char *, Options &o) {
         o.protect = true;
         return true;
     }},
    {"--length", "S", "the whole tape's length in seconds (default: recording + 60 s)", nullptr,
     [](const char *v, Options &o) { return set_double(v, o.length_sec, 0, 24 * 3600); }},
    {"--position", "S", "the starting position in seconds (default 0)", nullptr,
     [](const char *v, Options &o) { return set_double(v, o.position_sec, 0, 24 * 3600); }},
    {"--save-tape", "FILE",
     "after the run, store the cassette's recording as an X1EMU image (- standard output)", nullptr,
     [](const char *v, Options &o) {
         o.save_tape = v;
         return true;
     }},
    {"--save-rate", "HZ", "its sample rate (default 48000)", nullptr,
     [](const char *v, Options &o) {
         uint64_t u;
         if (!to_u64(v, u) || u < X1TAP_RATE_MIN || u > X1TAP_RATE_MAX)
             return false;
         o.save_rate = static_cast<uint32_t>(u);
         return true;
     }},
    {"--force-save", nullptr, "let --save-tape and --trace replace an existing file", nullptr,
     [](const char *, Options &o) {
         o.force_save = true;
         return true;
     }},
    {"--cable", "wp,wd,ww,wc,ws,rp,rd,rb,rs,rr",
     "wiring in hex, like the tool's -p\n"
     "(default 378,3f,20,40,80,379,0,40,20,10)",
     "cable:",
     [](const char *v, Options &o) {
         // Keeps parse_options from putting the emulation's default wiring in place of this cable
         // when the tool's command is E.
         o.cable_given = true;
         return parse_cable(v, o.cable);
     }},
    {"--cpu-mhz", "N", "counter rate in MHz (default 1000)", "virtual processor:",
     [](const char *v, Options &o) {
         uint64_t u;
         // The range is tested on the 64-bit value, before the cast to 32 bits could wrap a huge
         // number into a valid one. The other 32-bit options do the same.
         if (!to_u64(v, u) || u < 1 || u > 100000)
             return false;
         o.cpu_mhz = static_cast<uint32_t>(u);
         return true;
     }},
    {"--no-tsc", nullptr, "a processor without a time-stamp counter", nullptr,
     [](const char *, Options &o) {
         o.no_tsc = true;
         return true;
     }},
    {"--port-ns", "N", "cost of a port read or write in ns (default 1000)", nullptr,
     [](const char *v, Options &o) {
         uint64_t u;
         if (!to_u64(v, u) || u > 1000000)
             return false;
         o.in_ns = o.out_ns = static_cast<uint32_t>(u);
         return true;
     }},
    {"--stall", "T:D", "hold the processor D us at the first operation after T ms (repeatable)", nullptr,
     [](const char *v, Options &o) {
         double t_ms, d_us;
         if (!time_pair(v, t_ms, d_us, 1e9, 0, false, 1e10))
             return false;
         o.stalls.push_back({ms_ns(t_ms), static_cast<uint64_t>(std::llround(d_us * 1e3))});
         return true;
     }},
    {"--tick", "MS:US[:SPREAD]",
     "hold the processor US us every MS ms, as a guest's timer tick does:\n"
     "the first at a phase drawn from --seed, each up to SPREAD us shorter\n"
     "or longer (repeatable: one series each)",
     nullptr,
     [](const char *v, Options &o) {
         std::string s = v;
         size_t c1 = s.find(':');
         if (c1 == std::string::npos)
             return false;
         size_t c2 = s.find(':', c1 + 1);
         double ms, us, spread = 0;
         // For "10:50:5" the colons are at 2 and 5, so the middle part is 5 - 2 - 1 = 2 characters
         // long. Without a second colon it runs to the end of the text and spread stays 0.
         if (!to_double(s.substr(0, c1).c_str(), ms) ||
             !to_double(s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str(),
                        us) ||
             (c2 != std::string::npos && !to_double(s.substr(c2 + 1).c_str(), spread)))
             return false;
         /* a hold-up no longer than its period, and never of less than
          * no time */
         if (!(ms >= 0.01 && ms <= 1e6) || !(us > 0 && us < ms * 1000) || !(spread >= 0 && spread <= us))
             return false;
         const Tick k{ms_ns(ms), static_cast<uint64_t>(std::llround(us * 1e3)),
                      static_cast<uint64_t>(std::llround(spread * 1e3))};
         // The test above left the spread out. The longest hold-up must also end before the next
         // one is due: "0.1:60:50" passes above, but 60000 + 50000 ns exceeds the period of 100000
         // ns and is refused here.
         if (k.len_ns + k.spread_ns >= k.every_ns)
             return false;
         o.ticks.push_back(k);
         return true;
     }},
    {"--signal-at", "T:SIG",
     "deliver the stop signal SIG (INT, TERM or HUP) at T ms, as Ctrl-C,\n"
     "kill or a closed terminal would (repeatable)",
     nullptr,
     [](const char *v, Options &o) {
         std::string s = v;
         size_t colon = s.find(':');
         double t_ms;
         if (colon == std::string::npos || !to_double(s.substr(0, colon).c_str(), t_ms) || t_ms < 0 ||
             t_ms > 1e9)
             return false;
         std::string sig = s.substr(colon + 1);
         // The match is exact and in upper case: "INT" is found, "int" and "SIGINT" are not.
         const auto *n = std::find_if(std::begin(signal_names), std::end(signal_names),
                                      [&](const auto &e) { return sig == e.name; });
         if (n == std::end(signal_names))
             return false;
         o.signals.push_back({ms_ns(t_ms), n->sig});
         return true;
     }},
    {"--pass-by-pass", nullptr,
     "walk every loop pass, wait and port write one by one instead of\n"
     "crossing the quiet ones in one step (slower; the same results)",
     nullptr,
     [](const char *, Options &o) {
         o.pass_by_pass = true;
         return true;
     }},
    {"--fault", "KIND[@N]",
     "a fault on every exchange, or only on the N-th frame (repeatable):\n"
     "mute, stuck-search, search, no-header, short-header, long-header,\n"
     "slow-bit, busy-stuck, answer=HH",
     "recorder:",
     [](const char *v, Options &o) {
         Fault f;
         if (!parse_fault(v, f))
             return false;
         o.faults.push_back(f);
         return true;
     }},
    {"--stop-after", "S", "STOP is pressed S seconds after playing or recording starts", nullptr,
     [](const char *v, Options &o) { return set_double(v, o.stop_after_sec, 0, HUGE_VAL); }},
    {"--jitter-us", "X", "every played edge moved by at most X us either way", nullptr,
     [](const char *v, Options &o) { return set_double(v, o.jitter_us, 0, 1e6); }},
    {"--wow", "PCT", "slow sinusoidal speed variation of PCT percent", nullptr,
     [](const char *v, Options &o) { return set_double(v, o.wow_pct, 0, 50); }},
    {"--speed", "PCT", "the tape plays PCT percent fast (slow when negative)", nullptr,
     [](const char *v, Options &o) {
         double d;
         // Both limits are excluded here, unlike in set_double, so -50 and 50 are refused.
         if (!to_double(v, d) || d <= -50 || d >= 50)
             return false;
         o.speed_pct = d;
         return true;
     }},
    {"--dropout", "T:D", "the tape plays silence for D ms from T ms of tape (repeatable)", nullptr,
     [](const char *v, Options &o) {
         double t_ms, d_ms;
         if (!time_pair(v, t_ms, d_ms, 1e9, 0, true, 1e9))
             return false;
         o.dropouts.push_back({ms_ns(t_ms), ms_ns(d_ms)});
         return true;
     }},
    {"--seed", "N", "seed of jitter, wow and --tick (default 1)", nullptr,
     [](const char *v, Options &o) { return to_u64(v, o.seed); }},
    {"--trace", "FILE", "write the trace (CSV: time_ns,event,value; - standard output)", nullptr,
     [](const char *v, Options &o) {
         o.trace_file = v;
         return true;
     }},
    {"--x1", "STEPS",
     "with the tool's E: what the X1 on the cable does, comma-separated:\n"
     "cHH a command (hex), l a LOAD until the recorder stops, lS one of S s,\n"
     "s the SAVE of --x1-save, wS a wait, u until a search is over,\n"
     "b a break, x a bad frame; then a key on the PC ends E\n"
     "(default cable with E: 378,8f,10,40,20,379,50,40,20,10)",
     "the X1 (E):",
     [](const char *v, Options &o) {
         o.x1_steps = v;
         return x1_steps_valid(v);
     }},
    {"--x1-save", "FILE", "the image the X1 SAVEs onto the emulated recorder", nullptr,
     [](const char *v, Options &o) {
         o.x1_save = v;
         // An empty name would leave the field just as it is when the option was not given, so it
         // counts as a bad value.
         return *v != '\0';
     }},
    {"--x1-load", "FILE", "after the run, store what the X1 LOADed as an X1EMU image", nullptr,
     [](const char *v, Options &o) {
         o.x1_load = v;
         return *v != '\0';
     }},
    {"--x1-rate", "HZ", "its sample rate (default 48000)", nullptr,
     [](const char *v, Options &o) {
         uint64_t u;
         if (!to_u64(v, u) || u < X1TAP_RATE_MIN || u > X1TAP_RATE_MAX)
             return false;
         o.x1_rate = static_cast<uint32_t>(u);
         return true;
     }},
    {"--help", nullptr, "this text", nullptr, nullptr, OptionSpec::show_help},
    {"--version", nullptr, "the program's name and version", nullptr, nullptr, OptionSpec::show_version},
};

/* The help column: an option and its value, then its text at column 21,
 * or three spaces on where the option is longer. */
std::string make_help()
{
    // Walks the table in order, so the order of the entries is the order of the help text, and a
    // heading appears just before the entry that carries it.
    std::string h = help_head;
    for (const OptionSpec &s : specs) {
        if (s.heading)
            h += std::string(s.heading) + "\n";
        std::string left = std::string("  ") + s.name + (s.value ? std::string(" ") + s.value : "");
        // "  --tape FILE" has 13 characters and gets 8 spaces. "  --tick MS:US[:SPREAD]" has 23
        // and gets three, as would a text of exactly 21, so the two columns never touch.
        left += left.size() < 21 ? std::string(21 - left.size(), ' ') : "   ";
        std::string text = s.help;
        size_t from = 0;
        for (;;) {
            size_t nl = text.find('\n', from);
            // from is 0 only for the first line, which gets the option itself; continuation lines
            // get 21 spaces. On the last line nl is npos, and substr cuts the oversized count at
            // the end of the text.
            h += (from ? std::string(21, ' ') : left) + text.substr(from, nl - from) + "\n";
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
    }
    return h;
}

} // namespace

const char *signal_name(int sig)
{
    for (const auto &n : signal_names)
        if (n.sig == sig)
            return n.name;
    return nullptr;
}

// count is written without a test and must point to a variable. The table is static, so the
// pointer stays valid for the whole run.
const OptionSpec *option_specs(size_t *count)
{
    *count = std::size(specs);
    return specs;
}

// Compares whole names, dashes included; an abbreviation such as "--pos" finds nothing.
const OptionSpec *find_option(const std::string &name)
{
    for (const OptionSpec &s : specs)
        if (name == s.name)
            return &s;
    return nullptr;
}

const char *options_help()
{
    // Built at the first call and kept, so the returned pointer stays valid afterwards.
    static const std::string text = make_help();
    return text.c_str();
}

// Options take effect one by one, so after a return of -1 or 1 opt may hold the earlier ones.
// tool_argi, the sorted lists and the choice of cable are settled only on the way to returning 0.
int parse_options(int argc, char **argv, Options &opt, int &tool_argi, std::string &err)
{
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        // The first argument that is not "--" plus at least one more character ends the
        // simulator's part. A bare "--" ends it too and is left for the tool.
        if (a.size() < 3 || a[0] != '-' || a[1] != '-')
            break;
        std::string name = a, value;
        bool has_value = false;
        // Only the first '=' separates, so "--fault=answer=1F" gives the name "--fault" and the
        // value "answer=1F".
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        const OptionSpec *s = find_option(name);
        if (!s) {
            err = "magno-sim: unknown option " + name + " (see magno-sim --help)";
            return -1;
        }
        // Must come before the call of set, which is null for --help and --version. Both end the
        // parsing at once, so a mistake later on the line goes unreported.
        if (s->action == OptionSpec::show_help) {
            std::fputs(options_help(), stdout);
            return 1;
        }
        if (s->action == OptionSpec::show_version) {
            std::fputs("magno-sim " MAGNO_VERSION "\n", stdout);
            return 1;
        }
        if (!s->value) {
            // has_value rather than the text is tested, so "--no-tape=" is refused although its
            // value is empty.
            if (has_value) {
                err = "magno-sim: option " + name + " takes no value";
                return -1;
            }
        } else if (!has_value) {
            if (i + 1 >= argc) {
                err = "magno-sim: option " + name + " needs a value";
                return -1;
            }
            // The next argument is taken whatever it looks like, which lets "--speed -3" work.
            // Advancing i keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        if (!s->set(value.c_str(), opt)) {
            err = "magno-sim: bad value '" + value + "' for " + name;
            return -1;
        }
    }
    // Stable sorting keeps events with equal times in command-line order.
    std::stable_sort(opt.stalls.begin(), opt.stalls.end(),
                     [](const Stall &a, const Stall &b) { return a.at_ns < b.at_ns; });
    std::stable_sort(opt.dropouts.begin(), opt.dropouts.end(),
                     [](const Dropout &a, const Dropout &b) { return a.at_ns < b.at_ns; });
    std::stable_sort(opt.signals.begin(), opt.signals.end(),
                     [](const SignalAt &a, const SignalAt &b) { return a.at_ns < b.at_ns; });
    tool_argi = i;
    opt.no_control = tool_wants_no_control(argc, argv, i);
    /* E: the PC is the recorder, and an X1 hangs on its cable, wired as
     * the emulation's cable is unless told otherwise */
    opt.emulate = i < argc && (argv[i][0] | 0x20) == 'e';
    // Has to wait until here, because the command letter comes after the last simulator option.
    if (opt.emulate && !opt.cable_given) {
        uint32_t f[CZ8RL1_WIRING_FIELDS];
        std::memcpy(f, cz8rl1_wiring_emulate_default, sizeof f);
        opt.cable = cable_of(f);
    }
    return 0;
}

} // namespace sim
