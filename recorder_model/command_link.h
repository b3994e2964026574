/*
 * The recorder's side of the command link: it decodes the pulse-width
 * frames the PC sends on the command line, and sends its answer byte on
 * BUSY and STATUS while the PC holds the strobe.
 */
#ifndef MAGNO_RECORDER_MODEL_COMMAND_LINK_H
#define MAGNO_RECORDER_MODEL_COMMAND_LINK_H

#include <cstdint>

namespace recorder_model
{

constexpr uint64_t never_ns = UINT64_MAX;

/* Command frame, as the recorder takes it: an active pulse of at least
 * 600 us starts it; then eight bits, most significant first, each a rest
 * gap and an active pulse of 100 to 600 us; a gap over 500 us is a 1.
 * A pulse out of bounds or a gap over 3000 us drops the frame. */
class FrameDecoder
{
  public:
    static constexpr uint64_t start_min_ns = 600000;
    static constexpr uint64_t pulse_min_ns = 100000;
    static constexpr uint64_t pulse_max_ns = 600000;
    static constexpr uint64_t one_gap_ns = 500000; /* longer gaps are a 1 */
    static constexpr uint64_t gap_max_ns = 3000000;

    enum class Result { none, frame, bad };

    /* The command line became active (or went to rest) at t. */
    Result line(uint64_t t, bool active);
    /* When a gap becomes too long; expire() must be called then. */
    uint64_t deadline() const;
    Result expire(uint64_t t);
    void reset();
    uint8_t code() const { return code_; }

  private:
    enum class St { idle, lead, gap, pulse };
    St st_ = St::idle;
    uint64_t since_ = 0; /* time of the last change of the line */
    int bits_ = 0;
    bool bit_ = false;
    uint8_t acc_ = 0, code_ = 0;
};

/* How the answer goes out; the faults bend it. */
struct AnswerShape {
    bool busy_stuck = false;      /* BUSY stays HIGH after the strobe, nothing is sent */
    bool no_header = false;       /* BUSY drops, STATUS never goes LOW */
    uint64_t header_ns = 1000000; /* the header's LOW */
    bool slow_bit = false;        /* the first bit lasts 2500 us */
};

/* The answer handshake: BUSY HIGH once the answer is ready; 100 us after
 * the strobe (or after the answer is ready, if the strobe came first) BUSY
 * LOW; 500 us later the STATUS header, then the bits, each HIGH 750 us for
 * a 1 or 250 us for a 0 and LOW 250 us. STATUS rests HIGH until the strobe
 * is released; a strobe released earlier cuts the answer off. */
class AnswerSender
{
  public:
    static constexpr uint64_t strobe_to_busy_ns = 100000;
    static constexpr uint64_t busy_to_header_ns = 500000;
    static constexpr uint64_t one_high_ns = 750000;
    static constexpr uint64_t zero_high_ns = 250000;
    static constexpr uint64_t bit_low_ns = 250000;
    static constexpr uint64_t slow_bit_ns = 2500000;

    enum Event : unsigned { none = 0, busy_dropped = 1, finished = 2 };

    /* Answer `byte`, ready at t_ready. Replaces an answer still going. */
    void start(uint64_t t_ready, uint8_t byte, const AnswerShape &shape);
    /* The strobe changed at t; returns finished when it was released
     * after the handshake began. */
    unsigned strobe(uint64_t t, bool active);
    uint64_t next() const;
    /* Steps due at t (call when next() is reached). */
    unsigned run(uint64_t t);

    bool active() const { return phase_ != Phase::idle; }
    bool busy() const { return busy_; }
    bool status() const { return status_; }
    uint8_t byte() const { return byte_; }

  private:
    enum class Phase { idle, pending, waiting, sending, done };
    void begin(uint64_t t_strobe);

    struct Step {
        uint64_t t;
        bool busy, status;
    };
    Phase phase_ = Phase::idle;
    bool strobe_ = false;
    bool busy_ = false, status_ = true;
    uint8_t byte_ = 0;
    AnswerShape shape_;
    uint64_t ready_ = 0;
    Step steps_[20];
    int nsteps_ = 0, step_ = 0;
};

} // namespace recorder_model

#endif
