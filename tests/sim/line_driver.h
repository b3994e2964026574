/*
 * Drives the recorder model from the PC's end of the cable, as the tool
 * does: port bytes at exact virtual times, and the lines watched at every
 * change the recorder makes.
 */
#ifndef MAGNO_TESTS_SIM_LINE_DRIVER_H
#define MAGNO_TESTS_SIM_LINE_DRIVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "recorder.h"

namespace simtest
{

constexpr uint64_t us = 1000;
constexpr uint64_t ms = 1000 * us;
constexpr uint64_t sec = 1000 * ms;

/* Results of receive(), as the tool's exchange reports them. */
constexpr int no_busy = -2, no_header = -4, bad_header = -5, bad_bit = -6, still_busy = 260;

struct Change {
    uint64_t t;
    uint8_t in;
};

class LineDriver
{
  public:
    explicit LineDriver(const sim::Options &opt, recorder_model::Trace *trace = nullptr);

    recorder_model::Recorder &rec() { return *rec_; }
    uint64_t now() const { return now_; }

    /* The PC's output bytes for the cable of the options. */
    uint8_t idle() const { return uint8_t(cable_.wd ^ cable_.wc); }
    uint8_t cmdon() const { return cable_.wd; }
    uint8_t stbon() const { return uint8_t(cable_.wd ^ cable_.wc ^ cable_.ws); }
    uint8_t wrdh() const { return uint8_t(cable_.wd ^ cable_.wc ^ cable_.ww); }
    uint8_t brk() const { return uint8_t(cable_.wd ^ cable_.ws); }

    bool busy() const { return sense() & cable_.rb; }
    bool status() const { return sense() & cable_.rs; }
    bool rdata() const { return sense() & cable_.rr; }

    /* Let the recorder run to t (logging every change of its lines). */
    void run_to(uint64_t t);
    void after(uint64_t dt) { run_to(now_ + dt); }
    void put(uint8_t byte);

    /* Run until the line test holds or the deadline passes; true with now
     * at the change that made it hold. */
    enum Line { BUSY, STATUS, RDATA };
    bool wait_for(Line l, bool high, uint64_t deadline);

    /* One command frame from now, as the tool sends it: 1000 us start
     * pulse, then per bit a 750 / 250 us gap and a 250 us pulse. */
    void frame(uint8_t code);
    /* A frame from raw durations: start pulse, then gap/pulse pairs (us). */
    void frame_raw(uint64_t start_us, const std::vector<std::pair<uint64_t, uint64_t>> &bits);

    /* The tool's answer reception with its windows: the answer byte, or
     * no_busy, no_header, bad_header, bad_bit, still_busy. */
    int receive();
    /* Frame, answer and the 1 ms closing pause. */
    int exchange(uint8_t code);
    /* The tool's search check: BUSY HIGH and STATUS LOW for 2000 us. */
    bool searching();
    /* The break as the tool makes it: break byte until BUSY drops (at
     * most 1 s), then rest. True when BUSY dropped. */
    bool break_search();

    const std::vector<Change> &log() const { return log_; }
    void clear_log() { log_.assign(1, Change{now_, last_}); }
    /* Times at which the line changed in the log, from t on. */
    std::vector<uint64_t> changes(Line l, uint64_t from = 0) const;

  private:
    uint8_t sense() const { return uint8_t(rec_->input() ^ cable_.rd); }
    bool test(Line l, uint8_t in) const;
    void note(uint64_t t);

    recorder_model::Cable cable_;
    std::unique_ptr<recorder_model::Recorder> rec_;
    uint64_t now_ = 0;
    uint8_t last_ = 0;
    std::vector<Change> log_;
};

/* Options for a blank cassette. */
sim::Options blank_tape(double seconds);

/* Write an X1EMU (or XMIL T-TUNE) image file, byte by byte. */
void write_image(const std::string &path, uint32_t rate, const std::vector<uint8_t> &payload,
                 bool ttune = false, uint32_t datasize = 0);

} // namespace simtest

#endif
