/*
 * Playback: drive the write-data line with a sample bit stream, one bit
 * per bit period on the deadline chain, with interrupts masked. Bit k
 * goes out at t0 + (k + 1) * P; a late bit is sent at once and the chain
 * still advances by exactly one period, so later bits keep their places.
 */
#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "realtime.h"

int cz8rl1_write_data(const uint8_t *buf, const uint32_t *size, unsigned rate, int ctrl)
{
    if (rate == 0) {
        /* no bit period: nothing can be played */
        plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
        return CZ8RL1_ERR_ARGS;
    }
    /* 64 bits: a buffer of 512 MiB or more must not wrap to a short count */
    const uint64_t bits = static_cast<uint64_t>(*size) * 8;
    const uint32_t usec = 1000000u / rate;
    const uint16_t rport = cz8rl1_rport;
    const uint16_t wport = cz8rl1_wport;
    const uint8_t rbase = cz8rl1_rp_base;
    const uint8_t busy = cz8rl1_rm_busy;
    const uint8_t hi = cz8rl1_wp_wrdh;
    const uint8_t lo = cz8rl1_wp_wrdl;

    disable();
    tickbase = ticker();
    uint64_t i = 0;
    uint8_t shift = 0;
    for (; i < bits; i++) {
        /* BUSY HIGH: the recorder has stopped recording */
        if (ctrl && ((plat_inb(rport) ^ rbase) & busy))
            break;
        if ((i & 7) == 0)
            shift = buf[i >> 3];
        else
            shift = static_cast<uint8_t>(shift << 1);
        uint8_t pattern = (shift & 0x80) ? hi : lo;
        tick_wait_usec(static_cast<int32_t>(usec));
        plat_outb(wport, pattern);
    }
    plat_outb(wport, cz8rl1_wp_idle);
    enable();
    return i == bits ? CZ8RL1_END_SENT : CZ8RL1_END_BUSY;
}
