#include "transport.h"

#include <cmath>
#include <utility>

namespace recorder_model
{

namespace
{
constexpr double two_pi = 6.283185307179586476925;
}

Transport::Transport(Cassette &c, uint64_t pos, const PlayFlaws &flaws)
    : c_(c), flaws_(flaws), rng_(flaws.seed), pos_(pos < c.length ? pos : c.length)
{
    if (flaws_.wow != 0) {
        omega_ = two_pi * flaws_.wow_hz / 1e9;
        /* the speed variation does not start at the same point of its cycle
         * on every run, only on every run with the same seed */
        phase_ = two_pi * double(random() >> 11) / double(1ull << 53);
    }
}

uint64_t Transport::random()
{
    /* splitmix64: small, fast and the same on every platform */
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Transport::offset_ns(double tau) const
{
    /* speed * (1 + wow * sin(omega * tau + phase)), integrated from 0 */
    double off = tau;
    if (flaws_.wow != 0)
        off += flaws_.wow / omega_ * (std::cos(phase_) - std::cos(omega_ * tau + phase_));
    return flaws_.speed * off;
}

uint64_t Transport::play_time(uint64_t p) const
{
    uint64_t d = p - pos_;
    if (flaws_.wow == 0 && flaws_.speed == 1)
        return t0_ + d;
    if (flaws_.wow == 0)
        return t0_ + uint64_t(std::llround(double(d) / flaws_.speed));
    double tau = double(d) / flaws_.speed;
    for (int i = 0; i < 40; i++) {
        double f = offset_ns(tau) - double(d);
        tau -= f / (flaws_.speed * (1 + flaws_.wow * std::sin(omega_ * tau + phase_)));
        if (std::fabs(f) < 0.25)
            break;
    }
    return t0_ + (tau > 0 ? uint64_t(std::llround(tau)) : 0);
}

uint64_t Transport::position(uint64_t t) const
{
    uint64_t dt = t - t0_;
    uint64_t p = pos_;
    switch (motion_) {
    case Motion::stopped:
        break;
    case Motion::play:
        if (flaws_.wow == 0 && flaws_.speed == 1) {
            p = pos_ + dt;
        } else {
            double off = offset_ns(double(dt));
            p = pos_ + (off > 0 ? uint64_t(std::llround(off)) : 0);
        }
        break;
    case Motion::record:
        p = pos_ + dt;
        break;
    case Motion::wind: {
        uint64_t moved = wind_speed * dt;
        if (target_ >= pos_)
            p = moved >= target_ - pos_ ? target_ : pos_ + moved;
        else
            p = moved >= pos_ - target_ ? target_ : pos_ - moved;
        return p;
    }
    }
    return p < c_.length ? p : c_.length;
}

/* The next place on the tape where the played level changes: the tape's
 * own changes, hidden where a stretch plays as silence, and the edges of
 * those stretches where the tape is HIGH. */
bool Transport::next_played(uint64_t &p)
{
    const auto &silent = flaws_.silent;
    const size_t n = c_.edges.size();
    while (edge_i_ < n || silent_i_ < silent.size()) {
        uint64_t e = edge_i_ < n ? c_.edges[edge_i_] : UINT64_MAX;
        uint64_t w = UINT64_MAX;
        if (silent_i_ < silent.size())
            w = in_silent_ ? silent[silent_i_].second : silent[silent_i_].first;
        uint64_t q = e < w ? e : w;
        if (e == q) {
            tape_level_ = !tape_level_;
            edge_i_++;
        }
        if (w == q) {
            if (in_silent_)
                silent_i_++;
            in_silent_ = !in_silent_;
        }
        bool played = !in_silent_ && tape_level_;
        if (played != played_level_) {
            played_level_ = played;
            p = q;
            return true;
        }
    }
    return false;
}

void Transport::schedule_edge()
{
    uint64_t p;
    if (flaws_.silent.empty()) {
        if (edge_i_ >= c_.edges.size()) {
            next_edge_t_ = UINT64_MAX;
            return;
        }
        p = c_.edges[edge_i_++];
    } else if (!next_played(p)) {
        next_edge_t_ = UINT64_MAX;
        return;
    }
    uint64_t t = play_time(p);
    if (flaws_.jitter_ns) {
        uint64_t span = 2 * flaws_.jitter_ns + 1;
        int64_t r = int64_t(random() % span) - int64_t(flaws_.jitter_ns);
        t = r < 0 && uint64_t(-r) > t ? 0 : uint64_t(int64_t(t) + r);
    }
    /* a change moved past its neighbour would vanish: keep the order */
    if (t <= last_edge_t_)
        t = last_edge_t_ + 1;
    next_edge_t_ = t;
}

void Transport::play(uint64_t t)
{
    stop(t);
    motion_ = Motion::play;
    t0_ = t;
    arrive_t_ = play_time(c_.length);
    edge_i_ = c_.next_edge(pos_);
    level_ = c_.level_at(pos_);
    if (!flaws_.silent.empty()) {
        const auto &silent = flaws_.silent;
        tape_level_ = level_;
        silent_i_ = 0;
        while (silent_i_ < silent.size() && silent[silent_i_].second <= pos_)
            silent_i_++;
        in_silent_ = silent_i_ < silent.size() && silent[silent_i_].first <= pos_;
        level_ = played_level_ = !in_silent_ && tape_level_;
    }
    last_edge_t_ = t;
    schedule_edge();
}

void Transport::record(uint64_t t, bool level)
{
    stop(t);
    motion_ = Motion::record;
    t0_ = t;
    arrive_t_ = t + (c_.length - pos_);
    rec_level_ = level;
    /* The recording goes straight onto the cassette's list: what follows
     * the head is set aside (nothing, on blank tape behind the last
     * recording) and put back behind the recording when it stops. */
    EdgeList &e = c_.edges;
    rec_lo_ = e.lower_bound(pos_);
    rec_first_high_ = c_.first_high;
    rec_full_ = false;
    rec_dropped_ = 0;
    rec_lost_before_ = rec_lost_;
    e.park(rec_lo_);
    if (pos_ == 0)
        c_.first_high = level;
    else if ((rec_first_high_ ^ (rec_lo_ & 1)) != level)
        put(pos_); /* the level changes where the recording begins */
}

void Transport::put(uint64_t p)
{
    EdgeList &e = c_.edges;
    if (p == 0) {
        /* at the tape's very start: the level it starts with */
        c_.first_high = !c_.first_high;
        return;
    }
    if (rec_full_) {
        rec_lost_++;
        return;
    }
    if (e.size() > rec_lo_ && e.back() == p) {
        /* two changes at one place cancel */
        e.pop_back();
        return;
    }
    /* one place is kept for the change where the recording ends; the old
     * changes the recording has gone over (those before p: it may yet
     * stop at p itself and leave one there) give theirs */
    if (rec_room_kept_ && e.room() <= 1)
        rec_dropped_ += e.drop_parked_upto(p - 1);
    if (rec_room_kept_ && e.room() <= 1) {
        rec_full_ = true;
        if (!rec_lost_)
            rec_lost_at_ = p;
        rec_lost_++;
        return;
    }
    e.push_back(p);
}

void Transport::wind(uint64_t t, uint64_t target)
{
    stop(t);
    if (target > c_.length)
        target = c_.length;
    motion_ = Motion::wind;
    t0_ = t;
    target_ = target;
    uint64_t dist = target >= pos_ ? target - pos_ : pos_ - target;
    arrive_t_ = t + (dist + wind_speed - 1) / wind_speed;
}

void Transport::stop(uint64_t t)
{
    if (motion_ == Motion::stopped)
        return;
    uint64_t p = position(t);
    if (motion_ == Motion::record)
        end_recording(p);
    pos_ = p;
    motion_ = Motion::stopped;
    level_ = false;
    arrive_t_ = next_edge_t_ = UINT64_MAX;
}

void Transport::end_recording(uint64_t to)
{
    EdgeList &e = c_.edges;
    if (to <= pos_) {
        /* nothing went onto the tape: it stays as it was, and nothing of
         * it was lost */
        rec_lost_ = rec_lost_before_;
        e.truncate(rec_lo_);
        c_.first_high = rec_first_high_;
        e.unpark(0);
        return;
    }
    /* changes at or after the place it stopped never reached the tape */
    while (e.size() > rec_lo_ && e.back() >= to)
        e.pop_back();
    /* the old recording goes on behind it: the level changes there where
     * the two differ, and the old changes up to that place are gone */
    const size_t gone = e.parked_upto(to);
    const bool after = rec_first_high_ ^ ((rec_lo_ + rec_dropped_ + gone) & 1);
    const bool end_level = c_.first_high ^ (e.size() & 1);
    if (to < c_.length && end_level != after)
        e.push_back(to);
    e.unpark(gone);
}

void Transport::reserve_recording(size_t n)
{
    /* all of it now, and the list's stretch indexes for the whole tape:
     * the list never moves while the tape records, nor when it stops */
    rec_room_kept_ = n > 0;
    c_.edges.reserve(c_.edges.size() + n + 1);
    c_.edges.reserve_span(c_.length);
}

void Transport::write_level(uint64_t t, bool level)
{
    if (motion_ != Motion::record || level == rec_level_)
        return;
    rec_level_ = level;
    put(pos_ + (t - t0_));
}

unsigned Transport::run(uint64_t t)
{
    unsigned ev = none;
    while (motion_ != Motion::stopped) {
        if (next_edge_t_ < arrive_t_ && next_edge_t_ <= t) {
            level_ = !level_;
            last_edge_t_ = next_edge_t_;
            schedule_edge();
            ev |= edge;
            continue;
        }
        if (arrive_t_ <= t) {
            stop(arrive_t_);
            ev |= arrived;
        }
        break;
    }
    return ev;
}

} // namespace recorder_model
