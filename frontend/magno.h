/*
 * magno: the command front end. Settings, the start-up, the recorder
 * command reporting and the console dialogue of capture and playback.
 */
#ifndef MAGNO_FRONTEND_MAGNO_H
#define MAGNO_FRONTEND_MAGNO_H

#include <cstdint>

#define MAGNO_FILENAME_SIZE 128

/* Settings: written only by magno_main before any command runs. */
extern char filename[MAGNO_FILENAME_SIZE]; /* empty: none given */
extern int32_t samplerate;                 /* Hz */
extern int32_t maxtime;                    /* minutes */
extern int32_t idlebreak;                  /* seconds of silence that stop a capture */
extern int32_t idletime;                   /* seconds of idle kept (R) or recorded (W) */
extern double jitterl;                     /* edge adjustment, percent */
extern double jitterh;
extern int cz8rl1_controll; /* 1: the cable's control lines are in use */

/* Recorder command codes as they go out on the wire. */
enum {
    CMT_EJECT = 0,
    CMT_STOP = 1,
    CMT_PLAY = 2,
    CMT_FF = 3,
    CMT_REW = 4,
    CMT_AFF = 5,
    CMT_AREW = 6,
    CMT_REC = 10,
    CMT_SENSE = 128,  /* answers the sensor byte */
    CMT_STATUS = 129, /* answers the transport state */
};

/* Names of the recorder's commands and states, indexed by code. */
extern const char *const cz8rl1_cmd_str[12];

/* Send one recorder command and report the answer. 1: carried out (or
 * no control lines), 0: refused, reason already printed. */
int cmt_controll(int code);

/* Ask for a key, start the tape with PLAY or REC and wait the 200 ms
 * lead-in: 1 when the tape runs, 0 when the recorder refused (reported). */
int cmt_start_tape(int code);

/* The R and W commands: 0 when they ran to their end, -1 on a failure. */
int cmt_read_tape(void);
int cmt_write_tape(void);

/* Exit status of a command that ran and failed (0: it ran to its end,
 * 1: usage text, no counter, or the recorder did not answer). */
#define MAGNO_EXIT_FAILED 3

/* The tool's entry: the exit status. */
int magno_main(int argc, char **argv);

#endif
