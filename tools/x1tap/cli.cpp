/*
 * Turns the words of a command line into a call of one command, driven by a single table that
 * holds each command's limits, options, usage text and handler. x1tap_main looks the command up,
 * sorts the remaining words into file names, values and flags, checks the number of files and then
 * runs the handler, whose result is the exit status. Option names are checked while parsing, but
 * option values are left to the handlers, which call rate_option and format_option for them.
 * Handlers also share the message and time formatting helpers defined here.
 */
#include "cli.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "printable.h"
#include "wavsig.h"
#include "x1tape.h"

namespace
{

// Fields follow the order of Command: after the summary come the least and most file names, then
// the options that need a value, then the plain flags, then the handler. SIZE_MAX means no upper
// limit. Output names count as files too, so merge asks for at least 3: two captures and OUT. An
// option named in the usage text but in none of the lists is refused as unknown.
const Command commands[] = {
    {"info", "x1tap info FILE...\n", "show the header of tape images", 1, SIZE_MAX, {}, {}, cmd_info},
    {"convert",
     "x1tap convert IN OUT [--to x1emu|ttune] [--rate HZ] [--force]\n"
     "  --to      format of OUT (default x1emu)\n"
     "  --rate    sample rate of OUT, 1000 to 200000 Hz (default: that of IN)\n"
     "  --force   overwrite OUT (and OUT.gaps) if it exists, never IN or IN.gaps\n"
     "  the gap map IN.gaps is carried to OUT.gaps, its stretches widened to whole\n"
     "  samples of the new rate\n",
     "change the format and/or sample rate of an image",
     2,
     2,
     {"--to", "--rate"},
     {"--force"},
     cmd_convert},
    {"wav2tap",
     "x1tap wav2tap IN.wav OUT [--rate HZ] [--to x1emu|ttune] [--invert] [--force]\n"
     "  --rate    sample rate of OUT, 1000 to 200000 Hz (default 8000)\n"
     "  --to      format of OUT (default x1emu)\n"
     "  --invert  the recording's polarity is inverted: its lows are the tape's HIGH\n"
     "  --force   overwrite OUT if it exists\n",
     "turn a recording of a tape into an image",
     2,
     2,
     {"--to", "--rate"},
     {"--invert", "--force"},
     cmd_wav2tap},
    {"tap2wav",
     "x1tap tap2wav IN OUT.wav [--rate HZ] [--force]\n"
     "  --rate    sample rate of OUT.wav, 1000 to 200000 Hz (default 44100)\n"
     "  --force   overwrite OUT.wav if it exists\n",
     "write an image as a 16-bit mono square-wave WAV",
     2,
     2,
     {"--rate"},
     {"--force"},
     cmd_tap2wav},
    {"pulses",
     "x1tap pulses IN [--svg OUT.svg] [--force]\n"
     "  --svg     also draw the histogram into OUT.svg\n"
     "  --force   overwrite OUT.svg if it exists\n",
     "histogram of HIGH and LOW run widths",
     1,
     1,
     {"--svg"},
     {"--force"},
     cmd_pulses},
    {"vcd",
     "x1tap vcd IN OUT.vcd [--force]\n"
     "  --force   overwrite OUT.vcd if it exists\n",
     "write the signal as a value-change dump",
     2,
     2,
     {},
     {"--force"},
     cmd_vcd},
    {"compare",
     "x1tap compare A B [--tolerance [PCT]]\n"
     "  --tolerance  compare B as a tape played A: its own speed (up to 6 % off, found),\n"
     "               wow, jitter and other silences allowed; every run within PCT % of\n"
     "               A's (default 25) or one sample period, whichever is more\n"
     "               the stretches the gap maps A.gaps and B.gaps list as lost or\n"
     "               disputed are left out\n"
     "  exit status 0 identical (within tolerance), 1 different, 2 trouble (a file\n"
     "  unreadable or not an image, a map not its image's), 3 within tolerance\n"
     "  outside the stretches left out\n",
     "compare two images by their level changes in time",
     2,
     2,
     {},
     {},
     cmd_compare,
     {"--tolerance"}},
    {"merge",
     "x1tap merge A B [C ...] OUT [--to x1emu|ttune] [--force]\n"
     "  captures of one tape made into one: the runs of A are kept, and each\n"
     "  stretch A lost (its map A.gaps) is filled from a capture that has it\n"
     "  clean, aligned by the level changes around it (any start, speeds up to\n"
     "  6 % apart); with three or more, where the clean ones disagree the\n"
     "  majority's runs are taken and the stretch is listed as disputed\n"
     "  OUT is at A's rate; OUT.gaps is written when stretches are left\n"
     "  --to      format of OUT (default x1emu)\n"
     "  --force   overwrite OUT and OUT.gaps if they exist (never an input or\n"
     "            an input's map)\n"
     "  exit status 0 nothing left, 1 stretches left (OUT and OUT.gaps written),\n"
     "  2 trouble (a file unreadable, or captures that are not of one tape)\n",
     "fill the lost stretches of a capture from other captures of the tape",
     3,
     SIZE_MAX,
     {"--to"},
     {"--force"},
     cmd_merge},
};

} // namespace

