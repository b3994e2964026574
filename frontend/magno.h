/*
 * magno: the command front end. Settings, the start-up, the recorder
 * command reporting and the console dialogue of capture and playback.
 */
#ifndef MAGNO_FRONTEND_MAGNO_H
#define MAGNO_FRONTEND_MAGNO_H

#include <cstddef>
#include <cstdint>

#include "cz8rl1_codes.h"

#define MAGNO_FILENAME_SIZE 128

/* Settings: written only by magno_main before any command runs. */
extern char filename[MAGNO_FILENAME_SIZE]; /* empty: none given */
/* The name as the console shows it: control bytes as '?' */
extern char filename_shown[MAGNO_FILENAME_SIZE];
extern int32_t samplerate; /* Hz */
extern int32_t maxtime;    /* minutes */
extern int32_t idlebreak;  /* seconds of silence that stop a capture */
extern int32_t idletime;   /* seconds of idle kept (R) or recorded (W) */
extern double jitterl;     /* edge adjustment, percent */
extern double jitterh;
extern int cz8rl1_controll;  /* 1: the cable's control lines are in use */
extern int32_t gappasses;    /* -g: passes R may read the tape in; 0: no -g */
extern int32_t verifywrites; /* -v: writes W may make until the tape verifies; 0: no -v */
extern int emu_writable;     /* -w: E may record onto an existing image */
extern int emu_length_given; /* -t given: E's cassette is maxtime minutes long, an existing image's too */

/* -gN: the most passes a tape is read in */
#define magno_max_passes 99
/* -vN: the most writes W makes */
#define magno_max_writes 99
/* -j: the largest threshold it takes as the recommended jitter prints it
 * (under a whole period: 100 % is refused) */
#define magno_jitter_most 99.99

/* Names of the recorder's commands and states, indexed by code. */
extern const char *const cz8rl1_cmd_str[12];

/* Send one recorder command and report the answer. 1: carried out (or
 * no control lines), 0: refused, reason already printed. */
int cmt_controll(int code);

/* Ask for a key, start the tape with PLAY or REC and wait the 200 ms
 * lead-in: 1 when the tape runs, 0 when the recorder refused (reported). */
int cmt_start_tape(int code);
/* The same without the key: the tool itself reads the tape again. */
int cmt_run_tape(int code);

/* REW, then the recorder's state asked until it stands (STOP) at the
 * start of the tape: 1, or 0 after the reason was printed. */
int cmt_rewind_tape(void);

/* The R and W commands: 0 when they ran to their end, -1 on a failure;
 * R with -g: MAGNO_EXIT_LOST when the image it wrote has lost stretches. */
int cmt_read_tape(void);
int cmt_write_tape(void);

struct X1TAP;
/* The image `filename` opened to be played (W, V): a regular file in
 * either format with a rate to play it at. nullptr after the refusal was
 * printed. */
X1TAP *cmt_open_image(void);

/* The capture settings, one line each, as R and V show them (the buffer
 * size in bytes). */
void cmt_show_capture_settings(int32_t bufsize);

/* The capture's buffer of bufsize bytes, zeroed (freed with std::free):
 * nullptr after the failure was printed. */
uint8_t *cmt_capture_buffer(int32_t bufsize);
/* The same, with -g its gap table made for a capture of `samples` (at
 * most the buffer's): V and W -v read a tape that holds the image, not a
 * tape of the buffer's length. A capture held up more often than the
 * table has room for ends as too slow, as without -g. */
uint8_t *cmt_capture_buffer_for(int32_t bufsize, uint64_t samples);

/* Start the tape, capture it and stop it as R does: the banner, the
 * prompt (by_hand before it when the user starts the tape himself), PLAY,
 * the sampling loop, its ending in words, STOP and the statistics.
 * `length` holds the buffer's size and is left with the bytes kept (a
 * silence at the end cut to idletime seconds), `captured` with the bytes
 * sampled. 1 when the tape was captured, 2 when the loop fell behind its
 * deadlines and stopped early (reported; what was sampled is kept), 0
 * when the recorder refused PLAY (reported). */
