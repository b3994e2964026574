/*
 * The recorder's control board: it ties the command link, the transport
 * and the cassette together, keeps the recorder's state and drives BUSY,
 * STATUS and read data onto the cable.
 */
#include "recorder.h"

#include <algorithm>
#include <cmath>

#include "cassette.h"
#include "command_link.h"
#include "cz8rl1_codes.h"
#include "demo_tape.h"
#include "transport.h"

namespace recorder_model
{

namespace
{

constexpr uint64_t us = 1000;
constexpr uint64_t ms = 1000 * us;
constexpr uint64_t sec = 1000 * ms;

constexpr uint64_t answer_delay_ns = 500 * us;       /* frame end to BUSY HIGH */
constexpr uint64_t break_hold_ns = 100 * us;         /* command + strobe to break a search */
constexpr uint64_t break_release_ns = 10 * ms;       /* break to BUSY and STATUS at rest */
constexpr uint64_t break_answer_ns = 500 * us;       /* port at rest to the BREAK answer */
constexpr uint64_t blank_after_ns = 60 * sec;        /* default tape behind the recording */
constexpr uint64_t record_room_span_ns = 7200 * sec; /* the most tape recording room is kept for */

const char *state_name(uint8_t s)
{
    switch (s) {
    case CMT_EJECT:
        return "EJECT";
    case CMT_STOP:
        return "STOP";
    case CMT_PLAY:
        return "PLAY";
    case CMT_FF:
        return "FF";
    case CMT_REW:
        return "REW";
    case CMT_AFF:
        return "AFF";
    case CMT_AREW:
        return "AREW";
    case CMT_REC:
        return "REC";
    }
    return "?";
}

// Zero and negative seconds give 0, which keeps a negative double out of the unsigned conversion.
// Other values round to the nearest nanosecond, so 1.5 becomes 1500000000.
uint64_t seconds_ns(double s)
{
    return s <= 0 ? 0 : uint64_t(std::llround(s * 1e9));
}

} // namespace

// Runs as a timed event machine. write() first catches up with due events through advance(), then
// turns the output byte into line levels for the transport, the answer sender and the frame
// decoder. A decoded frame goes through on_frame() and execute() to an answer, and the strobe that
// ends its handshake reaches on_answer_done(), which may start a search. Times passed in must not
// go back.
class RecorderImpl
{
  public:
    RecorderImpl(const RecorderSetup &opt, Trace *trace, Cassette &&tape, bool tape_in);

    void write(uint64_t t, uint8_t byte);
    bool repeats(uint8_t byte) const;
    void advance(uint64_t t);
    uint8_t input() const { return in_; }
    uint8_t state() const { return state_; }
    uint64_t next_event() const;
    void key(uint64_t t);
    bool finish(uint64_t t, std::string &err);
    uint64_t position(uint64_t t) const { return transport_.position(t); }
    // The wait between a break and its answer counts as link work too, although neither the
    // decoder nor the sender need be busy then.
    bool linking() const { return answer_.active() || frames_.deadline() != never_ns || break_answer_due_; }
    int frames() const { return frames_seen_; }
    uint8_t last_code() const { return last_code_; }
    const Cassette &cassette() const { return tape_; }
    bool tape_in() const { return tape_in_; }
    uint64_t lost(uint64_t &first_at) const
    {
        first_at = transport_.lost_at();
        return transport_.lost();
    }

  private:
    // A real search winds the tape and ends on arrival or by a break. A phantom one only holds the
    // lines as a search would, so no arrival ends it.
    enum class Search { none, real, phantom };

    bool tracing() const { return trace_ && trace_->enabled(); }
    void rec(uint64_t t, const char *what)
    {
        if (tracing())
            trace_->event(t, "rec", what);
    }
    void step(uint64_t t);
    void update_lines(uint64_t t);
    uint8_t lines() const;
    void set_state(uint64_t t, uint8_t s);
    bool at_end(uint64_t t) const { return transport_.position(t) >= tape_.length; }

