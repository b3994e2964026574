/*
 * The simulator's own command line: everything before the tool's command
 * letter that begins with "--".
 */
#ifndef MAGNO_SIM_OPTIONS_H
#define MAGNO_SIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

/* How the cable is wired, in the tool's -p terms. */
struct Cable {
    uint16_t wp = 0x378; /* output port */
    uint8_t wd = 0x3F;   /* output byte with the command line active */
    uint8_t ww = 0x20;   /* write-data bit */
    uint8_t wc = 0x40;   /* command bit */
    uint8_t ws = 0x80;   /* strobe bit */
    uint16_t rp = 0x379; /* input port */
    uint8_t rd = 0x00;   /* input polarity */
    uint8_t rb = 0x40;   /* BUSY bit */
    uint8_t rs = 0x20;   /* STATUS bit */
    uint8_t rr = 0x10;   /* read-data bit */
};

struct Stall {
    uint64_t at_ns;  /* first operation after this virtual time */
    uint64_t len_ns; /* is held this long */
};

/* A stretch of tape that plays as silence (a dropout of the coating). */
struct Dropout {
    uint64_t at_ns;  /* tape time where it begins */
    uint64_t len_ns; /* and how long it lasts */
};

/* A stop signal from outside (Ctrl-C, kill, a closed terminal) at a
 * virtual time, for exact, repeatable runs of the tool's break. */
struct SignalAt {
    uint64_t at_ns; /* delivered at the first operation at or after this time */
    int sig;        /* SIGINT, SIGTERM or SIGHUP */
};

/* The name of a stop signal the simulator can deliver ("INT" for SIGINT),
 * or nullptr for any other signal. */
const char *signal_name(int sig);

enum class FaultKind {
    mute,         /* no BUSY after a frame */
    stuck_search, /* a search that never yields to a break */
    search,       /* a search that yields */
    no_header,    /* no STATUS header */
    short_header, /* 500 us header */
    long_header,  /* 1500 us header */
    slow_bit,     /* one answer bit of 2500 us */
    busy_stuck,   /* BUSY stays HIGH after the strobe */
    answer,       /* answer a fixed byte */
};

struct Fault {
    FaultKind kind;
    uint8_t answer = 0; /* for FaultKind::answer */
    int nth = 0;        /* 0: every exchange; N: only the N-th frame */
};

enum class TapeSource { demo, file, blank, none };

struct Options {
    /* cassette */
    TapeSource source = TapeSource::demo;
    std::string tape_file;   /* --tape */
    double blank_sec = 0;    /* --blank */
    bool protect = false;    /* --protect */
    double length_sec = -1;  /* --length; <0: recording + 60 s */
    double position_sec = 0; /* --position */
    std::string save_tape;   /* --save-tape */
    bool force_save = false; /* --force-save: --save-tape and --trace may replace a file */
    uint32_t save_rate = 48000;
    Cable cable;
    /* virtual processor */
    uint32_t cpu_mhz = 1000;
    bool no_tsc = false; /* --no-tsc: a processor without a time-stamp counter */
    /* --pass-by-pass: no step across quiet loop passes, waits or repeated
     * writes (slower, and the same results) */
    bool pass_by_pass = false;
    uint32_t tsc_ns = 25, in_ns = 1000, out_ns = 1000, clock_ns = 50, gate_ns = 20;
    std::vector<Stall> stalls;     /* sorted by at_ns */
    std::vector<SignalAt> signals; /* --signal-at, sorted by at_ns */
    /* recorder behaviour */
    std::vector<Fault> faults;
    double stop_after_sec = -1; /* --stop-after; <0: never */
    double jitter_us = 0;
    double wow_pct = 0;
    double speed_pct = 0;          /* --speed: playback this much fast (or slow, below 0) */
    std::vector<Dropout> dropouts; /* --dropout, sorted by at_ns */
    uint64_t seed = 1;
    std::string trace_file;
    /* derived from the tool's own arguments: -n means a cable without
     * control lines */
    bool no_control = false;
};

/* One option of the simulator's command line: how it is parsed, what
 * values it takes and its lines of the help text all come from here (the
 * rig passes options through by the same table). */
struct OptionSpec {
    const char *name;    /* "--tape" */
    const char *value;   /* its value in the help text ("FILE"); nullptr: it takes none */
    const char *help;    /* the help text; "\n" begins a continuation line */
    const char *heading; /* the group heading printed before it, or nullptr */
    /* takes the value (nullptr's place: "" for an option without one);
     * false for a bad value */
    bool (*set)(const char *value, Options &opt);
    enum Action { set_value, show_help, show_version } action = set_value;
};

/* Every option (*count of them), in the order of the help text. */
const OptionSpec *option_specs(size_t *count);
/* The option of that name ("--tape"), or nullptr. */
const OptionSpec *find_option(const std::string &name);

/* Parse argv[1..]: fills opt and sets tool_argi to the index of the tool's
 * command letter (argc when there is none). Returns 0 on success, 1 when
 * --help or --version was asked for (printed on stdout), -1 on a bad option (err
 * holds the one-line message). */
int parse_options(int argc, char **argv, Options &opt, int &tool_argi, std::string &err);

/* The --help text. */
const char *options_help();

} // namespace sim

#endif
