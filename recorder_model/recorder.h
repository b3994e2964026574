/*
 * The CZ8RL1 on the far end of the cable: the simulator's recorder, and
 * the recorder the PC becomes when it emulates one for an X1.
 *
 * It knows only what a real recorder knows: the byte on the output port
 * and when it was put there. From that it decodes command frames, answers
 * on BUSY/STATUS, runs its transport and plays or records the cassette.
 * Times are nanoseconds since the run started (virtual ones in the
 * simulator, the counter's in the emulation).
 */
#ifndef MAGNO_RECORDER_MODEL_RECORDER_H
#define MAGNO_RECORDER_MODEL_RECORDER_H

#include <cstdint>
#include <memory>
#include <string>

#include "cassette.h"
#include "recorder_setup.h"
#include "trace.h"

namespace recorder_model
{

class RecorderImpl;

class Recorder
{
  public:
    static constexpr uint64_t never = UINT64_MAX;

    /* Build the recorder and its cassette. Returns null with err set
     * (one line) when the cassette cannot be loaded. */
    static std::unique_ptr<Recorder> create(const RecorderSetup &opt, Trace *trace, std::string &err);
    ~Recorder();

    /* The tool wrote `byte` to the output port at time t (t never goes
     * back between calls). */
    void write(uint64_t t_ns, uint8_t byte);

    /* True when a write of `byte` now would change nothing: it puts the
     * lines as they are, and command and strobe are not held together
     * (which times a break from its writes). Nothing may be due. */
    bool repeats(uint8_t byte) const;

    /* Run the recorder up to and including time t. */
    void advance(uint64_t t_ns);

    /* The input-port byte the recorder presents (as of the last advance
     * or write), after the cable's wiring and polarity. */
    uint8_t input() const;

    /* The next time the recorder may change a line by itself (never, when
     * it will not without a new write). advance() must be called when the
     * clock reaches it. */
    uint64_t next_event() const;

    /* The transport state as the recorder answers it (0 EJECT, 1 STOP,
     * 2 PLAY, ..., 0x0A REC), as of the last advance or write. */
    uint8_t state() const;

    /* The tool read a key at time t (the simulated user at the recorder:
     * with a cable without control lines, this presses PLAY). */
    void key(uint64_t t_ns);

    /* Where the tape stands at time t (tape time from its start, ns). */
    uint64_t position(uint64_t t_ns) const;

    /* The command link is at work: a frame is coming in or an answer is
     * going out (its handshake not yet ended by the strobe). */
    bool linking() const;

    /* Frames taken so far, and the code of the last one. */
    int frames() const;
    uint8_t last_code() const;

    /* The cassette, its recording as it stands (a recording under way is
     * stored when the transport stops: after finish(), all of it). */
    const Cassette &cassette() const;
    bool tape_in() const;
    /* Recorded level changes beyond the room kept for them
     * (record_room_per_sec), which did not reach the cassette, and the
     * tape time of the first of them. */
    uint64_t lost_changes(uint64_t &first_at) const;

    /* End of the run at time t: store the cassette (--save-tape). Returns
     * false with err set when that fails. */
    bool finish(uint64_t t_ns, std::string &err);

  private:
    explicit Recorder(std::unique_ptr<RecorderImpl> impl);
    std::unique_ptr<RecorderImpl> impl_;
};

} // namespace recorder_model

#endif