    void on_frame(uint64_t t, uint8_t code);
    uint8_t execute(uint64_t t, uint8_t code);
    void on_arrived(uint64_t t, Transport::Motion was);
    void stop_by_itself(uint64_t t, const char *why);
    void on_answer_done(uint64_t t);
    void start_search(uint64_t t);
    void start_fault_search(uint64_t t, bool stuck);
    void on_break(uint64_t t);
    void start_break_answer(uint64_t t);
    void frame_result(uint64_t t, FrameDecoder::Result r);
    bool fault_applies(const Fault &f, int frame) const { return f.nth == 0 || f.nth == frame; }

    const RecorderSetup opt_;
    // Not owned, and may be null: tracing() tests it before use.
    Trace *trace_;
    // Declared before transport_, whose constructor takes it; members are initialised in
    // declaration order, so swapping the two would hand over an unbuilt cassette.
    Cassette tape_;
    Transport transport_;
    FrameDecoder frames_;
    AnswerSender answer_;
    bool tape_in_;
    uint8_t state_;
    // Output byte with command, strobe and write data all inactive. With wd 0x05 and wc 0x04 it is
    // 0x01; a written 0x05 then differs from it in 0x04 alone, which means command active.
    uint8_t idle_;
    uint8_t in_ = 0;

    /* the PC's lines as last written */
    bool cmd_ = false, stb_ = false, wdata_ = false;

    /* searching: BUSY HIGH and STATUS LOW held */
    Search search_ = Search::none;
    bool stuck_ = false;
    // Forces BUSY HIGH and STATUS LOW in lines(). It outlives search_ after a break, until
    // release_t_ is reached.
    bool hold_ = false;
    // Set by AFF and AREW in execute(). The tape must not start winding until the answer's
    // handshake is over, because the search takes over BUSY and STATUS.
    bool search_after_answer_ = false;
    // When command and strobe will have been held together long enough to break the search;
    // never_ns while they are not.
    uint64_t break_check_t_ = never_ns;
    uint64_t release_t_ = never_ns;
    // A BREAK answer is still owed. It goes out once release_t_ has passed and both command and
    // strobe are at rest, whichever comes last.
    bool break_answer_due_ = false;

    /* stopping by itself: BUSY HIGH until the next frame is answered */
    bool stopped_busy_ = false;
    // The transport stopped while an answer was going out, so stopped_busy_ waits for the end of
    // that handshake.
    bool busy_after_answer_ = false;
    // Compared with answer_frame_t_, so that an answer to a frame older than the stop does not end
    // the stop's BUSY.
    uint64_t stopped_at_ = 0;
    uint64_t stop_after_t_ = never_ns;

