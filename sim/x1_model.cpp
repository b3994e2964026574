/*
 * Plays a script of steps against the PC's port as a state machine in virtual time: ph_ is the
 * current phase and deadline_ the moment it runs out. advance() hands the deadlines that have come
 * to run(); write() does that first, then takes the new line levels and lets seen() test whether
 * they move the phase on. begin_step() picks the next step when one ends, and input() turns the
 * lines driven here into the byte the PC reads. The times passed in must not go back.
 */
#include "x1_model.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim
{

using recorder_model::Cable;
using recorder_model::cassette_load;
using recorder_model::cassette_save;
using recorder_model::EdgeList;
using recorder_model::Trace;

namespace
{

constexpr uint64_t us = 1000;
constexpr uint64_t ms = 1000 * us;
constexpr uint64_t sec = 1000 * ms;

/* how long the X1 follows read data when told to wait for the recorder
 * to stop by itself, at most */
constexpr uint64_t load_most_ns = 3600 * sec;

// The whole word must be a number: 1.5 gives 1500000000 ns. Written as !(v >= 0), the test turns
// away NaN as well as negatives, and the upper limit keeps out infinity and values too large for
// llround.
bool seconds(const std::string &s, uint64_t &ns)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !(v >= 0) || v > 36000)
        return false;
    ns = static_cast<uint64_t>(std::llround(v * 1e9));
    return true;
}

} // namespace

bool parse_x1_steps(const std::string &text, std::vector<X1Step> &out)
{
    out.clear();
    size_t i = 0;
    // Runs up to and including text.size(), so that empty text or a trailing comma yields an empty
    // word and fails the script.
    while (i <= text.size()) {
        size_t comma = text.find(',', i);
        std::string w = text.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
        if (w.empty())
            return false;
        X1Step s{X1Step::wait};
        std::string v = w.substr(1);
        switch (w[0]) {
        case 'c': {
            char *end = nullptr;
            unsigned long c = std::strtoul(v.c_str(), &end, 16);
            if (v.empty() || *end || c > 0xFF)
                return false;
            s.kind = X1Step::command;
            s.code = static_cast<uint8_t>(c);
            break;
        }
        // l0 means the same as a bare l: begin_step() reads ns == 0 as a LOAD until the recorder
        // stops.
        case 'l':
            s.kind = X1Step::load;
            if (!v.empty() && !seconds(v, s.ns))
                return false;
            break;
        case 'w':
            s.kind = X1Step::wait;
            if (!seconds(v, s.ns))
                return false;
            break;
        case 's':
        case 'u':
        case 'b':
        case 'x':
            if (!v.empty())
                return false;
            s.kind = w[0] == 's'   ? X1Step::save
                     : w[0] == 'u' ? X1Step::until_rest
                     : w[0] == 'b' ? X1Step::brk
                                   : X1Step::bad_frame;
            break;
        default:
            return false;
        }
        out.push_back(s);
        if (comma == std::string::npos)
            break;
        i = comma + 1;
    }
    return !out.empty();
}

X1::X1(const Cable &cable, std::vector<X1Step> steps, Trace *trace)
    : cable_(cable), steps_(std::move(steps)), trace_(trace)
{
}

bool X1::load_save_image(const std::string &path, std::string &err)
{
    uint64_t len = 0;
    if (!cassette_load(path, save_, len, err))
        return false;
    save_len_ = len;
    have_save_ = true;
    return true;
}

void X1::note(uint64_t t, const char *fmt, ...)
{
    if (!trace_)
        return;
    va_list ap;
    va_start(ap, fmt);
    trace_->veventf(t, "x1", fmt, ap);
    va_end(ap);
}

uint8_t X1::input() const
{
    const Cable &c = cable_;
    return static_cast<uint8_t>(((cmd_ ? c.rb : 0) | (stb_ ? c.rs : 0) | (wdata_ ? c.rr : 0)) ^ c.rd);
}

