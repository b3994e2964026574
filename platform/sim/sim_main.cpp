/*
 * magno-sim [sim options] <tool arguments>
 *
 * The tool against a simulated recorder on a virtual processor. Options
 * that begin with "--" before the command letter are the simulator's;
 * everything from the command letter on is the tool's, unchanged. The exit
 * status is the tool's; a bad sim option, an unreadable cassette, a
 * cassette or trace that cannot be saved give one line on stderr and
 * status 2. Where the cassette and the trace go is checked before the
 * run; both are written under temporary names and put in place whole.
 */
#include <cstdio>
#include <vector>

#include "outfile.h"
#include "platform.h"
#include "sim_machine.h"

static void fail_line(const std::string &err)
{
    const char *prefix = err.compare(0, 10, "magno-sim:") == 0 ? "" : "magno-sim: ";
    std::fprintf(stderr, "%s%s\n", prefix, err.c_str());
}

int main(int argc, char **argv)
{
    sim::Options opt;
    std::string err;
    int tool_argi = argc;
    int r = sim::parse_options(argc, argv, opt, tool_argi, err);
    if (r == 1)
        return 0;
    if (r < 0) {
        fail_line(err);
        return 2;
    }
    out_remove_on_signals();
    if (!sim_machine_start(opt, err)) {
        fail_line(err);
        return 2;
    }
    std::vector<char *> targs;
    targs.push_back(argv[0]);
    for (int i = tool_argi; i < argc; i++)
        targs.push_back(argv[i]);
    targs.push_back(nullptr);
    int status = magno_main(static_cast<int>(targs.size() - 1), targs.data());
    con_flush();
    if (!sim_machine_stop(err)) {
        fail_line(err);
        return 2;
    }
    return status;
}
