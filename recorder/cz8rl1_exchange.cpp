/*
 * The command exchange. The PC sends one byte as a frame on the command
 * line: a 1000 us start pulse, then per bit (MSB first) a gap of 750 us
 * for a 1 or 250 us for a 0 and a 250 us pulse. The recorder raises BUSY
 * when it has the answer; 1 ms later the PC raises the strobe, the
 * recorder drops BUSY and sends the answer on STATUS: a LOW header of
 * about 1000 us, then eight bits, each a HIGH-LOW period longer than
 * 750 us for a 1. Everything is timed on the deadline chain with
 * interrupts masked.
 */
#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "realtime.h"

/* Line tests for tick_check_io: the masked bits equal the pattern. */
static inline uint8_t pat_low(void)
{
    return cz8rl1_rp_base;
}
static inline uint8_t pat_high(void)
{
    return cz8rl1_rp_base ^ 0xFF;
}

static inline bool status_high(void)
{
    return ((plat_inb(cz8rl1_rport) ^ cz8rl1_rp_base) & cz8rl1_rm_status) != 0;
}

/* Elapsed time on the chain in whole microseconds. */
static inline uint64_t chain_usec(void)
{
    return (ticker() - tickbase) * 1000000u / ticks_per_sec;
}

int cz8rl1_is_apss(void)
{
    tickbase = ticker();
    uint8_t s = plat_inb(cz8rl1_rport) ^ cz8rl1_rp_base;
    /* a search holds BUSY HIGH and STATUS LOW */
    if ((s & (cz8rl1_rm_status | cz8rl1_rm_busy)) != cz8rl1_rm_busy)
        return 0;
    /* an answer's header is LOW for only a millisecond */
    if (tick_check_io(cz8rl1_rport, pat_high(), cz8rl1_rm_status, 0, 2000))
        return 0;
    return 1;
}

int cz8rl1_apss_break(void)
{
    if (!cz8rl1_is_apss())
        return 0;
    plat_outb(cz8rl1_wport, cz8rl1_wp_break);
    tickbase = ticker();
    int r = tick_check_io(cz8rl1_rport, pat_low(), cz8rl1_rm_busy, 0, 1000000);
    plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
    return r;
}

void cz8rl1_tx(uint8_t code)
{
    tickbase = ticker();
    plat_outb(cz8rl1_wport, cz8rl1_wp_cmdon);
    tick_wait_usec(1000);
    plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
    for (uint8_t mask = 0x80; mask; mask >>= 1) {
        tick_wait_usec((code & mask) ? 750 : 250);
        plat_outb(cz8rl1_wport, cz8rl1_wp_cmdon);
        tick_wait_usec(250);
        plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
    }
}

int cz8rl1_rx(void)
{
    tickbase = ticker();
    if (!tick_check_io(cz8rl1_rport, pat_high(), cz8rl1_rm_busy, 0, 2000000))
        return CZ8RL1_ERR_NOBUSY;

    tickbase = ticker();
    tick_wait_usec(1000);
    plat_outb(cz8rl1_wport, cz8rl1_wp_stbon);

    if (!tick_check_io(cz8rl1_rport, pat_low(), cz8rl1_rm_busy, 0, 2000)) {
        plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
        return CZ8RL1_BUSY_AFTER_STB;
    }
    if (!tick_check_io(cz8rl1_rport, pat_low(), cz8rl1_rm_status, 0, 2000000)) {
        plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
        return CZ8RL1_ERR_NOHEADER;
    }
    if (!tick_check_io(cz8rl1_rport, pat_high(), cz8rl1_rm_status, 750, 1250)) {
        plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
        return CZ8RL1_ERR_HEADERLEN;
    }

    /* the chain now starts at the header's HIGH edge; each bit's period
     * runs from the previous HIGH edge to its own */
    int result = 0;
    for (uint8_t mask = 0x80; mask; mask >>= 1) {
        uint64_t t = 0;
        while (status_high()) {
            t = chain_usec();
            if (t > 2000) {
                plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
                return CZ8RL1_ERR_BITLEN;
            }
        }
        for (;;) {
            t = chain_usec();
            if (t > 2000) {
                plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
                return CZ8RL1_ERR_BITLEN;
            }
            if (status_high())
                break;
        }
        /* already past: only moves the chain to the end of this bit */
        tick_wait_usec(static_cast<int32_t>(t));
        if (t > 750)
            result |= mask;
    }
    plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
    return result;
}

int cz8rl1_write(uint8_t code)
{
    disable();
    if (cz8rl1_is_apss()) {
        if (!cz8rl1_apss_break()) {
            enable();
            return CZ8RL1_ERR_APSS;
        }
        /* the recorder answers the break; that answer is not ours */
        int r = cz8rl1_rx();
        enable();
        if (r < 0)
            return r;
        disable();
    }
    cz8rl1_tx(code);
    int r = cz8rl1_rx();
    enable();
    /* the recorder needs a moment after its last STATUS edge */
    tick_wait_usec(1000);
    return r;
}