void X1::advance(uint64_t t)
{
    // run() gets the deadline itself, not t, so the phases keep their exact times however late the
    // call comes, and several may pass in one call.
    while (deadline_ <= t)
        run(deadline_);
}

void X1::write(uint64_t t, uint8_t byte)
{
    // Deadlines up to and including t run on the old levels first, so a change exactly at a
    // deadline comes too late.
    advance(t);
    const Cable &c = cable_;
    uint8_t d = static_cast<uint8_t>(byte ^ c.wd);
    bool rdata = d & c.ww;
    // Changes are timed on one line through all LOAD steps: with 3 s heard before, a change 2 ms
    // into this one is stored at 3.002 s.
    if (ph_ == Ph::load && rdata != rdata_)
        heard_edges_.push_back(load_base_ + (t - load_t0_));
    busy_ = d & c.wc;
    status_ = d & c.ws;
    rdata_ = rdata;
    seen(t);
}

void X1::begin_step(uint64_t t)
{
    if (next_ >= steps_.size()) {
        /* the user at the PC ends the session a little later */
        ph_ = Ph::done;
        deadline_ = t + 100 * ms;
        return;
    }
    // next_ moves on at once, so steps_[next_ - 1] is the step in hand; answer_done() relies on
    // that.
    const X1Step s = steps_[next_++];
    switch (s.kind) {
    case X1Step::command:
        code_ = s.code;
        for_break_ = false;
        // These levels may be a search or may pass, so the frame is held back: seen() sends it
        // once they change, run() starts a break if they last 2 ms.
        if (busy_ && !status_) {
            ph_ = Ph::apss_check;
            deadline_ = t + 2 * ms;
        } else {
            begin_frame(t);
        }
        return;
    case X1Step::brk:
        code_ = 0;
        if (busy_ && !status_) {
            note(t, "break");
            cmd_ = stb_ = true;
            for_break_ = true;
            ph_ = Ph::brk;
            deadline_ = t + 1 * sec;
        } else {
            note(t, "break none");
            ph_ = Ph::step;
            deadline_ = t;
        }
        return;
    case X1Step::load: {
        load_t0_ = t;
        load_until_stop_ = s.ns == 0;
        // The level the recording ended on: each edge flips it, so a LOW start and 3 edges end
        // HIGH. If read data now differs, an edge at the join keeps the levels behind it right.
        bool last = heard_.first_high ^ (heard_edges_.size() & 1);
        if (!heard_any_)
            heard_.first_high = rdata_;
        else if (rdata_ != last && load_base_ > 0)
            heard_edges_.push_back(load_base_);
        heard_any_ = true;
        note(t, "load");
        ph_ = Ph::load;
        deadline_ = t + (s.ns ? s.ns : load_most_ns);
        // BUSY may be HIGH already, with no change to come that would tell of it; a LOAD until the
        // stop then ends here with no length.
        seen(t);
        return;
    }
    case X1Step::save:
        if (!have_save_) {
            note(t, "save none");
            ph_ = Ph::step;
            deadline_ = t;
            return;
        }
        note(t, "save");
        save_t0_ = t;
        save_i_ = 0;
        wdata_ = save_.first_high;
        ph_ = Ph::save;
        deadline_ = save_.edges.empty() ? t + save_len_ : t + save_.edges[0];
        return;
    case X1Step::wait:
        ph_ = Ph::wait;
        deadline_ = t + s.ns;
        return;
    case X1Step::until_rest:
        ph_ = Ph::until_rest;
        deadline_ = t + 600 * sec;
        seen(t);
        return;
    case X1Step::bad_frame:
        /* a start pulse, then a pulse of 800 us: longer than any bit's */
        tx_ = {{t, true}, {t + 1000 * us, false}, {t + 1250 * us, true}, {t + 2050 * us, false}};
        txi_ = 0;
        code_ = 0;
        for_break_ = true; /* no answer is waited for */
        note(t, "bad-frame");
        ph_ = Ph::tx;
        deadline_ = t;
        return;
    }
}

