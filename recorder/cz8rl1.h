/*
 * cz8rl1: the link to the CZ8RL1 recorder over the printer-port cable.
 *
 * Three lines go out (command, strobe, write data) and three come back
 * (BUSY, STATUS, read data). Commands travel as pulse-width-coded frames
 * on the command line and are answered on STATUS after a BUSY/strobe
 * handshake; the tape signal is sampled from read data (capture) or
 * driven onto write data (playback), one bit per sample period.
 */
#ifndef MAGNO_RECORDER_CZ8RL1_H
#define MAGNO_RECORDER_CZ8RL1_H

#include <cstdint>

/* Results of cz8rl1_write besides the answer byte 0..255. */
#define CZ8RL1_ERR_NOBUSY     (-2) /* BUSY never went HIGH */
#define CZ8RL1_ERR_APSS       (-3) /* a search ran and did not yield */
#define CZ8RL1_ERR_NOHEADER   (-4) /* STATUS header never came */
#define CZ8RL1_ERR_HEADERLEN  (-5) /* header too short or too long */
#define CZ8RL1_ERR_BITLEN     (-6) /* an answer bit took too long */
#define CZ8RL1_BUSY_AFTER_STB 260  /* still busy (a search is running) */

/* End codes of the transfer loops. */
#define CZ8RL1_END_SENT    256   /* playback: every bit went out */
#define CZ8RL1_END_SILENCE 257   /* capture: the silence limit ran out */
#define CZ8RL1_END_FULL    258   /* capture: the buffer is full */
#define CZ8RL1_END_BUSY    259   /* the recorder stopped (BUSY HIGH) */
#define CZ8RL1_END_BREAK   261   /* the user asked to stop (plat_break_request) */
#define CZ8RL1_LATE_SAMPLE (-10) /* capture fell a period behind after a sample */
#define CZ8RL1_LATE_EDGE   (-11) /* ... after an edge */
#define CZ8RL1_ERR_ARGS    (-12) /* loop arguments out of range: nothing done */
#define CZ8RL1_EMU_FRAME   262   /* emulation: the X1 sent a frame (answered) */

/* How far the running transfer loop is, for a progress display read by
 * another thread: bytes of samples done in the low 32 bits, level changes
 * seen (capture) in the high 32 bits. The loop stores it once per byte
 * and zeroes it before it starts. */
extern volatile uint64_t cz8rl1_progress;

/* With -g a capture keeps sampling over a late pass instead of ending:
 * the stretch of samples the loop could not take on time is a gap.
 * Bridged: a hold-up of at most three quarters of a sample period with
 * the recorder still playing; a level change across it is placed in its
 * middle, and the image is then as right as a capture on time. Lost:
 * anything longer; the stretch then runs on to the first level change
 * behind the hold-up, since the run under way has no known start. (The
 * rule and its reasons are the sampling loop's, cz8rl1_capture.cpp.) */
#define CZ8RL1_GAP_BRIDGED 0
#define CZ8RL1_GAP_LOST    1

/* The loop's own record of a hold-up, in the recorder module's plain
 * fixed-width form, in a table the caller allocated and touched before
 * the capture; with the hold-up's length in ticks, which only the
 * capture's own summary shows. It becomes a gap map's row (Gap,
 * signal/gapmap.h) in one place, where the image is cut to its length
 * (cmt_capture_gaps, frontend/magno_capture.cpp): the map file, the merge
 * and the comparison all read that one form. */
struct cz8rl1_gap {
    uint32_t start;      /* first sample not taken on time */
    uint32_t length;     /* samples */
    uint64_t ticks : 63; /* the hold-up, from the last pass on time (the longest, when joined) */
    uint64_t lost : 1;   /* CZ8RL1_GAP_BRIDGED or CZ8RL1_GAP_LOST */
};
/* 16 bytes a row: a loaded machine at 44100 Hz fills one at every timer
 * tick, and an hour's table is then as large as the capture buffer */
static_assert(sizeof(cz8rl1_gap) == 16, "a gap row is 16 bytes");

/* What a capture takes beside CZ8RL1_read_data's arguments: the
 * caller's table of gaps for the next capture. Gap mode is on while
 * gap_room is not 0; a hold-up that finds the table full ends the capture
 * as it would without -g. */
struct cz8rl1_capture_in {
    cz8rl1_gap *gap_table;
    uint32_t gap_room;
};
extern cz8rl1_capture_in cz8rl1_capture_setup;

