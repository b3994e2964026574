/*
 * The prepared port patterns, shared by the parts of the recorder link.
 * Written once by CZ8RL1_init; every timed step writes one of these bytes
 * or tests one input byte with one XOR and one AND.
 */
#ifndef MAGNO_RECORDER_CZ8RL1_LINES_H
#define MAGNO_RECORDER_CZ8RL1_LINES_H

#include <cstdint>

extern uint16_t cz8rl1_wport;
extern uint8_t cz8rl1_wp_idle;  /* every line at rest */
extern uint8_t cz8rl1_wp_cmdon; /* command line active */
extern uint8_t cz8rl1_wp_stbon; /* strobe active */
extern uint8_t cz8rl1_wp_wrdh;  /* write data HIGH */
extern uint8_t cz8rl1_wp_wrdl;  /* write data LOW (the idle byte) */
extern uint8_t cz8rl1_wp_break; /* command and strobe together */
extern uint16_t cz8rl1_rport;
extern uint8_t cz8rl1_rp_base; /* input polarity, XORed onto every read */
extern uint8_t cz8rl1_rm_busy;
extern uint8_t cz8rl1_rm_status;
extern uint8_t cz8rl1_rm_rdata;

/* Exchange steps, visible for tests. */
int cz8rl1_is_apss(void);
int cz8rl1_apss_break(void);
void cz8rl1_tx(uint8_t code);
int cz8rl1_rx(void);

#endif
