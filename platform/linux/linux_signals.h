/*
 * The stop signals (linux_signals.cpp).
 */
#ifndef MAGNO_LINUX_SIGNALS_H
#define MAGNO_LINUX_SIGNALS_H

#include <csignal>

/* What Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE do. The first of them
 * while a capture or playback loop runs only sets plat_break_request.
 * Outside a loop, or once a break was asked for: output port idle,
 * terminal restored, and the process ends as killed by the signal (a
 * shell sees 128 + the signal number). A SIGPIPE after a break is ignored
 * from then on, so that the command's ending still keeps the samples.
 * plat_startup installs it, with the handlers of SIGTSTP (refused inside
 * a timed stretch; elsewhere lines idle and terminal restored before the
 * stop) and SIGCONT (single-key mode back). */
void linux_on_signal(int sig);

/* 1 from plat_cli to plat_sti: a timed stretch runs (the stop key waits
 * for its end). */
extern volatile sig_atomic_t linux_gate_masked;

#endif