/* What a capture reports beside CZ8RL1_read_data's results. */
struct cz8rl1_capture_out {
    /* How late the pass was that ended a capture with CZ8RL1_LATE_SAMPLE
     * or CZ8RL1_LATE_EDGE: counter ticks from the reference of the
     * deadline chain (the sample deadline just served, or the grid point
     * set by the edge) to the moment the pass found the next deadline
     * already gone, so at least one sample period. Set only when a
     * capture ends that way. */
    uint64_t late_ticks;
    /* gap_count entries of the table filled, ascending and not
     * overlapping (a hold-up inside the damage of a lost one is part of
     * it); gap_bridged and gap_lost count the hold-ups as they happened,
     * gap_max_ticks is the longest, in counter ticks */
    uint32_t gap_count;
    uint32_t gap_bridged;
    uint32_t gap_lost;
    uint64_t gap_max_ticks;
};
extern cz8rl1_capture_out cz8rl1_capture_report;

/* What the last playback did: the bits that went out, and how many of
 * them went out more than a quarter period after their deadline, the
 * worst by how many counter ticks. */
extern uint64_t cz8rl1_bits_sent;
extern uint32_t cz8rl1_late_bits;
extern uint64_t cz8rl1_late_max_ticks;

/* Prepare the port patterns from the wiring and rest the lines for
 * 100 ms. Always 1. */
int CZ8RL1_init(uint16_t wp, uint8_t wd, uint8_t ww, uint8_t wc, uint8_t ws, uint16_t rp, uint8_t rd,
                uint8_t rb, uint8_t rs, uint8_t rr);

/* One command exchange: the answer byte, or a code above. */
int cz8rl1_write(uint8_t code);

/* The sampling loop: fills buf with the sample bit stream. Ends with
 * CZ8RL1_END_BREAK, as it would on BUSY, when plat_break_request is set
 * while it runs. */
int CZ8RL1_read_data(uint8_t *buf, uint32_t *size, int32_t *edges, int ctrl, int rate, double *jitter_lo,
                     double *jitter_hi, int idle_sec);

/* The playback loop: drives write data with *size bytes of samples, one
 * every ticks_per_sec / rate ticks. CZ8RL1_END_BREAK when
 * plat_break_request stopped it. */
int cz8rl1_write_data(const uint8_t *buf, const uint32_t *size, unsigned rate, int ctrl);

/* The emulation: the PC is the recorder, an X1 on the cable. First the
 * ports: the output port wp at the rest byte (BUSY LOW, STATUS HIGH, read
 * data LOW) for 100 ms. */
void cz8rl1_emulate_ports(uint16_t wp, uint16_t rp, uint8_t rest);
/* Then the recorder model `deck` (the cable's wiring already in its own
 * terms) on those ports; in_mask holds the input bits of the X1's
 * command, strobe and write data. */
namespace recorder_model
{
class Recorder;
}
void cz8rl1_emulate_init(recorder_model::Recorder *deck, uint16_t wp, uint16_t rp, uint8_t in_mask);

/* Run the model on the port until something is to be told:
 * CZ8RL1_EMU_FRAME once the answer to a frame of the X1 is out (the
 * transport state may have changed), CZ8RL1_END_BREAK when
 * plat_break_request is set. *at_ns: the model's time of the last pass.
 * Interrupts are masked while it runs; call it again to go on. */
int cz8rl1_emulate(uint64_t *at_ns);
/* Where the tape stood at the pass that found the last change of the
 * transport state (tape time, ns). */
extern uint64_t cz8rl1_emu_change_pos;
/* The model's time now (ns since the lines were first looked at). */
uint64_t cz8rl1_emulate_now_ns(void);
/* The model run up to now, its lines on the port. */
void cz8rl1_emulate_end(void);

/* A hold-up of the emulation longer than cz8rl1_emu_holdup_ticks that
 * moved what the X1 hears or what is recorded: while the tape played, a
 * change of read data went out that much after it was due; while it
 * recorded, a change of write data came in a pass that much after the one
 * before. The first CZ8RL1_EMU_HOLDUPS_KEPT are kept (where on the tape,
 * how long, PLAY 2 or REC 10); cz8rl1_emu_holdups counts all.
 * cz8rl1_emu_worst_ticks is the longest gap between two passes in any
 * state, cz8rl1_emu_passes the passes run. */
#define CZ8RL1_EMU_HOLDUPS_KEPT 32
struct cz8rl1_emu_holdup {
    uint64_t tape_ns;
    uint64_t length_ns;
    uint8_t state;
};
extern uint64_t cz8rl1_emu_holdup_ticks;
extern uint32_t cz8rl1_emu_holdups;
extern cz8rl1_emu_holdup cz8rl1_emu_holdup_table[CZ8RL1_EMU_HOLDUPS_KEPT];
extern uint64_t cz8rl1_emu_worst_ticks;
extern uint64_t cz8rl1_emu_passes;

#endif