void X1::begin_frame(uint64_t t)
{
    tx_.clear();
    uint64_t at = t;
    tx_.push_back({at, true});
    at += 1000 * us;
    tx_.push_back({at, false});
    // For code 0x80 the start pulse ends at 1000 us, the 1 pulses from 1750 to 2000 us, and seven
    // zeros of 500 us each end the frame at 5500 us. The edges are only listed here; run() plays
    // them from tx_.
    for (int b = 7; b >= 0; b--) {
        at += (code_ >> b & 1) ? 750 * us : 250 * us;
        tx_.push_back({at, true});
        at += 250 * us;
        tx_.push_back({at, false});
    }
    txi_ = 0;
    for_break_ = false;
    ph_ = Ph::tx;
    deadline_ = t;
}

void X1::begin_answer(uint64_t t)
{
    ph_ = Ph::busy_high;
    deadline_ = t + 2 * sec;
    seen(t);
}

// Releases both lines, notes the result and leads on to what follows. 0 to 255 is the byte
// received; -2 means BUSY did not rise, 260 that it did not drop after the strobe, -4 no header,
// -5 a header too short or too long, -6 a bit that took too long.
void X1::answer_done(uint64_t t, int result)
{
    stb_ = false;
    cmd_ = false;
    if (for_break_) {
        if (result >= 0)
            note(t, "break-answer %02x", static_cast<unsigned>(result));
        else
            note(t, "break-fail %d", result);
        for_break_ = false;
        /* a command waits behind the break: it goes out now */
        if (result >= 0 && ph_ != Ph::idle && next_ > 0 && steps_[next_ - 1].kind == X1Step::command) {
            begin_frame(t);
            return;
        }
    } else if (result >= 0 && result < 256) {
        note(t, "answer %02x %02x", static_cast<unsigned>(code_), static_cast<unsigned>(result));
    } else {
        note(t, "fail %02x %d", static_cast<unsigned>(code_), result);
    }
    ph_ = Ph::pause;
    deadline_ = t + 1 * ms;
}

void X1::end_load(uint64_t t)
{
    load_base_ += t - load_t0_;
    note(t, "load-end");
}

void X1::run(uint64_t t)
{
    switch (ph_) {
    case Ph::step:
    case Ph::pause:
    case Ph::wait:
        begin_step(t);
        return;
    case Ph::apss_check:
        /* STATUS held LOW under BUSY for 2 ms: a search; break it off */
        note(t, "break");
        cmd_ = stb_ = true;
        for_break_ = true;
        ph_ = Ph::brk;
        deadline_ = t + 1 * sec;
        return;
    case Ph::brk:
        // BUSY did not drop within the second, so the step is given up as -3; the code noted is 00
        // for a break step.
        cmd_ = stb_ = false;
        for_break_ = false;
        note(t, "fail %02x -3", static_cast<unsigned>(code_));
        ph_ = Ph::pause;
        deadline_ = t + 1 * ms;
        return;
    case Ph::tx:
        cmd_ = tx_[txi_].second;
        txi_++;
        if (txi_ < tx_.size()) {
            deadline_ = tx_[txi_].first;
        } else if (for_break_) {
            /* the bad frame: no answer to wait for */
            for_break_ = false;
            ph_ = Ph::step;
            deadline_ = t + 5 * ms;
        } else {
            begin_answer(t);
        }
        return;
    case Ph::busy_high:
        answer_done(t, -2);
        return;
    case Ph::strobe:
        stb_ = true;
        ph_ = Ph::busy_low;
        // The extra nanosecond lets a drop at exactly 2000 us still count, since write() runs due
        // deadlines before it takes the change.
        deadline_ = t + 2000 * us + 1;
        seen(t);
        return;
    case Ph::busy_low:
        answer_done(t, 260);
        return;
    case Ph::hdr_low:
        answer_done(t, -4);
        return;
    case Ph::hdr_high:
        answer_done(t, -5);
        return;
    case Ph::bit_high:
    case Ph::bit_low:
        answer_done(t, -6);
        return;
    case Ph::load:
        end_load(t);
        begin_step(t);
        return;
    case Ph::save: {
        const EdgeList &e = save_.edges;
        while (save_i_ < e.size() && save_t0_ + e[save_i_] <= t) {
            wdata_ = !wdata_;
            save_i_++;
        }
        // After the last edge the level is held until save_len_ has passed; only then does the
        // SAVE end.
        if (save_i_ < e.size()) {
            deadline_ = save_t0_ + e[save_i_];
        } else if (t < save_t0_ + save_len_) {
            deadline_ = save_t0_ + save_len_;
        } else {
            wdata_ = false;
            note(t, "save-end");
            begin_step(t);
        }
        return;
    }
    case Ph::until_rest:
        note(t, "fail until-rest");
        begin_step(t);
        return;
    case Ph::done:
        note(t, "key");
        key_ = true;
        ph_ = Ph::idle;
        deadline_ = never;
        return;
    case Ph::idle:
        deadline_ = never;
        return;
    }
}

