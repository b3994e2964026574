/*
 * The command line of x1tap: one command, its file names and options.
 * Errors are one line on standard error, "x1tap: <file>: <what is wrong>";
 * exit status 0 success, 1 failure, 2 usage error.
 */
#ifndef X1TAP_CLI_H
#define X1TAP_CLI_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

enum { X1TAP_OK = 0, X1TAP_FAIL = 1, X1TAP_USAGE = 2 };

struct Io {
    std::ostream &out;
    std::ostream &err;
};

struct Command {
    const char *name;
    const char *usage;   /* the synopsis and option lines */
    const char *summary; /* one line for `x1tap --help` */
    size_t min_files, max_files;
    std::vector<std::string> value_options; /* "--rate" ... */
    std::vector<std::string> flag_options;  /* "--force" ... */
    int (*run)(const struct Args &, Io &);
    /* options whose value may be left out ("--tolerance [PCT]"): the next
     * argument is their value only when it is a number */
    std::vector<std::string> optional_value_options = {};
};

struct Args {
    const Command *cmd = nullptr;
    std::vector<std::string> files;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;

    bool has(const std::string &opt) const { return values.count(opt) > 0; }
    bool flag(const std::string &opt) const { return flags.count(opt) > 0; }
};

/* Every command (*count of them), in the order of `x1tap --help`: its
 * options are parsed, shown in its usage text and documented in
 * x1tap(1) as declared here. */
const Command *x1tap_commands(size_t *count);

/* One line on standard error; the status to return. */
int fail(Io &io, const std::string &file, const std::string &what);
int usage_error(Io &io, const Command *cmd, const std::string &what);

/* A sample rate option: 1000..200000 Hz (what an X1EMU image can hold). */
bool rate_option(const Args &a, const char *opt, uint32_t fallback, uint32_t &rate, Io &io, int &status);
/* --to x1emu|ttune, with the default given. */
bool format_option(const Args &a, bool fallback_ttune, bool &ttune, Io &io, int &status);

/* M:SS.mmm */
std::string format_duration(uint64_t samples, uint32_t rate);
/* seconds with nanoseconds, and M:SS.uuuuuu for people */
std::string format_time_ns(uint64_t ns);

int x1tap_main(int argc, char **argv, std::ostream &out, std::ostream &err);

/* The commands. */
int cmd_info(const Args &, Io &);
int cmd_convert(const Args &, Io &);
int cmd_wav2tap(const Args &, Io &);
int cmd_tap2wav(const Args &, Io &);
int cmd_pulses(const Args &, Io &);
int cmd_vcd(const Args &, Io &);
int cmd_compare(const Args &, Io &);
int cmd_merge(const Args &, Io &);

#endif
