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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "outfile.h"
#include "platform.h"
#include "printable.h"
#include "sim_machine.h"

static void fail_line(const std::string &err)
{
    const char *prefix = err.compare(0, 10, "magno-sim:") == 0 ? "" : "magno-sim: ";
    /* the line may carry a file name: no control byte reaches the terminal */
    std::fprintf(stderr, "%s%s\n", prefix, printable_name(err).c_str());
}

/* What the simulator's outputs do on a stop signal from outside, kept so
 * that the tool's own unfinished image goes first. */
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
static const int n_stop_signals = sizeof stop_signals / sizeof stop_signals[0];
static struct sigaction outputs_on_signal[n_stop_signals];

static void remove_image_then_outputs(int sig)
{
    plat_temp_remove_on_signal();
    for (int i = 0; i < n_stop_signals; i++)
        if (stop_signals[i] == sig && !(outputs_on_signal[i].sa_flags & SA_SIGINFO) &&
            outputs_on_signal[i].sa_handler != SIG_DFL && outputs_on_signal[i].sa_handler != SIG_IGN)
            outputs_on_signal[i].sa_handler(sig);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

/* Between the machine's start and the tool's end. */
static volatile sig_atomic_t machine_running = 0;

/* Ctrl-C, kill, a closed terminal, a reader of the output that went away,
 * as the real machine takes them: inside a capture or playback loop the
 * first one is a break request, which the virtual processor hands to the
 * loop at its next operation; any other, and one that comes before the
 * first is noticed, ends the run at once as killed by it, the unfinished
 * image and the outputs' temporary files removed. A lost reader of the
 * console after a break costs the messages of the command's ending, not
 * the ending itself (the recorder stopped, the samples kept). */
static void on_stop_signal(int sig)
{
    if (machine_running && plat_loop_running && !plat_break_request && !sim_real_signal) {
        sim_cpu_take_signal(sig);
        return;
    }
    if (sig == SIGPIPE && (plat_break_request || sim_real_signal)) {
        std::signal(SIGPIPE, SIG_IGN);
        return;
    }
    remove_image_then_outputs(sig);
}

static void remove_image_on_signals(void)
{
    for (int i = 0; i < n_stop_signals; i++) {
        struct sigaction old;
        if (sigaction(stop_signals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        outputs_on_signal[i] = old;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop_signal;
        sigfillset(&sa.sa_mask);
        /* a break lets a console or file write under way go on */
        sa.sa_flags = SA_RESTART;
        sigaction(stop_signals[i], &sa, nullptr);
    }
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
    /* an output on standard output (--trace -, --save-tape -, or a name
     * of the file standard output is) has it to itself: the console goes
     * to standard error */
    bool trace_out = !opt.trace_file.empty() && out_is_stdout(opt.trace_file, true);
    bool tape_out = !opt.save_tape.empty() && out_is_stdout(opt.save_tape, true);
    if (trace_out && tape_out) {
        fail_line("--trace and --save-tape cannot both go to standard output");
        return 2;
    }
    if (trace_out || tape_out) {
        std::fflush(stdout);
        opt.stdout_fd = dup(1);
        if (opt.stdout_fd < 0 || dup2(2, 1) < 0) {
            fail_line(std::string("standard output: ") + std::strerror(errno));
            return 2;
        }
    }
    out_remove_on_signals();
    remove_image_on_signals();
    /* the image, the saved cassette and the trace past a file-size limit
     * are failed writes, reported, not a death by SIGXFSZ */
    plat_ignore_file_size_limit();
    if (!sim_machine_start(opt, err)) {
        fail_line(err);
        return 2;
    }
    std::vector<char *> targs;
    targs.push_back(argv[0]);
    for (int i = tool_argi; i < argc; i++)
        targs.push_back(argv[i]);
    targs.push_back(nullptr);
    machine_running = 1;
    int status = magno_main(static_cast<int>(targs.size() - 1), targs.data());
    machine_running = 0;
    con_flush();
    if (!sim_machine_stop(err)) {
        fail_line(err);
        return 2;
    }
    return status;
}
