/*
 * The simulator's own command line: everything before the tool's command
 * letter that begins with "--".
 */
#ifndef MAGNO_SIM_OPTIONS_H
#define MAGNO_SIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "recorder_setup.h"

namespace sim
{

struct Stall {
    uint64_t at_ns;  /* first operation after this virtual time */
    uint64_t len_ns; /* is held this long */
};

/* The hold-ups of a guest's timer tick: every `every_ns` of virtual time,
 * the first at a phase drawn from the seed, the processor is held
 * `len_ns`, each time up to `spread_ns` shorter or longer (drawn from the
 * seed). */
struct Tick {
    uint64_t every_ns = 0;
    uint64_t len_ns = 0;
    uint64_t spread_ns = 0;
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

/* Everything of a run of magno-sim: the recorder on the cable, the
 * virtual processor, the trace. */
struct Options : recorder_model::RecorderSetup {
    /* virtual processor */
    uint32_t cpu_mhz = 1000;
    bool no_tsc = false; /* --no-tsc: a processor without a time-stamp counter */
    /* --pass-by-pass: no step across quiet loop passes, waits or repeated
     * writes (slower, and the same results) */
    bool pass_by_pass = false;
    uint32_t tsc_ns = 25, in_ns = 1000, out_ns = 1000, clock_ns = 50, gate_ns = 20;
    std::vector<Stall> stalls;     /* sorted by at_ns */
    std::vector<Tick> ticks;       /* --tick, in the order given */
    std::vector<SignalAt> signals; /* --signal-at, sorted by at_ns */
    std::string trace_file;
    bool cable_given = false; /* --cable */
    /* the tool's command is E: an X1 is on the cable, not a recorder */
    bool emulate = false;
    std::string x1_steps;     /* --x1 */
    std::string x1_save;      /* --x1-save: the image the X1 saves */
    std::string x1_load;      /* --x1-load: where what it loaded is stored */
    uint32_t x1_rate = 48000; /* --x1-rate */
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