// The pointer is to the static table itself, so the caller must not free it, and it stays valid
// for the whole run.
const Command *x1tap_commands(size_t *count)
{
    *count = sizeof commands / sizeof commands[0];
    return commands;
}

namespace
{

void print_help(std::ostream &out)
{
    out << "usage: x1tap COMMAND [ARGS...]\n"
           "Tape images of the X1 cassette signal (X1EMU and XMIL T-TUNE).\n\ncommands:\n";
    for (const Command &c : commands) {
        // snprintf cuts a longer line off, newline included: with a name of up to 9 characters, a
        // summary has room for 114.
        char line[128];
        std::snprintf(line, sizeof line, "  %-9s %s\n", c.name, c.summary);
        out << line;
    }
    out << "\n'x1tap COMMAND --help' shows the arguments of a command.\n";
    if (!X1TAP_HAVE_SNDFILE)
        out << "This x1tap was built without WAV support (libsndfile): wav2tap and tap2wav do not work.\n";
}

bool listed(const std::vector<std::string> &v, const std::string &s)
{
    for (const auto &x : v)
        if (x == s)
            return true;
    return false;
}

// The whole word must be used up by strtod: "25" and "2.5e1" are numbers, "25%" and the empty
// string are not. A file whose name is just a number therefore counts as one, unless it is written
// like ./25.
bool is_number(const char *s)
{
    char *end = nullptr;
    std::strtod(s, &end);
    return *s && end && *end == '\0';
}

} // namespace

// Returns the failure status so that a caller can report and leave in one statement. Commands with
// exit codes of their own ignore the result and return theirs.
int fail(Io &io, const std::string &file, const std::string &what)
{
    io.err << "x1tap: " << printable_name(file) << ": " << printable_name(what) << "\n";
    return X1TAP_FAIL;
}

// cmd may be null while no command is known yet; the message then points to the general help
// instead of a command's.
int usage_error(Io &io, const Command *cmd, const std::string &what)
{
    io.err << "x1tap: " << (cmd ? std::string(cmd->name) + ": " : std::string()) << printable_name(what)
           << " (see 'x1tap " << (cmd ? std::string(cmd->name) + " " : std::string()) << "--help')\n";
    return X1TAP_USAGE;
}

// Without the option, rate is the fallback, which is not range checked. On false the message is
// already printed and status holds what the caller must return; on true status is left untouched.
bool rate_option(const Args &a, const char *opt, uint32_t fallback, uint32_t &rate, Io &io, int &status)
{
    rate = fallback;
    auto it = a.values.find(opt);
    if (it == a.values.end())
        return true;
    const std::string &v = it->second;
    char *end = nullptr;
    unsigned long r = std::strtoul(v.c_str(), &end, 10);
    // strtoul takes a minus sign and wraps the value round, hence the test of the first character.
    // A number too big for it comes back as ULONG_MAX and fails the upper limit.
    if (v.empty() || *end || v[0] == '-' || r < X1TAP_RATE_MIN || r > X1TAP_RATE_MAX) {
        status = usage_error(io, a.cmd,
                             std::string(opt) + " wants a rate from 1000 to 200000 Hz, not '" + v + "'");
        return false;
    }
    rate = uint32_t(r);
    return true;
}

// Same contract as rate_option: status is set only when false is returned. Names are matched
// exactly, so "X1EMU" is refused.
bool format_option(const Args &a, bool fallback_ttune, bool &ttune, Io &io, int &status)
{
    ttune = fallback_ttune;
    auto it = a.values.find("--to");
    if (it == a.values.end())
        return true;
    if (it->second == "x1emu") {
        ttune = false;
    } else if (it->second == "ttune") {
        ttune = true;
    } else {
        status = usage_error(io, a.cmd, "--to wants x1emu or ttune, not '" + it->second + "'");
        return false;
    }
    return true;
}

