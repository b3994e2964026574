/*
 * The user's stop request for a running capture or playback loop. Both
 * backends' signal handling writes it; the loops read it once per pass.
 */
#include "platform_api.h"

volatile sig_atomic_t plat_break_request = 0;
volatile sig_atomic_t plat_loop_running = 0;
