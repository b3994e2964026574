/*
 * The progress line on the simulated machine. The virtual processor has
 * no second CPU to print from, and its time is not the wall clock: the
 * line is written from the processor's slow path once per virtual second
 * of the run, between two operations of the tool, which costs the tool
 * no virtual time at all. It shows the same text as on the real machine.
 */
#include <unistd.h>

#include "platform.h"
#include "sim_machine.h"

uint64_t sim_progress_at = UINT64_MAX;

namespace
{

struct {
    int kind = 0;
    const volatile uint64_t *progress = nullptr;
    uint32_t total = 0, rate = 0;
    uint64_t period = 0; /* ticks of one virtual second */
    int shown = 0;
} disp;

} // namespace

void sim_progress_due(void)
{
    char line[96];
    int n = plat_progress_format(line, sizeof line, disp.kind, *disp.progress, disp.total, disp.rate);
    plat_progress_show(STDERR_FILENO, line, n, &disp.shown);
    /* after a stall of several seconds the line is due once, not once for
     * every second that went by */
    while (sim_progress_at <= sim_cpu.now)
        sim_progress_at += disp.period;
}

void plat_progress_begin(int kind, const volatile uint64_t *progress, uint32_t total_bytes, uint32_t rate)
{
    if (!progress || !isatty(STDERR_FILENO))
        return;
    disp.kind = kind;
    disp.progress = progress;
    disp.total = total_bytes;
    disp.rate = rate;
    disp.shown = 0;
    disp.period = sim_ns_to_ticks(1000000000);
    sim_progress_at = sim_cpu.now + disp.period;
    if (sim_progress_at < sim_cpu.check_at)
        sim_cpu.check_at = sim_progress_at;
}

void plat_progress_end(void)
{
    if (sim_progress_at == UINT64_MAX)
        return;
    sim_progress_at = UINT64_MAX;
    plat_progress_wipe(STDERR_FILENO, &disp.shown);
}
