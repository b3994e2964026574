/*
 * The tape transport: where the tape stands, how it moves, what the head
 * plays onto the read-data line and what it records from the write-data
 * line.
 */
#ifndef MAGNO_RECORDER_MODEL_TRANSPORT_H
#define MAGNO_RECORDER_MODEL_TRANSPORT_H

#include <cstdint>
#include <utility>
#include <vector>

#include "cassette.h"

namespace recorder_model
{

/* Winding (FF, REW, search) moves the tape this many times play speed. */
constexpr uint64_t wind_speed = 30;

struct PlayFlaws {
    uint64_t jitter_ns = 0; /* every played change moved by at most this, either way */
    double wow = 0;         /* peak speed deviation, as a fraction of play speed */
    double wow_hz = 0.5;    /* rate of the speed variation */
    uint64_t seed = 1;
    double speed = 1; /* the whole playback this many times play speed */
    /* stretches [from, to) of tape time that play as silence (LOW),
     * ascending and apart */
    std::vector<std::pair<uint64_t, uint64_t>> silent = {};
};

class Transport
{
  public:
    enum class Motion { stopped, play, record, wind };
    enum Event : unsigned { none = 0, edge = 1, arrived = 2 };

    Transport(Cassette &c, uint64_t pos, const PlayFlaws &flaws);

    /* Start moving at t from the current position. A transport in motion
     * stops first (a recording is stored). */
    void play(uint64_t t);
    void record(uint64_t t, bool level);
    void wind(uint64_t t, uint64_t target);
    void stop(uint64_t t);

    /* Keep room on the cassette for n more recorded level changes, taken
     * now: recordings then never move the cassette's list. Changes
     * beyond it are not kept (counted in lost()). Without it the list
     * grows as it must. */
    void reserve_recording(size_t n);
    /* Recorded changes that found no room, and the tape time of the
     * first of them. */
    uint64_t lost() const { return rec_lost_; }
    uint64_t lost_at() const { return rec_lost_at_; }

    /* The write-data line changed at t (recorded while recording). */
    void write_level(uint64_t t, bool level);

    /* The next played change or the arrival at the end of the motion. */
    uint64_t next() const { return next_edge_t_ < arrive_t_ ? next_edge_t_ : arrive_t_; }
    /* Everything due at t; returns what happened (an arrival stops). */
    unsigned run(uint64_t t);

    Motion motion() const { return motion_; }
    uint64_t position(uint64_t t) const;
    bool read_data() const { return level_; }

  private:
    double offset_ns(double tau) const;   /* tape travelled tau ns after play began */
    uint64_t play_time(uint64_t p) const; /* when the head reaches p while playing */
    void schedule_edge();
    bool next_played(uint64_t &p);
    uint64_t random();

    Cassette &c_;
    PlayFlaws flaws_;
    double omega_ = 0, phase_ = 0; /* wow, radians per ns and at the start */
    uint64_t rng_;

    Motion motion_ = Motion::stopped;
    uint64_t pos_;    /* where the motion began (or the tape stands) */
    uint64_t t0_ = 0; /* when the motion began */
    uint64_t target_ = 0;
    uint64_t arrive_t_ = UINT64_MAX;
    bool level_ = false;

    /* playing: the next change on the tape and when it reaches the line */
    size_t edge_i_ = 0;
    /* with silent stretches: the tape's own level under the head, whether
     * the head is in a silent stretch (the next one is silent_i_), and the
     * level played after the change scheduled */
    bool tape_level_ = false, in_silent_ = false, played_level_ = false;
    size_t silent_i_ = 0;
    uint64_t next_edge_t_ = UINT64_MAX;
    uint64_t last_edge_t_ = 0;

    /* recording: onto the cassette's list from index rec_lo_ on; the
     * tape's starting level before it; the room was used up */
    void put(uint64_t p);
    void end_recording(uint64_t to);
    bool rec_level_ = false;
    size_t rec_lo_ = 0;
    size_t rec_dropped_ = 0; /* parked changes it went over, given up for room */
    bool rec_first_high_ = false;
    bool rec_full_ = false;
    /* room was kept (reserve_recording): what is left of it is the list's
     * own room */
    bool rec_room_kept_ = false;
    uint64_t rec_lost_ = 0, rec_lost_at_ = 0, rec_lost_before_ = 0;
};

} // namespace recorder_model

#endif
