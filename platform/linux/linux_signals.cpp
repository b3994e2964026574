/*
 * Stopping the tool by a signal. A run stopped in the middle of a command
 * frame or a playback would leave the recorder's lines wherever they
 * were, perhaps with the command line active, and a key read would leave
 * the terminal without echo. The handler puts both back, then ends the
 * process at once (only async-signal-safe calls; no stdio, no exit()).
 */
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "linux_internal.h"

void linux_on_signal(int sig)
{
    linux_ports_to_idle();
    linux_term_restore();
    _exit(128 + sig);
}

void plat_startup(void)
{
    /* the counter's rate is measured before the ports are set up; on one
     * CPU it is the rate of the counter every timed stretch reads */
    linux_gate_pin();

    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        /* a run started with the signal ignored (nohup, a background job
         * of a shell without job control) keeps it ignored */
        if (old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = linux_on_signal;
        sigfillset(&sa.sa_mask); /* the handler never nests */
        sigaction(sig, &sa, nullptr);
    }
}
