/*
 * The emulation: the PC is the recorder, an X1 on the far end of the
 * cable. The recorder model runs on the real port in real time.
 *
 * Each pass reads the input port (the X1's command, strobe and write data)
 * and the counter. A pass that sees the same lines as the one before, has
 * nothing of the model due and follows the one before within the hold-up
 * limit does nothing more: one port read, one counter read, two
 * comparisons. Otherwise the model is run up to now, takes the new lines,
 * and its BUSY, STATUS and read data go out, with a port write only when
 * they changed. The model's next event is kept as a counter value, so the
 * quiet pass needs no conversion.
 */
#include "cz8rl1.h"
#include "platform.h"
#include "realtime.h"
#include "recorder.h"

uint32_t cz8rl1_emu_holdups = 0;
uint64_t cz8rl1_emu_holdup_ticks = 0;
cz8rl1_emu_holdup cz8rl1_emu_holdup_table[CZ8RL1_EMU_HOLDUPS_KEPT];
uint64_t cz8rl1_emu_worst_ticks = 0;
uint64_t cz8rl1_emu_passes = 0;

static recorder_model::Recorder *emu_deck;
static uint16_t emu_wport, emu_rport;
static uint8_t emu_in_mask;
static uint8_t emu_out;     /* the byte on the output port */
static uint8_t emu_in;      /* the masked input of the last pass that changed it */
static uint64_t emu_t0;     /* counter value of the model's time 0 */
static uint64_t emu_prev;   /* counter value of the last pass */
static uint64_t emu_due;    /* counter value at which the model's next event is due */
static uint64_t emu_ns_mul; /* nanoseconds per tick, 32.32 fixed point */
static uint64_t emu_tk_mul; /* ticks per nanosecond, 32.32 fixed point */
static int emu_frames;      /* frames reported so far */
static uint8_t emu_state;   /* the transport state reported so far */
static uint8_t emu_seen;    /* the state as the last slow pass found it */
uint64_t cz8rl1_emu_change_pos = 0;

static uint64_t emu_ns(uint64_t t)
{
    return static_cast<uint64_t>((static_cast<unsigned __int128>(t - emu_t0) * emu_ns_mul) >> 32);
}

static uint64_t emu_ticks(uint64_t ns)
{
    if (ns == recorder_model::Recorder::never)
        return UINT64_MAX;
    /* one tick late rather than early: the pass that sees it finds the
     * event due */
    return emu_t0 + static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * emu_tk_mul) >> 32) + 1;
}

void cz8rl1_emulate_ports(uint16_t wp, uint16_t rp, uint8_t rest)
{
    plat_io_setup(wp, rp, rest);
    /* the X1 sees a recorder at rest for a tenth of a second before its
     * lines are looked at */
    plat_outb(wp, rest);
    tickbase = ticker();
    tick_wait_usec(100000);
}

void cz8rl1_emulate_init(recorder_model::Recorder *deck, uint16_t wp, uint16_t rp, uint8_t in_mask)
{
    emu_deck = deck;
    emu_wport = wp;
    emu_rport = rp;
    emu_in_mask = in_mask;
    emu_ns_mul = static_cast<uint64_t>((static_cast<unsigned __int128>(1000000000u) << 32) / ticks_per_sec);
    emu_tk_mul = static_cast<uint64_t>((static_cast<unsigned __int128>(ticks_per_sec) << 32) / 1000000000u);
    emu_deck->advance(0);
    emu_out = emu_deck->input();
    plat_outb(wp, emu_out);
    emu_t0 = ticker();
    emu_prev = emu_t0;
    emu_in = static_cast<uint8_t>(plat_inb(rp) & in_mask);
    emu_deck->write(0, emu_in);
    emu_due = 0;
    emu_frames = emu_deck->frames();
    emu_state = emu_deck->state();
    emu_seen = emu_state;
    cz8rl1_emu_holdups = 0;
    cz8rl1_emu_worst_ticks = 0;
    cz8rl1_emu_passes = 0;
}

uint64_t cz8rl1_emulate_now_ns(void)
{
    return emu_ns(ticker());
}

int cz8rl1_emulate(uint64_t *at_ns)
{
    recorder_model::Recorder *const deck = emu_deck;
    const uint16_t rp = emu_rport;
    const uint8_t mask = emu_in_mask;
    const uint64_t limit = cz8rl1_emu_holdup_ticks;
    uint8_t in = emu_in;
    uint64_t prev = emu_prev, due = emu_due, passes = 0;
    int result = 0;

    disable();
    for (;;) {
        const uint8_t now_in = static_cast<uint8_t>(plat_inb(rp) & mask);
        const uint64_t t = ticker();
        const uint64_t gap = t - prev;
        prev = t;
        passes++;
        /* due is the far future (all ones) when the model has nothing
         * coming; the counter does not wrap within a session */
        if (now_in == in && t < due && gap <= limit && !plat_break_request)
            continue;

        const uint64_t ns = emu_ns(t);
        if (gap > cz8rl1_emu_worst_ticks)
            cz8rl1_emu_worst_ticks = gap;
        const uint8_t st = deck->state();
        /* What a hold-up did: while the tape plays, a change of read data
         * that was due went out late (a hold-up over a stretch without
         * one changed nothing the X1 hears); while it records, a change
         * of the X1's write data is known only to within the gap. */
        uint64_t late = 0;
        if (st == 2 && due != UINT64_MAX && t > due && t - due > limit)
            late = t - due;
        else if (st == 10 && now_in != in && gap > limit)
            late = gap;
        if (late) {
            if (cz8rl1_emu_holdups < CZ8RL1_EMU_HOLDUPS_KEPT) {
                cz8rl1_emu_holdup &h = cz8rl1_emu_holdup_table[cz8rl1_emu_holdups];
                /* the tape ran at play speed through it (the model has not
                 * moved on yet) */
                uint64_t len = ns - emu_ns(t - late), end = deck->position(ns);
                h.tape_ns = end > len ? end - len : 0;
                h.length_ns = len;
                h.state = st;
            }
            cz8rl1_emu_holdups++;
        }
        deck->advance(ns);
        if (now_in != in) {
            in = now_in;
            deck->write(ns, in);
        }
        const uint8_t out = deck->input();
        if (out != emu_out) {
            emu_out = out;
            plat_outb(emu_wport, out);
        }
        due = emu_ticks(deck->next_event());
        /* the progress line's position: tape milliseconds, eight to a
         * "byte" */
        cz8rl1_progress = deck->position(ns) / 8000000u;
        if (deck->state() != emu_seen) {
            emu_seen = deck->state();
            cz8rl1_emu_change_pos = deck->position(ns);
        }
        if (plat_break_request) {
            result = CZ8RL1_END_BREAK;
            break;
        }
        /* what the X1 asked for is told once its answer is out */
        if (!deck->linking() && (deck->frames() != emu_frames || deck->state() != emu_state)) {
            emu_frames = deck->frames();
            emu_state = deck->state();
            result = CZ8RL1_EMU_FRAME;
            break;
        }
    }
    enable();
    emu_in = in;
    emu_prev = prev;
    emu_due = due;
    cz8rl1_emu_passes += passes;
    if (at_ns)
        *at_ns = emu_ns(prev);
    return result;
}

void cz8rl1_emulate_end(void)
{
    emu_deck->advance(emu_ns(ticker()));
    emu_out = emu_deck->input();
    plat_outb(emu_wport, emu_out);
}
