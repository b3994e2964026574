/*
 * Turns the command line into a doctor_args by way of one table whose rows hold an option's
 * spelling, its help text and the function that stores its value. The parser and the help text
 * both walk that table, so a new row reaches both at once. For each argument doctor_parse_args
 * finds a row, settles where the value comes from and calls the row's setter, which checks the
 * text and either writes to the args or leaves a message in err. Setters run in argv order, so a
 * later option overrides an earlier one, and what was stored before a mistake stays stored.
 */
#include "doctor_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sched.h>

#include "cz8rl1_wiring.h"
#include "x1tape.h"

namespace
{

/* What --seconds, --cpu and --svg say of a value left out or a bad one. */
const char seconds_needs[] = "--seconds needs a whole number of seconds from 1 to 86400";
const char cpu_needs[] = "--cpu needs a CPU number";
const char svg_needs[] = "--svg needs a file name";

// The first character has to be a digit because strtoul itself skips blanks and takes a sign,
// which would turn "-1" into a huge number. An empty string fails here too. v may be written even
// when the result is false, so callers use it only on true.
bool to_uint(const char *s, unsigned long lo, unsigned long hi, unsigned long &v)
{
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return false;
    char *end;
    // strtoul sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would refuse a good number.
    errno = 0;
    v = std::strtoul(s, &end, 10);
    // The whole text must be the number: "30s" stops at the s and is refused.
    return *end == '\0' && errno == 0 && v >= lo && v <= hi;
}

bool set_seconds(const std::string &val, doctor_args &a, std::string &err)
{
    unsigned long v;
    if (!to_uint(val.c_str(), 1, 86400, v)) {
        err = seconds_needs;
        return false;
    }
    a.seconds = static_cast<uint32_t>(v);
    return true;
}

/* A list replaces the defaults (and an earlier --rate) whole. */
bool set_rates(const std::string &val, doctor_args &a, std::string &err)
{
    // The old list goes before the new one is checked, so after a false return a.rates holds only
    // the items read up to the bad one.
    a.rates.clear();
    size_t pos = 0;
    for (;;) {
        size_t comma = val.find(',', pos);
        // With "8000,44100" the first pass finds the comma at 4 and takes "8000"; pos becomes 5,
        // no comma follows, and the rest, "44100", is taken. A doubled or trailing comma gives an
        // empty item, which to_uint refuses.
        std::string one = val.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        unsigned long v;
        if (!to_uint(one.c_str(), X1TAP_RATE_MIN, X1TAP_RATE_MAX, v)) {
            // The bounds are written out here and in the table's help, while the check takes them
            // from the constants; a change to those has to be carried to both texts.
            err = "--rate takes sample rates from 1000 to 200000 Hz, separated by commas: '" + val + "'";
            return false;
        }
        a.rates.push_back(static_cast<uint32_t>(v));
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

bool set_cpu(const std::string &val, doctor_args &a, std::string &err)
{
    unsigned long v;
    // CPU_SETSIZE - 1 is the highest number a cpu_set_t can hold. Whether the machine has such a
    // CPU is not checked here.
    if (!to_uint(val.c_str(), 0, CPU_SETSIZE - 1, v)) {
        err = cpu_needs;
        return false;
    }
    a.cpu = static_cast<int>(v);
    return true;
}

// The value and the message go unused, but the signature must match the table's set pointer.
bool set_all_cpus(const std::string &, doctor_args &a, std::string &)
{
    a.all_cpus = true;
    return true;
}

bool set_svg(const std::string &val, doctor_args &a, std::string &err)
{
    // Reached empty by "--svg=" or by an empty argument after --svg.
    if (val.empty()) {
        err = svg_needs;
        return false;
    }
    a.svg = val;
    return true;
}

bool set_force(const std::string &, doctor_args &a, std::string &)
{
    a.force = true;
    return true;
}

/* magno's -p, read by the same parser: the first field the output port,
 * the sixth the input port; a lone number puts the input port right
 * behind the output port. */
bool set_ports(const std::string &arg, doctor_args &a, std::string &err)
{
    uint32_t field[CZ8RL1_WIRING_FIELDS];
    // Every field gets a value before the parser runs, and the ports already in a are laid over
    // the defaults, so a second -p starts from what the first one set.
    std::memcpy(field, cz8rl1_wiring_default, sizeof field);
    field[CZ8RL1_WIRING_WP] = a.out;
    field[CZ8RL1_WIRING_RP] = a.in;
    // The two characters skipped are the "-p" or "/P"; is_glued has made sure that something
    // follows them.
    if (cz8rl1_parse_wiring(arg.c_str() + 2, field, nullptr) < 1) {
        err = "bad port option '" + arg + "'";
        return false;
    }
    // Only the two ports are kept; doctor_args has no place for the other fields.
    a.out = static_cast<uint16_t>(field[CZ8RL1_WIRING_WP]);
    a.in = static_cast<uint16_t>(field[CZ8RL1_WIRING_RP]);
    return true;
}

// The parser takes the first row that matches, and the help text keeps this order. Help and
// version rows need no setter because the parser returns before it would call one, and needs is
// read only for the kind that takes a value.
const doctor_option options[] = {
    {"--seconds", nullptr, "N",
     "length of the latency measurement, both schedulings together,\n"
     "and of each further CPU's (default 30)",
     DOCTOR_OPT_VALUE, seconds_needs, set_seconds},
    {"--rate", nullptr, "HZ[,HZ]", "sample rates to judge, 1000 to 200000 (default 8000,44100)",
     DOCTOR_OPT_VALUE, "--rate needs sample rates", set_rates},
    {"--cpu", nullptr, "N", "measure CPU N instead of the one magno would choose", DOCTOR_OPT_VALUE,
     cpu_needs, set_cpu},
    {"--all-cpus", nullptr, nullptr, "measure the CPU the doctor started on and CPU 0 as well",
     DOCTOR_OPT_FLAG, nullptr, set_all_cpus},
    {"--svg", nullptr, "FILE",
     "draw the histogram of gaps, each rate's limit marked, as SVG\n"
     "(- or standard output: the report goes to standard error)",
     DOCTOR_OPT_VALUE, svg_needs, set_svg},
    {"--force", nullptr, nullptr, "let --svg replace an existing file", DOCTOR_OPT_FLAG, nullptr, set_force},
    {"-p", nullptr, "WP[,WD,WW,WC,WS,RP,...]", "the ports as magno's -p (default 378, input 379)",
     DOCTOR_OPT_GLUED, nullptr, set_ports},
    {"--help", "-h", nullptr, "this text", DOCTOR_OPT_HELP, nullptr, nullptr},
    {"--version", nullptr, nullptr, "the version", DOCTOR_OPT_VERSION, nullptr, nullptr},
};

// This synopsis is written by hand, not built from the table, so a new option has to be added here
// as well.
const char usage_head[] =
    "Usage: magno-doctor [--seconds N] [--rate HZ[,HZ...]] [--cpu N] [--all-cpus] [--svg "
    "FILE [--force]] [-pPORTS]\n"
    "Checks this machine for magno: the printer port, the time-stamp counter and the\n"
    "scheduling, then measures the capture loop's pass under magno's own gate, and says\n"
    "what to change. Changes no system setting and never writes to a port.\n"
    "\n";

const char usage_tail[] = "\n"
                          "The measurement runs on the CPU magno would pin to, a second at a time under\n"
                          "SCHED_FIFO and under normal scheduling in turn, and says which to use\n"
                          "(MAGNO_SCHED=fifo|normal makes magno take it); with --all-cpus then on the CPU\n"
                          "the doctor started on and on CPU 0, and shows their worst gaps side by side.\n"
                          "\n"
                          "Exit status: 0 a capture at every asked rate is expected to succeed, 1 something\n"
                          "would make one fail or the --svg picture could not be written, 2 a usage error\n"
                          "(a --svg destination refused before the measurement among them).\n";

/* The help column: an option (its other spelling first) and its value, its
 * text at column 20, or two spaces on where the option is longer. */
const size_t help_column = 20;

std::string make_usage()
{
    std::string h = usage_head;
    for (const doctor_option &o : options) {
        std::string left = std::string("  ") + (o.alias ? std::string(o.alias) + ", " : "") + o.name;
        if (o.value)
            left += (o.kind == DOCTOR_OPT_GLUED ? "" : " ") + std::string(o.value);
        // "  --cpu N" is 9 characters and gets 11 blanks to reach column 20; the -p line is 27
        // long and gets just two.
        left += left.size() < help_column ? std::string(help_column - left.size(), ' ') : "  ";
        const std::string text = o.help;
        size_t from = 0;
        for (;;) {
            size_t nl = text.find('\n', from);
            // from is 0 only for the first line, so later lines start with blanks instead of the
            // option. On the last line nl is npos and the oversized count is cut by substr at the
            // end of the text.
            h += (from ? std::string(help_column, ' ') : left) + text.substr(from, nl - from) + "\n";
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
    }
    return h + usage_tail;
}

/* magno's way of writing its -p: '-' or '/', the letter in either case,
 * the value right behind it. */
bool is_glued(const std::string &arg, const doctor_option &o)
{
    // Setting bit 0x20 makes an ASCII capital small, so "/P378" matches "-p". A bare "-p" is too
    // short and ends up as an unknown argument.
    return (arg[0] == '-' || arg[0] == '/') && (arg[1] | 0x20) == o.name[1] && arg.size() > 2 &&
           arg.compare(0, 2, "--") != 0;
}

} // namespace

const doctor_option *doctor_options(size_t *count)
{
    *count = std::size(options);
    return options;
}

const char *doctor_usage()
{
    // Built on the first call and kept until the program ends, so the returned pointer stays good
    // and the caller frees nothing.
    static const std::string text = make_usage();
    return text.c_str();
}

int doctor_parse_args(int argc, char **argv, doctor_args &a, std::string &err)
{
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        std::string val;
        bool has_val = false;
        size_t eq = opt.find('=');
        // Only arguments with two dashes are split, and at the first '=': "--svg=a=b" names the
        // file "a=b". has_val is kept apart from val so that "--svg=" hands over an empty value
        // instead of taking the next argument.
        if (opt.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            val = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_val = true;
        }
        const doctor_option *o = nullptr;
        for (const doctor_option &c : options) {
            bool named = opt == c.name || (c.alias && opt == c.alias);
            /* a flag written with a value is no flag of ours */
            if ((c.kind == DOCTOR_OPT_GLUED && is_glued(opt, c)) ||
                (c.kind != DOCTOR_OPT_GLUED && named && !(c.kind == DOCTOR_OPT_FLAG && has_val))) {
                o = &c;
                break;
            }
        }
        if (!o) {
            // Quotes argv[i] because opt may have lost its "=value" by now.
            err = "unknown argument '" + std::string(argv[i]) + "'";
            return DOCTOR_ARGS_WRONG;
        }
        switch (o->kind) {
        case DOCTOR_OPT_HELP:
            return DOCTOR_ARGS_HELP;
        case DOCTOR_OPT_VERSION:
            return DOCTOR_ARGS_VERSION;
        case DOCTOR_OPT_GLUED:
            // The setter gets the whole argument, not val, which is empty for this kind.
            if (!o->set(opt, a, err))
                return DOCTOR_ARGS_WRONG;
            continue;
        case DOCTOR_OPT_VALUE:
            if (!has_val) {
                if (i + 1 >= argc) {
                    err = o->needs;
                    return DOCTOR_ARGS_WRONG;
                }
                // The next argument is taken whatever it looks like, so "--svg --force" names a
                // file "--force". Moving i keeps the loop from reading it again as an option.
                val = argv[++i];
            }
            break;
        case DOCTOR_OPT_FLAG:
            break;
        }
        if (!o->set(val, a, err))
            return DOCTOR_ARGS_WRONG;
    }
    return DOCTOR_ARGS_RUN;
}
