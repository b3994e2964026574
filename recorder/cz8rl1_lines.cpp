/*
 * Port lines: from the ten wiring values to six output bytes, the input
 * polarity and three masks.
 */
#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "realtime.h"

volatile uint64_t cz8rl1_progress = 0;

uint16_t cz8rl1_wport;
uint8_t cz8rl1_wp_idle;
uint8_t cz8rl1_wp_cmdon;
uint8_t cz8rl1_wp_stbon;
uint8_t cz8rl1_wp_wrdh;
uint8_t cz8rl1_wp_wrdl;
uint8_t cz8rl1_wp_break;
uint16_t cz8rl1_rport;
uint8_t cz8rl1_rp_base;
uint8_t cz8rl1_rm_busy;
uint8_t cz8rl1_rm_status;
uint8_t cz8rl1_rm_rdata;

int CZ8RL1_init(uint16_t wp, uint8_t wd, uint8_t ww, uint8_t wc, uint8_t ws, uint16_t rp, uint8_t rd,
                uint8_t rb, uint8_t rs, uint8_t rr)
{
    cz8rl1_wport = wp;
    cz8rl1_rport = rp;
    cz8rl1_rp_base = rd;
    cz8rl1_rm_busy = rb;
    cz8rl1_rm_status = rs;
    cz8rl1_rm_rdata = rr;

    /* wd has the command line active; every pattern is the idle byte
     * with the bits of its lines flipped. */
    cz8rl1_wp_idle = wd ^ wc;
    cz8rl1_wp_cmdon = wd;
    cz8rl1_wp_stbon = wd ^ wc ^ ws;
    cz8rl1_wp_wrdh = wd ^ wc ^ ww;
    cz8rl1_wp_wrdl = wd ^ wc;
    cz8rl1_wp_break = wd ^ ws;

    plat_io_setup(cz8rl1_wport, cz8rl1_rport, cz8rl1_wp_idle);

    /* every line at rest for a tenth of a second before the first frame */
    plat_outb(cz8rl1_wport, cz8rl1_wp_idle);
    tickbase = ticker();
    tick_wait_usec(100000);
    return 1;
}
