/*
 * Playback: drive the write-data line with a sample bit stream, one bit
 * per sample period on the deadline chain, with interrupts masked. The
 * period is ticks_per_sec / rate counter ticks, the same grid the capture
 * loop samples on, so a capture played back keeps its timing at any rate
 * (a period rounded to whole microseconds would play 44100 Hz 3 % fast).
 * Bit k goes out at t0 + (k + 1) * P; a late bit is sent at once and the
 * chain still advances by exactly one period, so later bits keep their
 * places. A bit that goes out more than a quarter period after its
 * deadline has visibly moved its edges on the tape: such bits are counted.
 */
#include <cstring>

#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "realtime.h"

uint64_t cz8rl1_bits_sent = 0;
uint32_t cz8rl1_late_bits = 0;
uint64_t cz8rl1_late_max_ticks = 0;

/* How many bits from `at` on (at most `most`, before `bits`) have the
 * level of the bit before `at`. Eight bytes at a time where the buffer
 * has them: the first bit that differs is the first 1 after an XOR with
 * the level. */
static uint64_t same_bits(const uint8_t *buf, uint64_t at, uint64_t bits, uint64_t most)
{
    const uint64_t from = at;
    const uint64_t stop = bits - at < most ? bits : at + most;
    const bool level = (buf[(at - 1) >> 3] >> (7 - ((at - 1) & 7))) & 1;
    const uint64_t flip = level ? ~uint64_t(0) : 0;
    while (at < stop && (at >> 3) + 8 <= bits >> 3) {
        uint64_t w;
        std::memcpy(&w, buf + (at >> 3), 8);
        const unsigned skip = at & 7;
        w = (__builtin_bswap64(w) << skip) ^ flip;
        const unsigned valid = 64 - skip;
        const unsigned same = w ? static_cast<unsigned>(__builtin_clzll(w)) : 64;
        if (same < valid) {
            at += same;
            return (at < stop ? at : stop) - from;
        }
        at += valid;
    }
    for (; at < stop; at++)
        if (static_cast<bool>((buf[at >> 3] >> (7 - (at & 7))) & 1) != level)
            break;
    return (at < stop ? at : stop) - from;
}

int cz8rl1_write_data(const uint8_t *buf, const uint32_t *size, unsigned rate, int ctrl)
{
    cz8rl1_bits_sent = 0;
    cz8rl1_late_bits = 0;
    cz8rl1_late_max_ticks = 0;
    cz8rl1_progress = 0;
    if (rate == 0) {
        /* no bit period: nothing can be played */
        plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
        return CZ8RL1_ERR_ARGS;
    }
    /* 64 bits: a buffer of 512 MiB or more must not wrap to a short count */
    const uint64_t bits = static_cast<uint64_t>(*size) * 8;
    const uint64_t period = ticks_per_sec / rate;
    const uint64_t tolerance = period / 4;
    const uint16_t rport = cz8rl1_rport;
    const uint16_t wport = cz8rl1_wport;
    const uint8_t rbase = cz8rl1_rp_base;
    const uint8_t busy = cz8rl1_rm_busy;
    const uint8_t hi = cz8rl1_wp_wrdh;
    const uint8_t lo = cz8rl1_wp_wrdl;
    uint32_t late_bits = 0;
    uint64_t late_max = 0;
    int stopped_by_user = 0;

    plat_break_request = 0;
    plat_loop_running = 1;
    disable();
    tickbase = ticker();
    uint64_t i = 0;
    uint8_t shift = 0;
    for (; i < bits; i++) {
        /* the user asked to stop: one memory read per bit */
        if (plat_break_request) {
            stopped_by_user = 1;
            break;
        }
        /* BUSY HIGH: the recorder has stopped recording */
        if (ctrl && ((plat_inb(rport) ^ rbase) & busy))
            break;
        if ((i & 7) == 0) {
            shift = buf[i >> 3];
            /* for a display on another CPU; one store per byte */
            cz8rl1_progress = i >> 3;
        } else {
            shift = static_cast<uint8_t>(shift << 1);
        }
        uint8_t pattern = (shift & 0x80) ? hi : lo;

        uint64_t e = tick_wait_ticks(period);
        plat_outb(wport, pattern);
        /* a bit held up by the user's stop request itself (the signal is
         * taken on this CPU) is the last one: the recording ends there */
        if (e - period > tolerance && !plat_break_request) {
            late_bits++;
            if (e - period > late_max)
                late_max = e - period;
        }
        /* Where a virtual processor can play the next bits of this level in
         * one step, each exactly on its deadline, they are played so. None
         * on a real processor. */
        if (uint64_t most = plat_repeat_periods(tickbase, period, wport, pattern, ctrl)) {
            uint64_t n = same_bits(buf, i + 1, bits, most);
            if (n) {
                plat_repeat_done(n, period);
                tickbase += n * period;
                i += n;
                shift = static_cast<uint8_t>(buf[i >> 3] << (i & 7));
                cz8rl1_progress = i >> 3;
            }
        }
    }
    plat_outb(wport, cz8rl1_wp_idle);
    enable();
    plat_loop_running = 0;

    cz8rl1_bits_sent = i;
    cz8rl1_late_bits = late_bits;
    cz8rl1_late_max_ticks = late_max;
    if (i == bits)
        return CZ8RL1_END_SENT;
    return stopped_by_user ? CZ8RL1_END_BREAK : CZ8RL1_END_BUSY;
}