std::string format_duration(uint64_t samples, uint32_t rate)
{
    // Rounded to the nearest millisecond before being split, so a carry reaches the seconds and
    // minutes. 8005 samples at 8000 Hz are 1000.625 ms, shown as 0:01.001. The product is taken in
    // 128 bits because samples * 1000 can exceed 64. rate must not be 0.
    uint64_t ms = uint64_t(((unsigned __int128)samples * 1000 + rate / 2) / rate);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu:%02u.%03u", (unsigned long long)(ms / 60000),
                  unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    return buf;
}

std::string format_time_ns(uint64_t ns)
{
    // Nearest microsecond, again rounded before the split: 61234567890 ns become 61234568 us,
    // shown as 1:01.234568.
    uint64_t us = (ns + 500) / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu:%02u.%06u", (unsigned long long)(us / 60000000),
                  unsigned(us / 1000000 % 60), unsigned(us % 1000000));
    return buf;
}

int x1tap_main(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    Io io{out, err};
    if (argc < 2)
        return usage_error(io, nullptr, "no command given");
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_help(out);
        return X1TAP_OK;
    }
    if (name == "--version") {
        out << "x1tap " MAGNO_VERSION "\n";
        return X1TAP_OK;
    }
    const Command *cmd = nullptr;
    for (const Command &c : commands)
        if (name == c.name)
            cmd = &c;
    if (!cmd)
        return usage_error(io, nullptr, "unknown command '" + name + "'");

    Args a;
    a.cmd = cmd;
    bool options_end = false;
    /* an option whose value may be left out, followed by a word that is
     * no number: a file name, unless the names come out one too many,
     * when it was the option's value after all (--tolerance abc) */
    std::string maybe_value_of;
    // The index in a.files that the doubtful word will get when the loop reaches it as an ordinary
    // name.
    size_t maybe_value_at = 0;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as a file name, as does an empty
        // word. After "--" everything does.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            a.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // Acts as soon as it is reached, before the file names are counted, so a command's help
        // needs no files. A wrong option earlier on the line is still reported first.
        if (arg == "--help" || arg == "-h") {
            out << "usage: " << cmd->usage;
            return X1TAP_OK;
        }
        std::string opt = arg, value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Split at the first "=": "--rate=8000" gives the option "--rate" and the value "8000",
        // and later equals signs stay in the value.
        if (eq != std::string::npos) {
            opt = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // A flag given a value, such as "--force=1", matches no branch and ends as an unknown
        // option.
        if (listed(cmd->flag_options, opt) && !has_value) {
            a.flags[opt] = true;
        } else if (listed(cmd->optional_value_options, opt)) {
            if (!has_value && i + 1 < argc && is_number(argv[i + 1])) {
                value = argv[++i];
                has_value = true;
            }
            if (has_value) {
                a.values[opt] = value;
            } else {
                // Recorded as a flag without a value, so the handler can use its default.
                a.flags[opt] = true;
                if (i + 1 < argc && argv[i + 1][0] != '-') {
                    maybe_value_of = opt;
                    maybe_value_at = a.files.size();
                }
            }
        } else if (listed(cmd->value_options, opt)) {
            if (!has_value) {
                if (i + 1 >= argc)
                    return usage_error(io, cmd, opt + " wants a value");
                // The next word is taken whatever it looks like: "--rate --force" makes "--force"
                // the rate, which rate_option then refuses. When an option is repeated, the last
                // value stands.
                value = argv[++i];
            }
            a.values[opt] = value;
        } else {
            return usage_error(io, cmd, "unknown option '" + arg + "'");
        }
    }
    // For "compare --tolerance abc A B" the names are abc, A and B, one more than the 2 allowed,
    // so abc at index 0 moves to the option's value and cmd_compare can refuse it by name. With
    // "compare --tolerance A B" the count is right and A stays a file.
    if (a.files.size() == cmd->max_files + 1 && !maybe_value_of.empty() && maybe_value_at < a.files.size()) {
        a.values[maybe_value_of] = a.files[maybe_value_at];
        a.flags.erase(maybe_value_of);
        a.files.erase(a.files.begin() + static_cast<std::ptrdiff_t>(maybe_value_at));
    }
    if (a.files.size() < cmd->min_files || a.files.size() > cmd->max_files)
        return usage_error(io, cmd, "wrong number of file names");
    try {
        return cmd->run(a, io);
    } catch (const std::bad_alloc &) {
        // The message is printed for all commands; only the status differs, since 2 is what
        // compare and merge return for trouble.
        int status = fail(io, a.files.empty() ? cmd->name : a.files[0], "out of memory");
        /* compare keeps 1 for "different", merge for "stretches left" */
        return cmd->run == cmd_compare || cmd->run == cmd_merge ? X1TAP_USAGE : status;
    }
}
