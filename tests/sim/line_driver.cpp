/*
 * Plays the PC's end of the cable against a recorder model in virtual time. Output bytes go to the
 * recorder at the current time, and the clock moves from one recorder event to the next, so that
 * each change seen on the input lines is logged with its exact time. Waiting for a line level
 * builds on this, and the answer reception chains such waits with deadlines to turn line timing
 * into a byte or a failure code. Helpers for blank tapes and image files complete it.
 */
#include "image_bytes.h"
#include "line_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace simtest
{

LineDriver::LineDriver(const sim::Options &opt, recorder_model::Trace *trace) : cable_(opt.cable)
{
    std::string err;
    rec_ = recorder_model::Recorder::create(opt, trace, err);
    if (!rec_)
        ADD_FAILURE() << "recorder not created: " << err;
    last_ = rec_ ? rec_->input() : 0;
    // The first entry is the base that changes() compares the next one with; it is not reported as
    // a change itself.
    log_.push_back({0, last_});
}

void LineDriver::note(uint64_t t)
{
    if (rec_->input() != last_) {
        last_ = rec_->input();
        log_.push_back({t, last_});
    }
}

void LineDriver::run_to(uint64_t t)
{
    // Stops at each event on the way, those at t included, because note() sees just the present
    // level and would miss a line that changed and changed back. t must not lie before now_, which
    // is set to it at the end.
    for (;;) {
        uint64_t e = rec_->next_event();
        if (e > t)
            break;
        rec_->advance(e);
        note(e);
    }
    rec_->advance(t);
    note(t);
    now_ = t;
}

void LineDriver::put(uint8_t byte)
{
    rec_->write(now_, byte);
    note(now_);
}

bool LineDriver::test(Line l, uint8_t in) const
{
    uint8_t s = uint8_t(in ^ cable_.rd);
    switch (l) {
    case BUSY:
        return s & cable_.rb;
    case STATUS:
        return s & cable_.rs;
    case RDATA:
        return s & cable_.rr;
    }
    return false;
}

bool LineDriver::wait_for(Line l, bool high, uint64_t deadline)
{
    for (;;) {
        // Tested before time moves, so a level that already holds returns at once with now_
        // unchanged.
        if (test(l, rec_->input()) == high)
            return true;
        uint64_t e = rec_->next_event();
        // An event exactly at the deadline still counts, which is why callers pass the end of
        // their window minus 1 ns.
        if (e > deadline) {
            run_to(deadline);
            return false;
        }
        run_to(e);
    }
}

void LineDriver::frame(uint8_t code)
{
    std::vector<std::pair<uint64_t, uint64_t>> bits;
    for (int i = 7; i >= 0; i--)
        bits.push_back({(code >> i) & 1 ? 750 : 250, 250});
    frame_raw(1000, bits);
}

void LineDriver::frame_raw(uint64_t start_us, const std::vector<std::pair<uint64_t, uint64_t>> &bits)
{
    put(cmdon());
    after(start_us * us);
    put(idle());
    for (auto [gap, pulse] : bits) {
        after(gap * us);
        put(cmdon());
        after(pulse * us);
        put(idle());
    }
}

int LineDriver::receive()
{
    if (!wait_for(BUSY, true, now_ + 2 * sec - 1))
        return no_busy;
    after(1000 * us);
    put(stbon());
    int r = 0;
    // A goto may not jump over an initialised declaration, so prev is declared ahead of the first
    // jump and set later.
    uint64_t prev;
    if (!wait_for(BUSY, false, now_ + 2000 * us - 1)) {
        r = still_busy;
        goto out;
    }
    if (!wait_for(STATUS, false, now_ + 2 * sec - 1)) {
        r = no_header;
        goto out;
    }
    prev = now_;
    if (!wait_for(STATUS, true, prev + 1250 * us - 1) || now_ - prev < 750 * us) {
        r = bad_header;
        goto out;
    }
    for (int i = 7; i >= 0; i--) {
        /* the period, in whole microseconds, may be 2000 but not more */
        prev = now_;
        // Both deadlines count from the start of the bit. The - 1 allows 2000.999 us, which is
        // 2000 in whole microseconds.
        if (!wait_for(STATUS, false, prev + 2001 * us - 1) || !wait_for(STATUS, true, prev + 2001 * us - 1)) {
            r = bad_bit;
            goto out;
        }
        // The whole period tells the bit: 250 + 250 = 500 us is a 0, 750 + 250 = 1000 us a 1.
        if ((now_ - prev) / us > 750)
            r |= 1 << i;
    }
// The strobe is released on success and failure alike, or it would still be held during the next
// frame.
out:
    put(idle());
    return r;
}

int LineDriver::exchange(uint8_t code)
{
    frame(code);
    int r = receive();
    after(1 * ms);
    return r;
}

bool LineDriver::searching()
{
    uint64_t t0 = now_;
    // Without BUSY HIGH and STATUS LOW the answer is no and no time passes; otherwise up to 2000
    // us go by.
    if (!busy() || status())
        return false;
    return !wait_for(STATUS, true, t0 + 2000 * us - 1);
}

bool LineDriver::break_search()
{
    put(brk());
    bool ok = wait_for(BUSY, false, now_ + 1 * sec - 1);
    put(idle());
    return ok;
}

std::vector<uint64_t> LineDriver::changes(Line l, uint64_t from) const
{
    std::vector<uint64_t> out;
    for (size_t i = 1; i < log_.size(); i++)
        if (log_[i].t >= from && test(l, log_[i].in) != test(l, log_[i - 1].in))
            out.push_back(log_[i].t);
    return out;
}

sim::Options blank_tape(double seconds)
{
    sim::Options o;
    o.source = recorder_model::TapeSource::blank;
    o.blank_sec = seconds;
    return o;
}

void write_image(const std::string &path, uint32_t rate, const std::vector<uint8_t> &payload, bool ttune,
                 uint32_t datasize)
{
    // A datasize of 0 stands for the payload's length in bits, so 4 bytes give 32. It matters for
    // T-TUNE images alone.
    const Bytes file =
        ttune ? testkit::ttune_bytes(rate, datasize ? datasize : uint32_t(payload.size() * 8), payload)
              : testkit::x1emu_bytes(rate, payload);
    testkit::write_file(path, file);
    ASSERT_EQ(testkit::read_bytes(path), file) << path;
}

} // namespace simtest
