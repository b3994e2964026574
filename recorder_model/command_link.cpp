/*
 * Both classes are state machines driven by the caller's clock: each call carries its own time in
 * nanoseconds, and nothing here waits. FrameDecoder turns changes of the command line into a code
 * byte, judging each level by the time since the previous change. AnswerSender turns a byte into a
 * timed list of BUSY and STATUS levels once the strobe is held, and run() plays it out. The caller
 * asks deadline() and next() when to call expire() and run().
 */
#include "command_link.h"

namespace recorder_model
{

FrameDecoder::Result FrameDecoder::line(uint64_t t, bool active)
{
    switch (st_) {
    case St::idle:
        if (active) {
            st_ = St::lead;
            since_ = t;
        }
        return Result::none;
    case St::lead:
        if (!active) {
            /* a short pulse outside a frame is noise, not a frame */
            if (t - since_ >= start_min_ns) {
                st_ = St::gap;
                bits_ = 0;
                acc_ = 0;
            } else {
                st_ = St::idle;
            }
            since_ = t;
        }
        return Result::none;
    case St::gap:
        if (active) {
            // The pulse ending an overlong gap may itself open a new frame, so it is timed as a
            // lead.
            if (t - since_ > gap_max_ns) {
                st_ = St::lead;
                since_ = t;
                return Result::bad;
            }
            // The gap sets the bit, but it counts only once the pulse after it proves valid: 750
            // us gives a 1, exactly 500 us a 0.
            bit_ = t - since_ > one_gap_ns;
            st_ = St::pulse;
            since_ = t;
        }
        return Result::none;
    case St::pulse:
        if (!active) {
            uint64_t d = t - since_;
            since_ = t;
            if (d < pulse_min_ns) {
                st_ = St::idle;
                return Result::bad;
            }
            if (d > pulse_max_ns) {
                /* too long for a bit, long enough to start a new frame */
                st_ = St::gap;
                bits_ = 0;
                acc_ = 0;
                return Result::bad;
            }
            acc_ = uint8_t(acc_ << 1 | (bit_ ? 1 : 0));
            if (++bits_ == 8) {
                code_ = acc_;
                st_ = St::idle;
                return Result::frame;
            }
            st_ = St::gap;
        }
        return Result::none;
    }
    return Result::none;
}

uint64_t FrameDecoder::deadline() const
{
    // A gap of exactly gap_max_ns is still valid, so the deadline is one nanosecond later, the
    // first time expire() acts.
    return st_ == St::gap ? since_ + gap_max_ns + 1 : never_ns;
}

FrameDecoder::Result FrameDecoder::expire(uint64_t t)
{
    if (st_ == St::gap && t > since_ + gap_max_ns) {
        st_ = St::idle;
        return Result::bad;
    }
    return Result::none;
}

void FrameDecoder::reset()
{
    st_ = St::idle;
    bits_ = 0;
    acc_ = 0;
}

void AnswerSender::start(uint64_t t_ready, uint8_t byte, const AnswerShape &shape)
{
    // strobe_ is kept, so run() can tell that the strobe was already held when the answer becomes
    // ready.
    phase_ = Phase::pending;
    ready_ = t_ready;
    byte_ = byte;
    shape_ = shape;
    busy_ = false;
    status_ = true;
    nsteps_ = step_ = 0;
}

void AnswerSender::begin(uint64_t ts)
{
    phase_ = Phase::sending;
    nsteps_ = step_ = 0;
    if (shape_.busy_stuck) {
        phase_ = Phase::done;
        return;
    }
    uint64_t t = ts + strobe_to_busy_ns;
    // At most 19 steps are stored: BUSY's drop, two for the header and two for each bit.
    steps_[nsteps_++] = {t, false, true};
    if (shape_.no_header)
        return;
    t += busy_to_header_ns;
    steps_[nsteps_++] = {t, false, false};
    t += shape_.header_ns;
    steps_[nsteps_++] = {t, false, true};
    for (int i = 7; i >= 0; i--) {
        bool one = (byte_ >> i) & 1;
        uint64_t high = one ? one_high_ns : zero_high_ns;
        // The first bit lasts 2500 us whatever its value: 2250 us HIGH, then the usual 250 us LOW.
        if (shape_.slow_bit && i == 7)
            high = slow_bit_ns - bit_low_ns;
        t += high;
        steps_[nsteps_++] = {t, false, false};
        t += bit_low_ns;
        steps_[nsteps_++] = {t, false, true};
    }
}

unsigned AnswerSender::strobe(uint64_t t, bool active)
{
    strobe_ = active;
    if (active && phase_ == Phase::waiting) {
        begin(t);
        return none;
    }
    // A release before the handshake began leaves the answer standing for the next strobe.
    if (!active && (phase_ == Phase::sending || phase_ == Phase::done)) {
        phase_ = Phase::idle;
        busy_ = false;
        status_ = true;
        return finished;
    }
    return none;
}

uint64_t AnswerSender::next() const
{
    if (phase_ == Phase::pending)
        return ready_;
    if (phase_ == Phase::sending && step_ < nsteps_)
        return steps_[step_].t;
    return never_ns;
}

unsigned AnswerSender::run(uint64_t t)
{
    unsigned ev = none;
    if (phase_ == Phase::pending && t >= ready_) {
        busy_ = true;
        phase_ = Phase::waiting;
        // Counting from ready_, not t, keeps the schedule exact when run() is called late; the
        // loop below catches up.
        if (strobe_)
            begin(ready_);
    }
    while (phase_ == Phase::sending && step_ < nsteps_ && steps_[step_].t <= t) {
        if (step_ == 0)
            ev |= busy_dropped;
        busy_ = steps_[step_].busy;
        status_ = steps_[step_].status;
        step_++;
    }
    if (phase_ == Phase::sending && step_ == nsteps_)
        phase_ = Phase::done; /* STATUS rests HIGH until the strobe is released */
    return ev;
}

} // namespace recorder_model
