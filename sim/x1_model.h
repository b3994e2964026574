/*
 * The X1 on the far end of the emulation's cable: the computer whose
 * recorder the PC becomes. It drives the command line, the strobe and
 * write data, and watches BUSY, STATUS and read data, as the X1's own
 * cassette routines do:
 *   - a command frame: an active start pulse of 1000 us, then eight bits,
 *     most significant first, each a rest gap (750 us for a 1, 250 us for
 *     a 0) and an active pulse of 250 us;
 *   - its answer: BUSY HIGH within 2 s, the strobe raised 1 ms later,
 *     BUSY LOW within 2 ms of it, a STATUS header LOW within 2 s that
 *     comes back HIGH between 750 and 1250 us, then eight bits told by
 *     their period (HIGH edge to HIGH edge: over 750 us a 1, at most
 *     2000 us), the strobe released after the last, a 1 ms pause;
 *   - a recorder found searching (BUSY HIGH, STATUS LOW for 2 ms) is
 *     stopped first: command and strobe together until BUSY drops (1 s
 *     at most), then its answer is taken as any other;
 *   - LOAD: read data followed level change by level change;
 *   - SAVE: an image driven onto write data at its own rate.
 * What it does is a script of steps; every answer and failure goes into
 * the trace ("x1" events). Times are virtual nanoseconds.
 */
#ifndef MAGNO_SIM_X1_MODEL_H
#define MAGNO_SIM_X1_MODEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cassette.h"
#include "recorder_setup.h"
#include "trace.h"

namespace sim
{

struct X1Step {
    enum Kind { command, load, save, wait, until_rest, brk, bad_frame } kind;
    uint8_t code = 0; /* command */
    uint64_t ns = 0;  /* load (0: until the recorder stops), wait */
};

/* The steps of --x1: comma-separated, "cHH" a command (hex code), "l" a
 * LOAD until the recorder stops by itself, "lS" one of S seconds, "s" the
 * SAVE of the --x1-save image, "wS" a wait of S seconds, "u" a wait until
 * a search is over (BUSY and STATUS not held), "b" a break of a search,
 * "x" a frame with a pulse out of range. False for a bad script. */
bool parse_x1_steps(const std::string &text, std::vector<X1Step> &out);

class X1
{
  public:
    static constexpr uint64_t never = UINT64_MAX;

    /* cable: the emulation's wiring in the port option's terms (wd the
     * PC's output byte with BUSY, STATUS and read data LOW; ww, wc, ws
     * their bits; rd the polarity of the PC's input port; rb, rs, rr the
     * bits of command, strobe and write data). save: the image the SAVE
     * steps play (empty: none). */
    X1(const recorder_model::Cable &cable, std::vector<X1Step> steps, recorder_model::Trace *trace);
    /* The SAVE image; false with err when it cannot be read. */
    bool load_save_image(const std::string &path, std::string &err);

    /* The PC wrote `byte` to its output port at t. */
    void write(uint64_t t, uint8_t byte);
    void advance(uint64_t t);
    uint64_t next_event() const { return deadline_; }
    /* The byte the PC reads on its input port. */
    uint8_t input() const;
    /* The script is over and the user pressed a key on the PC (once). */
    bool key_pressed() const { return key_; }

    /* What the LOAD steps heard, one after the other, as a cassette. */
    const recorder_model::Cassette &loaded() const { return heard_; }
    /* Store it as an X1EMU image at rate. */
    bool save_loaded(const std::string &path, uint32_t rate, bool force, std::string &err);

  private:
    enum class Ph {
        step,       /* the next step begins at deadline_ */
        apss_check, /* BUSY HIGH and STATUS LOW seen: a search if it lasts */
        brk,        /* command and strobe held until BUSY drops */
        tx,         /* the frame's edges, one by one */
        busy_high,  /* waiting for BUSY HIGH */
        strobe,     /* 1 ms after it: the strobe */
        busy_low,   /* waiting for BUSY LOW */
        hdr_low,    /* waiting for the header */
        hdr_high,   /* waiting for its end */
        bit_high,   /* a bit's HIGH */
        bit_low,    /* a bit's LOW */
        pause,      /* after an exchange */
        load,       /* following read data */
        save,       /* driving write data */
        wait,       /* a wait step */
        until_rest, /* until no search holds the lines */
        done,       /* the script is over; the key follows */
        idle,
    };

    void run(uint64_t t);  /* the phase's deadline came */
    void seen(uint64_t t); /* a line from the PC changed (or the phase began) */
    void begin_step(uint64_t t);
    void begin_frame(uint64_t t);
    void begin_answer(uint64_t t);
    void answer_done(uint64_t t, int result);
    void end_load(uint64_t t);
    void note(uint64_t t, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    recorder_model::Cable cable_;
    std::vector<X1Step> steps_;
    size_t next_ = 0;
    recorder_model::Trace *trace_;
    /* the user types LOAD or SAVE on the X1 a second after starting the
     * PC's side */
    Ph ph_ = Ph::step;
    uint64_t deadline_ = 1000000000;

    /* the X1's lines */
    bool cmd_ = false, stb_ = false, wdata_ = false;
    /* the PC's lines as the X1 sees them (at rest: STATUS HIGH) */
    bool busy_ = false, status_ = true, rdata_ = false;

    /* the exchange */
    uint8_t code_ = 0;
    bool for_break_ = false; /* the answer being taken is the one to a break */
    std::vector<std::pair<uint64_t, bool>> tx_;
    size_t txi_ = 0;
    uint64_t ref_ = 0;
    int bits_ = 0;
    uint8_t acc_ = 0;

    /* LOAD */
    recorder_model::Cassette heard_;
    std::vector<uint64_t> heard_edges_;
    bool heard_any_ = false;
    uint64_t load_t0_ = 0, load_base_ = 0;
    bool load_until_stop_ = false;

    /* SAVE */
    recorder_model::Cassette save_;
    uint64_t save_len_ = 0;
    bool have_save_ = false;
    uint64_t save_t0_ = 0;
    size_t save_i_ = 0;

    bool key_ = false;
};

} // namespace sim

#endif