    int frames_seen_ = 0;
    uint8_t last_code_ = 0;
    int answer_frame_ = 0; /* frame the current answer is for; 0 for a BREAK */
    uint64_t answer_frame_t_ = 0;
};

namespace
{

/* How the cassette plays: jitter, wow, speed and the silent stretches,
 * overlapping ones joined. */
PlayFlaws play_flaws(const RecorderSetup &opt)
{
    PlayFlaws f{uint64_t(std::llround(opt.jitter_us > 0 ? opt.jitter_us * 1000 : 0)),
                opt.wow_pct > 0 ? opt.wow_pct / 100 : 0, 0.5, opt.seed};
    // A speed_pct of 5 gives a factor of 1.05, and -5 gives 0.95.
    f.speed = 1 + opt.speed_pct / 100;
    for (const Dropout &d : opt.dropouts) {
        uint64_t from = d.at_ns, to = d.at_ns + d.len_ns;
        // Only the last stretch is compared, which relies on the dropouts being sorted by start.
        // Stretches of 10 to 20 and 15 to 30 become one of 10 to 30; touching ones are joined as
        // well.
        if (!f.silent.empty() && from <= f.silent.back().second)
            f.silent.back().second = std::max(f.silent.back().second, to);
        else
            f.silent.push_back({from, to});
    }
    return f;
}

} // namespace

RecorderImpl::RecorderImpl(const RecorderSetup &opt, Trace *trace, Cassette &&tape, bool tape_in)
    : opt_(opt), trace_(trace), tape_(std::move(tape)),
      transport_(tape_, seconds_ns(opt.position_sec), play_flaws(opt)), tape_in_(tape_in),
      state_(tape_in ? CMT_STOP : CMT_EJECT), idle_(uint8_t(opt.cable.wd ^ opt.cable.wc))
{
    // Later searches start when the previous frame's handshake ends. The first frame has no frame
    // before it, so its search has to be in place from time 0.
    for (const Fault &f : opt_.faults)
        if ((f.kind == FaultKind::search || f.kind == FaultKind::stuck_search) && fault_applies(f, 1))
            start_fault_search(0, f.kind == FaultKind::stuck_search);
    if (opt.record_room_per_sec && !opt.protect) {
        /* over two hours of tape at most: no side of a cassette is longer */
        uint64_t span = std::min<uint64_t>(tape_.length, record_room_span_ns);
        // The product needs 128 bits: 7200 s is 7.2e12 ns, and times a rate above some 2.5 million
        // a second it would overflow 64. For 60 s at 5000 changes a second the result is room for
        // 300000.
        transport_.reserve_recording(size_t((unsigned __int128)span * opt.record_room_per_sec / 1000000000u));
    }
    // Set directly rather than through update_lines(), which would leave the first byte out of the
    // trace when it happens to be 0.
    in_ = lines();
    if (tracing())
        trace_->eventf(0, "in", "%02x", in_);
}

// Takes the earliest of all timers, with never_ns standing for one that is not armed. A new timer
// must be added both here and in step(), or advance() will not stop for it.
uint64_t RecorderImpl::next_event() const
{
    uint64_t e = transport_.next();
    auto min = [&e](uint64_t v) {
        if (v < e)
            e = v;
    };
    min(stop_after_t_);
    min(frames_.deadline());
    min(answer_.next());
    min(break_check_t_);
    min(release_t_);
    return e;
}

// Handles events one at a time at their own times, not at t, so that follow-up delays and trace
// times do not depend on how often the caller advances. Each step must clear or move on the timer
// that was due, or this loop would not end.
void RecorderImpl::advance(uint64_t t)
{
    for (;;) {
        uint64_t e = next_event();
        if (e > t)
            break;
        step(e);
    }
}

void RecorderImpl::step(uint64_t t)
{
    if (transport_.next() <= t) {
        // Taken before run(), since on_arrived() needs the motion that led to the arrival.
        Transport::Motion was = transport_.motion();
        if (transport_.run(t) & Transport::arrived)
            on_arrived(t, was);
    }
    // Comes after the transport: if the tape ends at this same instant, set_state() has already
    // disarmed the timer and only one stop is reported.
    if (stop_after_t_ <= t) {
        stop_after_t_ = never_ns;
        if (state_ == CMT_PLAY || state_ == CMT_REC)
            stop_by_itself(t, "stop user");
    }
    if (frames_.deadline() <= t)
        frame_result(t, frames_.expire(t));
    if (answer_.next() <= t) {
        unsigned ev = answer_.run(t);
        /* the BUSY of a recorder that stopped by itself ends with the
         * handshake of the first frame that came after the stop */
        if ((ev & AnswerSender::busy_dropped) && answer_frame_ > 0 && stopped_busy_ &&
            stopped_at_ <= answer_frame_t_)
            stopped_busy_ = false;
    }
    if (break_check_t_ <= t) {
        break_check_t_ = never_ns;
        on_break(t);
    }
    if (release_t_ <= t) {
        release_t_ = never_ns;
        hold_ = false;
        // With either line still active the answer stays due, and write() starts it when both are
        // released.
        if (!cmd_ && !stb_)
            start_break_answer(t);
    }
    update_lines(t);
}

// Builds the input byte from active levels, then applies the polarity by XOR. With rb and rd both
// 0x40, BUSY HIGH reads as 0 in that bit and LOW as 1. A cable without control lines keeps BUSY
// and STATUS inactive, but still carries read data.
uint8_t RecorderImpl::lines() const
{
    const Cable &c = opt_.cable;
    bool busy = false, status = false;
    if (!opt_.no_control) {
        busy = answer_.busy() || stopped_busy_ || hold_;
        status = answer_.status() && !hold_;
    }
    return uint8_t(((busy ? c.rb : 0) | (status ? c.rs : 0) | (transport_.read_data() ? c.rr : 0)) ^ c.rd);
}

void RecorderImpl::update_lines(uint64_t t)
{
    uint8_t in = lines();
    if (in != in_) {
        in_ = in;
        if (tracing())
            trace_->eventf(t, "in", "%02x", in);
    }
}

void RecorderImpl::set_state(uint64_t t, uint8_t s)
{
    // Runs before the early return, so that even a repeated STOP disarms the timer. It is armed
    // only on a change into PLAY or REC: a second PLAY does not extend it, while going from PLAY
    // to REC starts it afresh. PLAY at 2 s with a stop after 3 s is due at 5 s.
    if (s != CMT_PLAY && s != CMT_REC)
        stop_after_t_ = never_ns;
    else if (s != state_ && opt_.stop_after_sec >= 0)
        stop_after_t_ = t + seconds_ns(opt_.stop_after_sec);
    if (s == state_)
        return;
    state_ = s;
    if (tracing())
        trace_->eventf(t, "rec", "state %s", state_name(s));
}

void RecorderImpl::write(uint64_t t, uint8_t byte)
{
    // Events due up to t must see the old line levels. A break hold that completes exactly at t
    // therefore still counts, even if this byte releases the lines.
    advance(t);
    const Cable &c = opt_.cable;
    uint8_t d = byte ^ idle_;
    bool wdata = d & c.ww;
    bool cmd = !opt_.no_control && (d & c.wc);
    bool stb = !opt_.no_control && (d & c.ws);

    if (wdata != wdata_) {
        wdata_ = wdata;
        transport_.write_level(t, wdata);
    }
    // The strobe is handled before the command line. If it ends a handshake that starts a search,
    // search_ is already set below and this byte's command edge does not reach the frame decoder.
    if (stb != stb_ && (answer_.strobe(t, stb) & AnswerSender::finished))
        on_answer_done(t);
    /* command and strobe active together is the break, never a frame pulse */
    bool pulse = cmd && !stb, was_pulse = cmd_ && !stb_;
    cmd_ = cmd;
    stb_ = stb;
    // During a search, real or phantom, the decoder gets no edges; command and strobe then serve
    // only for the break.
    if (pulse != was_pulse && search_ == Search::none)
        frame_result(t, frames_.line(t, pulse));

    // The first write with both active arms the timer and further ones leave it alone, so the hold
    // is measured from its start. A write that releases either line cancels it. A stuck search
    // never arms it.
    if (search_ != Search::none && !stuck_ && cmd && stb) {
        if (break_check_t_ == never_ns)
            break_check_t_ = t + break_hold_ns;
    } else {
        break_check_t_ = never_ns;
    }
    // The deferred half of the break answer: the release time has passed in step() with a line
    // still active, and this write puts both at rest.
    if (break_answer_due_ && release_t_ == never_ns && !cmd && !stb)
        start_break_answer(t);
    update_lines(t);
}

// Decodes the byte as write() does, but changes nothing and does not advance. The two must stay in
// step, or a caller that skips repeated writes would lose an effect.
bool RecorderImpl::repeats(uint8_t byte) const
{
    const Cable &c = opt_.cable;
    uint8_t d = byte ^ idle_;
    bool wdata = d & c.ww;
    bool cmd = !opt_.no_control && (d & c.wc);
    bool stb = !opt_.no_control && (d & c.ws);
    if (wdata != wdata_ || cmd != cmd_ || stb != stb_ || (cmd && stb))
        return false;
    // Mirrors the last test in write(): an owed BREAK answer could be started even by an unchanged
    // byte.
    return !(break_answer_due_ && release_t_ == never_ns && !cmd && !stb);
}

// A bad frame is only traced: it is neither counted nor answered, and the transport carries on.
void RecorderImpl::frame_result(uint64_t t, FrameDecoder::Result r)
{
    if (r == FrameDecoder::Result::bad)
        rec(t, "bad-frame");
    else if (r == FrameDecoder::Result::frame)
        on_frame(t, frames_.code());
}

void RecorderImpl::on_frame(uint64_t t, uint8_t code)
{
    int n = ++frames_seen_;
    last_code_ = code;
    busy_after_answer_ = false; /* this frame's answer ends that BUSY */
    if (tracing())
        trace_->eventf(t, "rec", "frame %02x", code);
    // The command takes effect before the faults are looked at, so a mute or altered answer still
    // leaves the transport where the command put it.
    uint8_t answer = execute(t, code);

    AnswerShape shape;
    bool mute = false;
    // All matching faults add up in list order. Where two set the same thing, such as the answer
    // byte or the header length, the later one wins.
    for (const Fault &f : opt_.faults) {
        if (!fault_applies(f, n))
            continue;
        switch (f.kind) {
        case FaultKind::mute:
            mute = true;
            break;
        case FaultKind::busy_stuck:
            shape.busy_stuck = true;
            break;
        case FaultKind::no_header:
            shape.no_header = true;
            break;
        case FaultKind::short_header:
            shape.header_ns = 500 * us;
            break;
        case FaultKind::long_header:
            shape.header_ns = 1500 * us;
            break;
        case FaultKind::slow_bit:
            shape.slow_bit = true;
            break;
        case FaultKind::answer:
            answer = f.answer;
            break;
        case FaultKind::search:
        case FaultKind::stuck_search:
            break;
        }
    }
    break_answer_due_ = false;
    if (mute) {
        /* nothing answers; a search asked for starts at once */
        if (search_after_answer_)
            start_search(t);
        return;
    }
    answer_frame_ = n;
    answer_frame_t_ = t;
    answer_.start(t + answer_delay_ns, answer, shape);
    if (tracing())
        trace_->eventf(t, "rec", "answer %02x", answer);
}

// Returns the byte to answer. For all codes but SENSE that is the state after the command, so a
// refused one, such as REC on a protected cassette, shows by answering the unchanged state. STATUS
// and unknown codes change no state and answer it too.
uint8_t RecorderImpl::execute(uint64_t t, uint8_t code)
{
    // A new frame drops a search still waiting for the previous answer; AFF and AREW ask again
    // below.
    search_after_answer_ = false;
    switch (code) {
    case CMT_EJECT:
        if (tape_in_) {
            transport_.stop(t);
            tape_in_ = false;
            set_state(t, CMT_EJECT);
        }
        break;
    case CMT_STOP:
        if (tape_in_) {
            transport_.stop(t);
            set_state(t, CMT_STOP);
        }
        break;
    case CMT_PLAY:
        if (tape_in_ && !at_end(t)) {
            // A PLAY while already playing must not restart the transport.
            if (state_ != CMT_PLAY)
                transport_.play(t);
            set_state(t, CMT_PLAY);
        }
        break;
    case CMT_REC:
        /* A cassette at its far end has no tape left to record on: taking
         * REC there would report a recording that never reached the tape. */
        if (tape_in_ && !opt_.protect && !at_end(t)) {
            // The recording starts from the level the write-data line has now, since write()
            // passes on only later changes.
            if (state_ != CMT_REC)
                transport_.record(t, wdata_);
            set_state(t, CMT_REC);
        }
        break;
    case CMT_FF:
    case CMT_AFF:
        if (!tape_in_)
            break;
        // With no tape left in that direction, both FF and AFF stop and answer STOP instead of
        // winding.
        if (at_end(t)) {
            transport_.stop(t);
            set_state(t, CMT_STOP);
        } else if (code == CMT_FF) {
            transport_.wind(t, tape_.length);
            set_state(t, CMT_FF);
        } else {
            transport_.stop(t);
            set_state(t, CMT_AFF);
            search_after_answer_ = true;
        }
        break;
    case CMT_REW:
    case CMT_AREW:
        if (!tape_in_)
            break;
        if (transport_.position(t) == 0) {
            transport_.stop(t);
            set_state(t, CMT_STOP);
        } else if (code == CMT_REW) {
            transport_.wind(t, 0);
            set_state(t, CMT_REW);
        } else {
            transport_.stop(t);
            set_state(t, CMT_AREW);
            search_after_answer_ = true;
        }
        break;
    case CMT_SENSE:
        // Bit 7 is always set; below it come tape end (4), protected (2) and cassette present (1).
        // A protected cassette at its start gives 0x83, at its end 0x87, and an empty recorder
        // 0x80.
        return uint8_t(0x80 | (tape_in_ && at_end(t) ? 4 : 0) | (tape_in_ && opt_.protect ? 2 : 0) |
                       (tape_in_ ? 1 : 0));
    case CMT_STATUS:
    default:
        break;
    }
    return state_;
}

void RecorderImpl::on_arrived(uint64_t t, Transport::Motion was)
{
    uint64_t p = transport_.position(t);
    bool end = p == tape_.length || p == 0;
    // Running off the tape in PLAY or REC raises BUSY by itself. Winding ends quietly, as the PC
    // asked for that movement.
    if (was == Transport::Motion::play || was == Transport::Motion::record) {
        stop_by_itself(t, "stop end");
        return;
    }
    if (end)
        rec(t, "stop end");
    if (search_ == Search::real) {
        search_ = Search::none;
        hold_ = false;
        // The decoder saw no edges during the search, so it starts clean for the next frame.
        frames_.reset();
    }
    set_state(t, CMT_STOP);
}

void RecorderImpl::stop_by_itself(uint64_t t, const char *why)
{
    transport_.stop(t);
    rec(t, why);
    set_state(t, CMT_STOP);
    /* an answer going out keeps its handshake; BUSY follows it */
    if (answer_.active()) {
        // Raised at once, BUSY would spoil the handshake in progress. on_answer_done() turns this
        // into stopped_busy_, unless a new frame clears it first.
        busy_after_answer_ = true;
    } else {
        stopped_busy_ = true;
        stopped_at_ = t;
    }
}

void RecorderImpl::on_answer_done(uint64_t t)
{
    int n = answer_frame_;
    answer_frame_ = 0;
    if (busy_after_answer_) {
        busy_after_answer_ = false;
        stopped_busy_ = true;
        stopped_at_ = t;
    }
    // A BREAK answer is for no frame. Without this return, a search fault for frame 1 would match
    // n + 1 and claim another search after every break.
    if (n == 0)
        return;
    if (search_after_answer_)
        start_search(t);
    // A search meant for frame N must already be holding the lines when the PC tries to send it,
    // so it starts at the end of frame N - 1: a fault for frame 3 begins once frame 2's handshake
    // is over.
    for (const Fault &f : opt_.faults)
        if ((f.kind == FaultKind::search || f.kind == FaultKind::stuck_search) && fault_applies(f, n + 1))
            start_fault_search(t, f.kind == FaultKind::stuck_search);
}

void RecorderImpl::start_search(uint64_t t)
{
    search_after_answer_ = false;
    // The state may have moved on since the command; a search needs AFF or AREW to know its
    // direction.
    if (state_ != CMT_AFF && state_ != CMT_AREW)
        return;
    uint64_t p = transport_.position(t);
    uint64_t target = state_ == CMT_AFF ? tape_.search_forward(p) : tape_.search_backward(p);
    rec(t, "search");
    transport_.wind(t, target);
    search_ = Search::real;
    stuck_ = false;
    hold_ = true;
    frames_.reset();
}

// Leaves the transport and state_ alone, so a tape that is playing plays on behind the held lines.
// A break ends it, unless stuck is set.
void RecorderImpl::start_fault_search(uint64_t t, bool stuck)
{
    /* the control board claims a search; the tape does not move for it */
    rec(t, "search");
    search_ = Search::phantom;
    stuck_ = stuck;
    hold_ = true;
    frames_.reset();
}

// Ends the search in stages. With command and strobe held from time 0, the break is taken at 100
// us, BUSY and STATUS come to rest at 10.1 ms, and the answer is scheduled for 10.6 ms if the
// lines are released by then.
void RecorderImpl::on_break(uint64_t t)
{
    rec(t, "break");
    search_ = Search::none;
    transport_.stop(t);
    // A phantom search can run without a cassette, and the state must then stay EJECT.
    if (tape_in_)
        set_state(t, CMT_STOP);
    release_t_ = t + break_release_ns;
    break_answer_due_ = true;
}

// Frame number 0 marks the answer as a BREAK's, so that it neither ends a stop's BUSY nor starts a
// search. It takes a plain shape: faults apply to frames only.
void RecorderImpl::start_break_answer(uint64_t t)
{
    break_answer_due_ = false;
    answer_frame_ = 0;
    answer_.start(t + break_answer_ns, CMT_ANSWER_BREAK, AnswerShape{});
    if (tracing())
        trace_->eventf(t, "rec", "answer %02x", CMT_ANSWER_BREAK);
}

void RecorderImpl::key(uint64_t t)
{
    advance(t);
    /* With a cable without control lines, the user at the recorder presses
     * PLAY when the tool asks for a key. */
    if (!opt_.no_control || !tape_in_ || at_end(t) || state_ == CMT_PLAY)
        return;
    transport_.play(t);
    set_state(t, CMT_PLAY);
    update_lines(t);
}

bool RecorderImpl::finish(uint64_t t, std::string &err)
{
    advance(t);
    // Stopping comes before saving, because a recording under way reaches the cassette only when
    // the transport stops.
    transport_.stop(t);
    if (opt_.save_tape.empty())
        return true;
    // Tests the source and not tape_in_, so a cassette ejected during the run is still saved.
    if (opt_.source == TapeSource::none) {
        err = "--save-tape: there is no cassette to save";
        return false;
    }
    return cassette_save(tape_, opt_.save_tape, opt_.save_rate, opt_.force_save, err, opt_.stdout_fd);
}

std::unique_ptr<Recorder> Recorder::create(const RecorderSetup &opt, Trace *trace, std::string &err)
{
    Cassette c;
    uint64_t rec_len = 0;
    bool tape_in = true;
    switch (opt.source) {
    case TapeSource::demo:
        rec_len = demo_recording(c);
        break;
    case TapeSource::file:
        if (!cassette_load(opt.tape_file, c, rec_len, err))
            return nullptr;
        break;
    case TapeSource::blank:
        rec_len = seconds_ns(opt.blank_sec);
        break;
    case TapeSource::none:
        tape_in = false;
        break;
    }
    // An explicit length wins, even 0. A blank's length is the one asked for, with nothing added;
    // a 300 s recording gets 60 s of empty tape, 360 s in all.
    if (opt.length_sec >= 0)
        c.length = seconds_ns(opt.length_sec);
    else if (opt.source == TapeSource::blank)
        c.length = rec_len;
    else
        c.length = rec_len + blank_after_ns;
    /* a tape shorter than its recording keeps what fits */
    while (!c.edges.empty() && c.edges.back() >= c.length)
        c.edges.pop_back();
    /* a tape that cannot be saved is refused before the run, not after */
    if (!opt.save_tape.empty()) {
        if (!tape_in) {
            err = "--save-tape: there is no cassette to save";
            return nullptr;
        }
        if (!cassette_save_check(c, opt.save_tape, opt.save_rate, opt.force_save, err, opt.stdout_fd))
            return nullptr;
    }
    // The constructor is private, which rules out make_unique for the Recorder itself.
    return std::unique_ptr<Recorder>(
        new Recorder(std::make_unique<RecorderImpl>(opt, trace, std::move(c), tape_in)));
}

Recorder::Recorder(std::unique_ptr<RecorderImpl> impl) : impl_(std::move(impl)) {}
// Defined here, where RecorderImpl is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
Recorder::~Recorder() = default;
void Recorder::write(uint64_t t_ns, uint8_t byte)
{
    impl_->write(t_ns, byte);
}
bool Recorder::repeats(uint8_t byte) const
{
    return impl_->repeats(byte);
}
void Recorder::advance(uint64_t t_ns)
{
    impl_->advance(t_ns);
}
uint8_t Recorder::input() const
{
    return impl_->input();
}
uint8_t Recorder::state() const
{
    return impl_->state();
}
uint64_t Recorder::next_event() const
{
    return impl_->next_event();
}
void Recorder::key(uint64_t t_ns)
{
    impl_->key(t_ns);
}
bool Recorder::finish(uint64_t t_ns, std::string &err)
{
    return impl_->finish(t_ns, err);
}

} // namespace recorder_model

namespace recorder_model
{
// Asks the transport without running any events, so a stop due before t has not been handled
// unless advance() was called first.
uint64_t Recorder::position(uint64_t t_ns) const
{
    return impl_->position(t_ns);
}
bool Recorder::linking() const
{
    return impl_->linking();
}
int Recorder::frames() const
{
    return impl_->frames();
}
uint8_t Recorder::last_code() const
{
    return impl_->last_code();
}
// Refers to the recorder's own cassette, so it is valid only as long as the Recorder lives. It
// remains available after an EJECT, when tape_in() is false.
const Cassette &Recorder::cassette() const
{
    return impl_->cassette();
}
bool Recorder::tape_in() const
{
    return impl_->tape_in();
}
uint64_t Recorder::lost_changes(uint64_t &first_at) const
{
    return impl_->lost(first_at);
}
} // namespace recorder_model
