/*
 * What a recorder is built with: the cassette, the cable it hangs on, the
 * way it plays, and the faults it is to show. The simulator fills it from
 * its command line; the emulation from the tool's.
 */
#ifndef MAGNO_RECORDER_MODEL_SETUP_H
#define MAGNO_RECORDER_MODEL_SETUP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cz8rl1_wiring.h"

namespace recorder_model
{

/* How the cable is wired, in the tool's -p terms. */
struct Cable {
    uint16_t wp = cz8rl1_wiring_default[CZ8RL1_WIRING_WP]; /* output port */
    uint8_t wd = cz8rl1_wiring_default[CZ8RL1_WIRING_WD];  /* output byte with the command line active */
    uint8_t ww = cz8rl1_wiring_default[CZ8RL1_WIRING_WW];  /* write-data bit */
    uint8_t wc = cz8rl1_wiring_default[CZ8RL1_WIRING_WC];  /* command bit */
    uint8_t ws = cz8rl1_wiring_default[CZ8RL1_WIRING_WS];  /* strobe bit */
    uint16_t rp = cz8rl1_wiring_default[CZ8RL1_WIRING_RP]; /* input port */
    uint8_t rd = cz8rl1_wiring_default[CZ8RL1_WIRING_RD];  /* input polarity */
    uint8_t rb = cz8rl1_wiring_default[CZ8RL1_WIRING_RB];  /* BUSY bit */
    uint8_t rs = cz8rl1_wiring_default[CZ8RL1_WIRING_RS];  /* STATUS bit */
    uint8_t rr = cz8rl1_wiring_default[CZ8RL1_WIRING_RR];  /* read-data bit */
};

/* A stretch of tape that plays as silence (a dropout of the coating). */
struct Dropout {
    uint64_t at_ns;  /* tape time where it begins */
    uint64_t len_ns; /* and how long it lasts */
};

enum class FaultKind {
    mute,         /* no BUSY after a frame */
    stuck_search, /* a search that never yields to a break */
    search,       /* a search that yields */
    no_header,    /* no STATUS header */
    short_header, /* 500 us header */
    long_header,  /* 1500 us header */
    slow_bit,     /* one answer bit of 2500 us */
    busy_stuck,   /* BUSY stays HIGH after the strobe */
    answer,       /* answer a fixed byte */
};

struct Fault {
    FaultKind kind;
    uint8_t answer = 0; /* for FaultKind::answer */
    int nth = 0;        /* 0: every exchange; N: only the N-th frame */
};

enum class TapeSource { demo, file, blank, none };

struct RecorderSetup {
    /* cassette */
    TapeSource source = TapeSource::demo;
    std::string tape_file;   /* --tape */
    double blank_sec = 0;    /* --blank */
    bool protect = false;    /* --protect */
    double length_sec = -1;  /* --length; <0: recording + 60 s */
    double position_sec = 0; /* --position */
    std::string save_tape;   /* --save-tape */
    bool force_save = false; /* --force-save: --save-tape and --trace may replace a file */
    /* Where standard output is for an output named "-" (--save-tape -,
     * --trace -): the console then writes to standard error instead, so
     * that nothing of it runs into the file; set by the program. */
    int stdout_fd = 1;
    uint32_t save_rate = 48000;
    Cable cable;
    /* recorder behaviour */
    std::vector<Fault> faults;
    double stop_after_sec = -1; /* --stop-after; <0: never */
    double jitter_us = 0;
    double wow_pct = 0;
    double speed_pct = 0;          /* --speed: playback this much fast (or slow, below 0) */
    std::vector<Dropout> dropouts; /* --dropout, sorted by at_ns */
    uint64_t seed = 1;
    /* a cable without control lines (the tool's -n) */
    bool no_control = false;
    /* room on a writable cassette for this many recorded level changes a
     * second over the whole tape (two hours of it at most), taken when the
     * recorder is built (0:
     * the list grows as it must): a list that grows while the tape
     * records is copied at each doubling, which a real-time loop cannot
     * afford. Changes beyond it are counted, not kept. */
    uint32_t record_room_per_sec = 0;
};

} // namespace recorder_model

#endif
