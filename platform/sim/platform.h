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
    /* The sampling loop's passes (see plat_pass_deadline). */
    uint64_t pass_goal; /* the loop's next deadline */
    uint64_t pass_cost; /* one quiet pass: an input read and a counter read, ticks */
    bool pass_set;      /* pass_goal holds (no other operation since it was given) */
    bool after_in;      /* only counter reads since the last read of in_port */
    uint8_t last_in;    /* what that read returned */
    bool walk;          /* every pass and every counter read one by one */
    /* The sampling loop's rule for a pass on time: at most pass_limit
     * ticks from one pass's counter read to the next. Passes are crossed
     * in one step only where every pass crossed would have been on time,
     * and pass_seen is the counter read of the last pass crossed, so the
     * loop measures its next pass from there as it would walking. */
    uint64_t pass_limit;
    uint64_t pass_seen;
};

extern sim_cpu_state sim_cpu;

/* Stalls due, recorder events due, signals due. */
void sim_cpu_slow(void);
/* A stop signal from outside, as its handler hands it to the virtual
 * processor (async-signal-safe): the processor takes it at its next
 * operation, as it takes a --signal-at signal at its time. Until then it
 * is pending here. */
extern volatile sig_atomic_t sim_real_signal;
void sim_cpu_take_signal(int sig);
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
    c.pass_set = false;
    c.after_in = false;
    c.now += cost;
    if (c.now >= c.check_at)
        sim_cpu_slow();
}

/* A hinted wait from its first counter read to the read that sees the
 * deadline, in one step when nothing falls due on the way; false when it
 * has to go read by read. */
bool sim_cpu_land(void);
/* The passes of the sampling loop that read the byte just read and meet
 * no deadline, crossed in one step (see plat_pass_deadline). */
void sim_cpu_cross(void);

/* The sampling loop's next deadline. Until an operation other than an
 * input or counter read, every pass of the loop (a read of the input port,
 * then one counter read) that reads the same byte as the pass before it
 * and whose counter read is before the deadline changes nothing; the
 * virtual processor walks over a run of them in one step, on the same
 * grid of passes, stopping short of anything due (a line change, a stall,
 * a signal). The real processor has nothing to do for it. */
static inline void plat_pass_deadline(uint64_t deadline)
{
    sim_cpu.pass_goal = deadline;
    sim_cpu.pass_set = true;
}

/* The sampling loop's longest time from one pass to the next that is on
 * time, given once before its first pass. */
static inline void plat_pass_limit(uint64_t ticks)
{
    sim_cpu.pass_limit = ticks;
}
/* When the line was last read by a pass on time: `seen`, the loop's own
 * record, or a later pass that the virtual processor crossed for it. */
static inline uint64_t plat_pass_seen(uint64_t seen)
{
    return sim_cpu.pass_seen > seen ? sim_cpu.pass_seen : seen;
}

/* The sampling loop's whole sample periods ahead that see the byte just
 * read and nothing due: the virtual counter is put where walking them pass
 * by pass would leave it (just after the last one's deadline pass), and
 * their number returned; the loop accounts each as a sample of its level.
 * At most `most`; 0 whenever the next pass has anything to see. */
uint64_t sim_cpu_quiet(uint64_t tickbase, uint64_t period, uint64_t most);
static inline uint64_t plat_quiet_periods(uint64_t tickbase, uint64_t period, uint64_t most)
{
    const sim_cpu_state &c = sim_cpu;
    if (!c.after_in || c.in_byte != c.last_in || c.walk || most == 0)
        return 0;
    return sim_cpu_quiet(tickbase, period, most);
}

/* The playback loop's next bits that would write `value` to `port` again:
 * how many of them, each a period on from the last, the virtual processor
 * can play in one step (0: none), when the recorder has nothing to see in
 * such a write and nothing falls due on the way. `reads_in`: each bit
 * first reads the input port. The loop plays at most that many bits of
 * the same level and passes their number to plat_repeat_done. */
uint64_t sim_cpu_repeats(uint64_t tickbase, uint64_t period, uint16_t port, uint8_t value, int reads_in);
static inline uint64_t plat_repeat_periods(uint64_t tickbase, uint64_t period, uint16_t port, uint8_t value,
                                           int reads_in)
{
    if (sim_cpu.walk)
        return 0;
    return sim_cpu_repeats(tickbase, period, port, value, reads_in);
}
/* `n` such bits played: the counter is where writing them one by one on
 * their deadlines leaves it. */
static inline void plat_repeat_done(uint64_t n, uint64_t period)
{
    sim_cpu.now += n * period;
}

static inline uint64_t plat_rdtsc(void)
{
    sim_cpu_state &c = sim_cpu;
    if (c.has_goal && c.spin < SIM_SPIN_READS && !c.walk && sim_cpu_land())
        return c.now;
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
    if (c.now >= c.check_at) {
        const uint64_t at = c.now;
        sim_cpu_slow();
        /* a stall in this read (the sampling loop's second read of a
         * deadline pass) makes the next pass late: it is no pass to
         * cross, the loop must see it as it is */
        if (c.now != at)
            c.after_in = false;
    }
    return c.now;
}

static inline uint8_t plat_inb(uint16_t port)
{
    sim_cpu_state &c = sim_cpu;
    /* a pass of the sampling loop after a pass that read this port */
    bool pass = c.pass_set && c.after_in && c.spin != 0;
    c.spin = 0;
    c.has_goal = false;
    c.now += c.in_cost;
    if (c.now >= c.check_at) {
        const uint64_t at = c.now;
        sim_cpu_slow();
        /* a stall made this pass late: the loop must see it as it is */
        if (c.now != at)
            pass = false;
    }
    if (port != c.in_port) {
        c.pass_set = false;
        c.after_in = false;
        return sim_inb_other(port);
    }
    if (pass && c.in_byte == c.last_in && !c.walk)
        sim_cpu_cross();
    c.after_in = true;
    c.last_in = c.in_byte;
    return c.in_byte;
}

#endif