void X1::seen(uint64_t t)
{
    switch (ph_) {
    case Ph::apss_check:
        if (status_ || !busy_)
            begin_frame(t);
        return;
    case Ph::brk:
        if (!busy_) {
            cmd_ = stb_ = false;
            // for_break_ stays set, so answer_done() notes what follows as the break's answer.
            begin_answer(t);
        }
        return;
    case Ph::busy_high:
        if (busy_) {
            ph_ = Ph::strobe;
            deadline_ = t + 1000 * us;
        }
        return;
    case Ph::busy_low:
        if (busy_)
            return;
        ph_ = Ph::hdr_low;
        deadline_ = t + 2 * sec;
        // STATUS may be LOW already when BUSY drops, so the header is looked for in this same
        // call, not at the next change.
        [[fallthrough]];
    case Ph::hdr_low:
        if (!status_) {
            ref_ = t;
            ph_ = Ph::hdr_high;
            deadline_ = t + 1250 * us;
        }
        return;
    case Ph::hdr_high:
        if (!status_)
            return;
        // Only a header that is too short is caught here; one still LOW at 1250 us has been ended
        // by run().
        if (t - ref_ < 750 * us) {
            answer_done(t, -5);
            return;
        }
        ref_ = t;
        bits_ = 0;
        acc_ = 0;
        ph_ = Ph::bit_high;
        deadline_ = ref_ + 2000 * us + 1;
        return;
    case Ph::bit_high:
        if (!status_)
            ph_ = Ph::bit_low;
        return;
    case Ph::bit_low: {
        if (!status_)
            return;
        // Measured from the last rise, for the first bit from the header's end: 500 us adds a 0,
        // 1000 us a 1. Each shift moves the earlier bits up, so the first one ends in bit 7.
        uint64_t period = t - ref_;
        acc_ = static_cast<uint8_t>(acc_ << 1 | (period > 750 * us ? 1 : 0));
        ref_ = t;
        if (++bits_ == 8) {
            answer_done(t, acc_);
            return;
        }
        ph_ = Ph::bit_high;
        deadline_ = ref_ + 2000 * us + 1;
        return;
    }
    case Ph::load:
        /* the recorder stopped by itself (the tape's end): BUSY HIGH */
        if (load_until_stop_ && busy_) {
            end_load(t);
            begin_step(t);
        }
        return;
    case Ph::until_rest:
        if (!(busy_ && !status_))
            begin_step(t);
        return;
    default:
        return;
    }
}

bool X1::save_loaded(const std::string &path, uint32_t rate, bool force, std::string &err)
{
    // load_base_ counts finished LOADs only, so the edges of one still running lie at or past this
    // length and are left out below.
    heard_.length = load_base_;
    std::vector<uint64_t> e;
    for (uint64_t x : heard_edges_)
        if (x > 0 && x < heard_.length && (e.empty() || x > e.back()))
            e.push_back(x);
    heard_.edges = e;
    return cassette_save(heard_, path, rate, force, err);
}

} // namespace sim
