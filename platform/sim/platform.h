/*
 * Simulated machine: a virtual time-stamp counter that advances only by
 * the cost of what the tool does, and a recorder model behind the ports.
 */
#ifndef MAGNO_PLATFORM_SIM_H
#define MAGNO_PLATFORM_SIM_H

#include "platform_api.h"

struct sim_cpu_state {
    uint64_t now; /* virtual counter, ticks */
    /* The slow path runs once now reaches check_at: the earliest of the
     * next stall, the next recorder event and signal_at. A step of the
     * virtual processor may land past it (a pure spin has nothing to
     * observe on the way), but the operation that reaches it must run
     * sim_cpu_slow before anything else is seen, and no shortcut may
     * cover several loop passes across it. */
    uint64_t check_at;
    /* When the next --signal-at signal is due (UINT64_MAX: none). Inside a
     * capture or playback loop it sets plat_break_request, which the loop
     * reads on its next pass: any shortcut that runs passes of a loop for
     * the tool must stop at this time and let the pass test the request. */
    uint64_t signal_at;
    uint64_t spin_goal; /* deadline given by plat_spin_hint */
    bool has_goal;
    uint32_t spin;              /* counter reads since the last other operation */
    uint32_t tsc_cost, in_cost; /* ticks */
    uint64_t spin_step;         /* ticks of one step across an unhinted spin */
    uint16_t in_port;           /* the recorder's input port */
    uint8_t in_byte;            /* what the recorder presents there */
    uint64_t max_late;          /* longest a hinted wait overran its deadline, ticks */
};

extern sim_cpu_state sim_cpu;

/* Stalls due, recorder events due. */
void sim_cpu_slow(void);
/* A read of a port that is not the recorder's. */
uint8_t sim_inb_other(uint16_t port);

/* After this many counter reads with nothing else in between, the
 * virtual processor is in a pure spin and may take larger steps. */
#define SIM_SPIN_READS 16u

/* Any operation other than a counter read: it ends a pure spin, costs its
 * time, and runs the slow path (stalls, recorder events) when due. */
static inline void sim_cpu_op(uint32_t cost)
{
    sim_cpu_state &c = sim_cpu;
    c.spin = 0;
    c.has_goal = false;
    c.now += cost;
    if (c.now >= c.check_at)
        sim_cpu_slow();
}

static inline uint64_t plat_rdtsc(void)
{
    sim_cpu_state &c = sim_cpu;
    if (++c.spin <= SIM_SPIN_READS) {
        c.now += c.tsc_cost;
    } else if (c.has_goal && static_cast<int64_t>(c.spin_goal - c.now - c.tsc_cost) > 0) {
        /* a pure spin towards a known deadline: land on the read that
         * first sees it (wrap-safe comparison), or on a signal due before
         * it, which the process takes at its own time */
        c.now = c.signal_at < c.spin_goal ? c.signal_at : c.spin_goal;
    } else {
        c.now += c.spin_step;
    }
    if (c.has_goal && static_cast<int64_t>(c.now - c.spin_goal) >= 0) {
        if (c.now - c.spin_goal > c.max_late)
            c.max_late = c.now - c.spin_goal;
        c.has_goal = false;
    }
    if (c.now >= c.check_at)
        sim_cpu_slow();
    return c.now;
}

static inline uint8_t plat_inb(uint16_t port)
{
    sim_cpu_op(sim_cpu.in_cost);
    if (port != sim_cpu.in_port)
        return sim_inb_other(port);
    return sim_cpu.in_byte;
}

#endif