int cmt_capture(uint8_t *buf, uint32_t *length, uint32_t *captured, const char *by_hand);
/* The same for a tape the tool itself runs again (after its own write or
 * pass): the key is asked for only when the user starts the tape. */
int cmt_capture_again(uint8_t *buf, uint32_t *length, uint32_t *captured, const char *by_hand);

struct Gap;
/* The last capture's level changes, and how the sampling loop ended it
 * (its CZ8RL1_END_* or late code). */
extern int32_t cmt_capture_edges;
extern int cmt_capture_end;

/* The gaps of the last capture with -g, within its first `length` bytes,
 * in samples: a table of *n gaps to be freed with std::free, or nullptr
 * after the failure was printed. */
Gap *cmt_capture_gaps(uint32_t length, size_t *n);

/* How a verify of the written tape ended. */
enum {
    CMT_VERIFY_MATCH = 0,     /* the tape holds the image */
    CMT_VERIFY_LOST = 1,      /* with -g: it does, but for stretches the capture lost */
    CMT_VERIFY_DIFFERENT = 2, /* it does not: cmt_verify_first says where first */
    CMT_VERIFY_FAILED = 3,    /* no comparison was made (the reason printed) */
    CMT_VERIFY_BROKEN = 4,    /* the user stopped the rewind or the capture */
    CMT_VERIFY_UNDECIDED = 5, /* no difference found, but the rate cannot tell the image's
                                 shortest run within the tolerance (said on a line) */
};

/* V's sampling rate (and W -v's) when -s does not choose one: fine enough
 * that a run of 250 us is told within the tolerance, whatever the image's
 * own rate. */
#define magno_verify_rate 44100

/* How many samples at the capture's rate a tape holding the image of
 * `image_samples` at `image_rate` takes to read to its end: played at
 * the slowest speed the comparison allows and more, with up to idlebreak
 * seconds of silence before it (more and the capture stops) and as much
 * behind it. */
uint64_t cmt_verify_samples(uint64_t image_samples, uint32_t image_rate);

/* V from the rewind on, into the capture buffer buf of bufsize bytes:
 * rewind (by hand: the prompt), capture as R does, stop the tape, compare
 * with the image `filename` and say so in V's lines. by_tool: the tool
 * reads back what it has just written (W -v): it starts the tape without
 * a key, and a stop asked for while the tape rewinds or plays ends it
 * there (the recorder stopped, "中断されました") instead of comparing what
 * was read. */
int cmt_verify_written(uint8_t *buf, int32_t bufsize, int by_tool);
/* After CMT_VERIFY_DIFFERENT: what differed first and where in the image,
 * as the result line says it; after CMT_VERIFY_LOST: the stretches left
 * out of the comparison ("欠落 2か所"). */
extern char cmt_verify_first[96];

/* The V command: rewind, capture as R does and compare the capture with
 * the image `filename` as a tape plays it. 0 when they agree, -1 when
 * they do not or the command failed; with -g MAGNO_EXIT_LOST when they
 * agree but for stretches the capture lost. */
int cmt_verify_tape(void);

/* The E command: the PC is the recorder for an X1, on the cable wired as
 * the ten fields of -p say (read from the PC's side: what it drives,
 * what it reads). 0 when the session ended with nothing amiss, -1 when a
 * file could not be read or written or the loop was held up while the
 * tape played or recorded (reported), -2 when -t cannot be the existing
 * image's cassette (reported: a usage fault). */
int cmt_emulate(const uint32_t *wiring);

/* Exit status of a command that ran and failed (0: it ran to its end,
 * 1: usage text, no counter, or the recorder did not answer). */
#define MAGNO_EXIT_FAILED 3
/* With -g: the image (and its gap map) written, or the comparison made,
 * with stretches of the tape lost to hold-ups of the loop. */
#define MAGNO_EXIT_LOST 4

/* The tool's entry: the exit status. */
int magno_main(int argc, char **argv);

#endif
