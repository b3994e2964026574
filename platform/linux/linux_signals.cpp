/*
 * Stopping the tool by a signal. A run stopped in the middle of a command
 * frame or a playback would leave the recorder's lines wherever they
 * were, perhaps with the command line active, and a key read would leave
 * the terminal without echo. The handlers put both back before the
 * process ends or stops (only async-signal-safe calls; no stdio, no
 * exit()).
 *
 * While a capture or playback loop runs, the first stop signal does not
 * end the process: the samples taken so far are the user's tape. It only
 * asks the loop to end at its next pass; the command then stops the
 * recorder and keeps what it has, as if the recorder had stopped.
 */
#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "platform.h"
#include "linux_sched.h"
#include "linux_keys.h"
#include "linux_ports.h"
#include "linux_signals.h"

volatile sig_atomic_t linux_gate_masked = 0;

namespace
{

/* Signals that end the run: Ctrl-C, Ctrl-\, kill, a closed terminal, a
 * reader of the output that went away. */
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void set_action(int sig, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask); /* the handlers never nest */
    /* a handler that returns (a break, a refused or finished stop) lets a
     * console or file write under way go on instead of failing it */
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

/* Deliver sig to this thread with its default action, from inside its
 * handler (where it is blocked). For a signal that terminates, this does
 * not return; for SIGTSTP it returns once the process is continued. */
void raise_default(int sig)
{
    set_action(sig, SIG_DFL);
    raise(sig); /* pending while the handler blocks it */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

/* Ctrl-Z. Stopping inside a timed stretch would wreck it: a capture would
 * lose its grid, a playback would leave a gap on the tape, a command
 * frame would reach the recorder cut in two. There the stop is refused.
 * Anywhere else the lines go idle and the terminal gets its settings back
 * before the process stops, so that the shell the user returns to works
 * normally. */
void on_stop_key(int)
{
    int saved_errno = errno;
    if (plat_loop_running || linux_gate_masked) {
        errno = saved_errno;
        return;
    }
    linux_ports_to_idle();
    linux_term_pause();
    raise_default(SIGTSTP);
    /* continued: SIGCONT's handler brings single-key mode back */
    set_action(SIGTSTP, on_stop_key);
    errno = saved_errno;
}

/* The process runs again after a stop (fg, bg, kill -CONT). */
void on_continue(int)
{
    int saved_errno = errno;
    linux_term_resume();
    errno = saved_errno;
}

/* A handler installed, unless the run was started with the signal ignored
 * (nohup, a background job of a shell without job control): then it stays
 * ignored. */
void take_over(int sig, void (*handler)(int))
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return;
    set_action(sig, handler);
}

} // namespace

void linux_on_signal(int sig)
{
    int saved_errno = errno;
    if (plat_loop_running && !plat_break_request) {
        plat_break_request = 1;
        errno = saved_errno;
        return;
    }
    if (sig == SIGPIPE && plat_break_request) {
        /* The console's reader went away while a stopped loop's command
         * ends (Ctrl-C reaches a pipeline's reader too). The recorder
         * still has to be stopped and the samples kept; the messages of
         * that ending are lost, not the tape. */
        set_action(SIGPIPE, SIG_IGN);
        errno = saved_errno;
        return;
    }
    linux_ports_to_idle();
    linux_term_restore();
    linux_sched_restore();
    /* an image still being written has not got its name yet */
    plat_temp_remove_on_signal();
    /* ended as killed by the signal, so that a shell script or loop that
     * runs the tool stops as well; the shell reports 128 + the signal */
    raise_default(sig);
    _exit(128 + sig);
}

void plat_startup(void)
{
    /* the counter's rate is measured before the ports are set up; on one
     * CPU it is the rate of the counter every timed stretch reads */
    linux_sched_pin();

    for (int sig : stop_signals)
        take_over(sig, linux_on_signal);
    take_over(SIGTSTP, on_stop_key);
    take_over(SIGCONT, on_continue);
    /* a full image under a file-size limit is a failed write, reported */
    plat_ignore_file_size_limit();
}
