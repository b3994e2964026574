/*
 * The simulator's options under the rig: tools/rig/run hands them over
 * (MAGNO_RIG_OPTS, one a line) and learns from the table printed here
 * which of them take a value; they are read by the simulator's own
 * parser, and those the rig cannot honour are refused.
 */
#include <unistd.h>

#include "rig.h"

namespace rig_dev
{

/* The simulator's options the rig cannot honour: they are about its
 * virtual processor and virtual time, and the rig runs the real tool on
 * the real processor in real time. */
const struct {
    const char *name;
    const char *why;
} unsupported[] = {
    {"--signal-at", "the rig runs in real time: send magno the signal itself (kill -INT PID)"},
    {"--cpu-mhz", "the rig runs magno on the real processor"},
    {"--no-tsc", "the rig runs magno on the real processor"},
    {"--pass-by-pass", "the rig runs magno on the real processor"},
    {"--tick", "the rig runs magno on the real processor, held up by its own timer ticks"},
};

/* words[1..end): the simulator's options as given, with their values */
void refuse_unsupported(const std::vector<std::string> &words, size_t end)
{
    for (size_t i = 1; i < end; i++) {
        const std::string &w = words[i];
        size_t eq = w.find('=');
        std::string name = w.substr(0, eq);
        for (const auto &u : unsupported)
            if (name == u.name)
                fail(name + " is not for the rig: " + u.why);
        const sim::OptionSpec *s = sim::find_option(name);
        if (s && s->value && eq == std::string::npos)
            i++; /* its value */
    }
}

/* The rig's recorder is behind every port of the tree (--port), not at
 * the cable's port addresses: a cable that names other ones would be
 * ignored, so it is refused. Its bits are the recorder's wiring. */
void refuse_cable_ports()
{
    const recorder_model::Cable c = rig->opt.cable, plain;
    if (c.wp == plain.wp && c.rp == plain.rp)
        return;
    char line[200];
    std::snprintf(
        line, sizeof line,
        "--cable: the rig's recorder is behind every --port, so the cable's ports must stay %x and %x "
        "(not %x and %x): give the ports with --port",
        plain.wp, plain.rp, c.wp, c.rp);
    fail(line);
}

/* The tool's own arguments, as the kernel holds them. */
std::vector<std::string> own_args()
{
    std::vector<std::string> args;
    FILE *f = std::fopen("/proc/self/cmdline", "r");
    if (!f)
        return args;
    std::string cur;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    std::fclose(f);
    return args;
}

void list_options_and_exit()
{
    /* for tools/rig/run: which of the simulator's options take a value */
    size_t n = 0;
    const sim::OptionSpec *specs = sim::option_specs(&n);
    for (size_t i = 0; i < n; i++)
        std::printf("%s %d\n", specs[i].name, specs[i].value ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
}

/* MAGNO_RIG_OPTS, read by the simulator's own parser. */
void read_options()
{
    /* the simulator's options, then the tool's own command line, so that
     * the recorder knows about a cable without control lines (-n) */
    std::vector<std::string> words = {"magno-rig"};
    for (const std::string &o : split(std::getenv("MAGNO_RIG_OPTS"), '\n'))
        words.push_back(o);
    std::vector<std::string> tool = own_args();
    size_t first_tool = words.size();
    for (size_t i = 1; i < tool.size(); i++)
        words.push_back(tool[i]);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int tool_argi = 0;
    std::string err;
    int r = sim::parse_options(static_cast<int>(words.size()), argv.data(), rig->opt, tool_argi, err);
    if (r != 0)
        fail(r > 0 ? "--help is the simulator's; see magno-sim --help" : err);
    if (static_cast<size_t>(tool_argi) < first_tool)
        fail("'" + words[static_cast<size_t>(tool_argi)] + "' is not a simulator option");
    refuse_unsupported(words, first_tool);
    refuse_cable_ports();
    rig->port_ns = rig->opt.in_ns;
}

} // namespace rig_dev
