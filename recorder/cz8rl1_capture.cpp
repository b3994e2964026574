/*
 * Capture: sample the read-data line once per sample period, with
 * interrupts masked, into a bit stream (earliest sample in bit 7).
 *
 * The sampling grid follows the signal: at every level change the next
 * sample deadline is put (period - threshold) after the pass that saw the
 * change, so each level is sampled near the middle of its first period
 * whatever the tape's speed error. Deadlines are chained on tickbase, so
 * the cost of a pass never accumulates as drift. Nothing is divided or
 * computed in floating point inside the loop.
 *
 * Late passes. The line is only known where a pass reads it: a level
 * change is put where the first pass after it reads it, so it lands up to
 * the time since the pass before late, and a pulse whose two changes both
 * fall between two reads leaves no trace at all. A sample is stored by
 * the first pass after its deadline with the level the pass before read.
 * How far apart two reads may be follows from what a capture promises:
 * each run within the tolerance with which captures are compared, 25 % of
 * the run but never less than one sample period. The grid rounds each run
 * to whole samples the same way in every capture; two changes placed e1
 * and e2 later than a capture on time would place them leave the run
 * between them less than a period plus |e2 - e1| off, so one sample at
 * most while |e2 - e1| stays under a period, which holds at every length
 * of run, the shortest ones of two to four samples (where 25 % is less
 * than a period) included. Hence:
 *   - on time: a pass at most half a period after the one before (every
 *     change placed within half a period of where it was, whatever the
 *     places of its neighbours); a sample is then never stored from a
 *     reading older than half a period;
 *   - bridged: a longer hold-up of at most three quarters of a period,
 *     with a change across it placed in its middle (within three eighths
 *     of a period, so |e2 - e1| stays under a period beside a change seen
 *     on time), and none hidden that matters: a pulse that fits into it is
 *     shorter than a period, below what the grid keeps apart anyway;
 *   - lost: anything longer (a pulse of a period or more can vanish in
 *     it, a change move by more), or the recorder stopping during it.
 * A hold-up is measured from the last pass on time, so a string of passes
 * each a little late cannot add up unseen. Without a gap table a bridged
 * hold-up goes by and a lost one ends the capture as too slow; with one,
 * each is a row of the table.
 */
#include <cstring>

#include "cz8rl1.h"
#include "cz8rl1_lines.h"
#include "realtime.h"

static uint64_t threshold_ticks(uint64_t period, double percent)
{
    double t = static_cast<double>(period) * percent / 100.0;
    /* negative (and NaN) percentages adjust by nothing */
    if (!(t > 0))
        return 0;
    if (t >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

/* Samples `at` to `at + n - 1` (bit numbers, bit 7 of the first byte is
 * 0) all of one level, as the loop stores them one by one; the buffer is
 * cleared beforehand, so a LOW level leaves it as it is. */
static void fill_samples(uint8_t *buf, uint64_t at, uint64_t n, uint8_t lbyte)
{
    if (!lbyte)
        return;
    for (; n && at % 8; n--, at++)
        buf[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
    std::memset(buf + at / 8, 0xFF, n / 8);
    at += n / 8 * 8;
    for (n %= 8; n; n--, at++)
        buf[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
}

cz8rl1_capture_in cz8rl1_capture_setup = {nullptr, 0};
cz8rl1_capture_out cz8rl1_capture_report = {0, 0, 0, 0, 0};

static void gap_reset(void)
{
    cz8rl1_capture_report.gap_count = 0;
    cz8rl1_capture_report.gap_bridged = 0;
    cz8rl1_capture_report.gap_lost = 0;
    cz8rl1_capture_report.gap_max_ticks = 0;
}

/* One row of the gap table: the samples [start, start + length) of a
 * hold-up of `ticks`. The caller has made sure there is room. */
static void gap_record(uint64_t start, uint64_t length, uint32_t cls, uint64_t ticks)
{
    cz8rl1_gap &g = cz8rl1_capture_setup.gap_table[cz8rl1_capture_report.gap_count++];
    g.start = static_cast<uint32_t>(start);
    g.length = static_cast<uint32_t>(length);
    g.lost = cls;
    g.ticks = ticks;
    if (cls == CZ8RL1_GAP_BRIDGED)
        cz8rl1_capture_report.gap_bridged++;
    else
        cz8rl1_capture_report.gap_lost++;
    if (ticks > cz8rl1_capture_report.gap_max_ticks)
        cz8rl1_capture_report.gap_max_ticks = ticks;
}

/* The loop's state as a hold-up sees it; copied out and back only on a
 * late pass, so that the pass on time keeps it all in registers. */
struct capture_pass {
    uint8_t *buf;
    uint64_t bits; /* samples the buffer holds */
    uint64_t at;   /* next sample to store */
    uint64_t period;
    uint64_t on_time; /* longest a pass may follow the one before: half a period */
    uint64_t bridge;  /* longest hold-up bridged */
    const uint64_t *threshold;
    uint64_t base; /* tickbase: the next deadline is base + period */
    uint64_t seen; /* when the line was last read on time */
    uint8_t lbyte;
    uint8_t tracked;
    int level;
    int32_t silence;
    int32_t limit;
    uint32_t edge;
    uint64_t *phase;
};

/* `n` samples of the level from s->at on, short of the silence limit (when
 * they count as silence) and the buffer's end: how many were stored. */
static uint64_t gap_fill(capture_pass *s, uint64_t n, int count_silence)
{
    uint64_t room = s->bits - s->at;
    if (n > room)
        n = room;
    if (count_silence && n > static_cast<uint64_t>(s->silence))
        n = static_cast<uint64_t>(s->silence);
    fill_samples(s->buf, s->at, n, s->lbyte);
    s->at += n;
    if (count_silence)
        s->silence -= static_cast<int32_t>(n);
    return n;
}

static void gap_flip(capture_pass *s, uint8_t rdata)
{
    s->edge++;
    s->level ^= 1;
    s->tracked ^= rdata;
    s->lbyte = static_cast<uint8_t>(~s->lbyte);
    s->silence = s->limit;
}

/* Samples whose deadlines, base + k * period for k from 1 on, are not
 * after `t`. */
static inline uint64_t deadlines_by(uint64_t base, uint64_t period, uint64_t t)
{
    return t >= base + period ? (t - base) / period : 0;
}

enum { HOLD_GO = 0, HOLD_END = 1, HOLD_LATE = 2 };

/* A pass that came more than s->on_time after the one before: the line
 * went unseen since s->seen. It is read again, between two time stamps no
 * further apart than a pass on time, and the samples whose deadlines went
 * by are filled:
 *   - bridged (a hold-up of at most s->bridge, the recorder still
 *     playing): a change across it is put in its middle, the grid set by
 *     it as by a change the loop saw there; the samples count as silence
 *     as any others;
 *   - lost (anything longer): the samples take the level the line has
 *     now, so that a change in the hold-up stands at its first sample and
 *     the first level change behind them is one the loop saw, and they are
 *     no silence (nobody watched the line).
 * With a table (-g) each is a row of it; without one a bridged hold-up
 * leaves none (the capture is as right as on time) and a lost one ends the
 * capture as too slow. HOLD_GO: go on; HOLD_END: the recorder stopped, the
 * buffer is full or the silence limit ran out; HOLD_LATE: too slow or the
 * table is full, nothing done. */
static int hold_up(capture_pass *s, uint64_t stamp, uint16_t rport, uint8_t rbase, uint8_t inmask,
                   uint8_t rdata, uint8_t busy)
{
    const bool table = cz8rl1_capture_setup.gap_room != 0 && cz8rl1_capture_setup.gap_table != nullptr;
    uint64_t a = stamp, b;
    uint8_t in;
    /* a hold-up may come between the read and its time stamp too: a few
     * tries for a read that lies within a pass's time of its stamp. The
     * deadlines are all due: no pass to cross for a virtual processor. */
    plat_pass_deadline(stamp);
    for (int tries = 0;; tries++) {
        in = (plat_inb(rport) ^ rbase) & inmask;
        b = ticker();
        if (b - a <= s->on_time || tries == 3)
            break;
        a = b;
    }
    const uint64_t period = s->period;
    const uint64_t held = b - s->seen;
    const bool change = ((in ^ s->tracked) & rdata) != 0;
    const bool stopped = (in & busy) != 0;
    const bool bridged = !stopped && held <= s->bridge;
    if (table ? cz8rl1_capture_report.gap_count >= cz8rl1_capture_setup.gap_room : !bridged)
        return HOLD_LATE;

    const uint64_t start = s->at;
    const uint64_t due = deadlines_by(s->base, period, b);
    bool full = false;
    if (bridged && change) {
        const uint64_t mid = s->seen + held / 2;
        const uint64_t before = deadlines_by(s->base, period, mid);
        full = gap_fill(s, before, 1) < before;
        if (!full) {
            s->phase[s->level] += mid - (s->base + before * period);
            const int old = s->level;
            gap_flip(s, rdata);
            s->base = mid - s->threshold[old];
            const uint64_t after = deadlines_by(s->base, period, b);
            const uint64_t got = gap_fill(s, after, 1);
            s->base += got * period;
            full = got < after;
        }
    } else if (bridged) {
        const uint64_t got = gap_fill(s, due, 1);
        s->base += got * period;
        full = got < due;
    } else if (change) {
        const int old = s->level;
        gap_flip(s, rdata);
        full = gap_fill(s, due, 0) < due;
        s->base = b - s->threshold[old];
    } else {
        const uint64_t got = gap_fill(s, due, 0);
        s->base += got * period;
        full = got < due;
    }
    s->seen = b;
    if (table) {
        /* a change bridged where no deadline fell: the sample after it is
         * the one whose level depended on where it was put */
        uint64_t length = s->at - start;
        if (bridged && change && length == 0)
            length = 1;
        if (length > 0 || !bridged)
            gap_record(start, length, bridged ? CZ8RL1_GAP_BRIDGED : CZ8RL1_GAP_LOST, held);
    }
    return stopped || full || s->at >= s->bits || s->silence <= 0 ? HOLD_END : HOLD_GO;
}

/* After the capture: each lost stretch is the samples its hold-up missed
 * and the first one behind them, whose level a change late in the hold-up
 * may have set (a hold-up between two deadlines misses none and is still
 * a sample); the samples behind it are read on time, so that a hold-up in
 * a long run (the leading silence, the blank between two programs) leaves
 * that run known but for its own stretch, which a further pass can tell.
 * A stretch swallows any hold-up that came inside it; rows beyond the
 * capture's end go. */
static void gap_finish(uint64_t samples)
{
    uint32_t out = 0;
    for (uint32_t i = 0; i < cz8rl1_capture_report.gap_count; i++) {
        cz8rl1_gap g = cz8rl1_capture_setup.gap_table[i];
        uint64_t s = g.start;
        uint64_t e = s + g.length;
        if (s >= samples)
            break;
        if (e > samples)
            e = samples;
        if (g.lost && e < samples)
            e++;
        if (out > 0) {
            cz8rl1_gap &prev = cz8rl1_capture_setup.gap_table[out - 1];
            uint64_t pe = static_cast<uint64_t>(prev.start) + prev.length;
            if (prev.lost && s < pe) {
                if (e > pe)
                    prev.length = static_cast<uint32_t>(e - prev.start);
                if (g.ticks > prev.ticks)
                    prev.ticks = g.ticks;
                continue;
            }
        }
        g.length = static_cast<uint32_t>(e - s);
        cz8rl1_capture_setup.gap_table[out++] = g;
    }
    cz8rl1_capture_report.gap_count = out;
}

int CZ8RL1_read_data(uint8_t *buf, uint32_t *size, int32_t *edges, int ctrl, int rate, double *jitter_lo,
                     double *jitter_hi, int idle_sec)
{
    int64_t limit64 = static_cast<int64_t>(idle_sec) * rate;
    if (*size < 1 || rate < 1 || limit64 < 1) {
        /* no sample period or no room: nothing is sampled */
        *size = 0;
        *edges = 0;
        *jitter_lo = 0.0;
        *jitter_hi = 0.0;
        return CZ8RL1_ERR_ARGS;
    }

    const uint64_t period = ticks_per_sec / static_cast<uint64_t>(rate);
    std::memset(buf, 0, *size);
    uint8_t *p = buf;
    uint8_t *const end = buf + *size;

    uint64_t threshold[2] = {threshold_ticks(period, *jitter_lo), threshold_ticks(period, *jitter_hi)};
    /* a silence longer than the buffer cannot end the capture anyway */
    const int32_t limit = limit64 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit64);
    int32_t silence = limit;
    const uint8_t inmask = cz8rl1_rm_rdata | (ctrl ? cz8rl1_rm_busy : 0);
    const uint8_t rdata = cz8rl1_rm_rdata;
    const uint8_t busy = cz8rl1_rm_busy;
    const uint16_t rport = cz8rl1_rport;
    const uint8_t rbase = cz8rl1_rp_base;

    uint32_t edge = 0;
    uint64_t phase[2] = {0, 0};
    int result = 0;
    int level = 0;       /* 0 LOW, 1 HIGH */
    uint8_t tracked = 0; /* masked input byte that goes with the level */
    uint8_t lbyte = 0x00;
    uint8_t bit = 0x80;

    /* gap mode: a late pass is recorded and sampling goes on */
    const bool gaps = cz8rl1_capture_setup.gap_room != 0 && cz8rl1_capture_setup.gap_table != nullptr;
    const uint64_t bits = static_cast<uint64_t>(*size) * 8;
    gap_reset();
    /* the rule for late passes (see the comment at the top) */
    const uint64_t on_time = period / 2;
    const uint64_t bridge = period * 3 / 4;

    cz8rl1_progress = 0;
    plat_break_request = 0;
    plat_loop_running = 1;
    plat_pass_limit(on_time);
    disable();
    tickbase = ticker();
    uint64_t seen = tickbase; /* the last pass on time */
    for (;;) {
        /* port first, then the time stamp */
        uint8_t in = (plat_inb(rport) ^ rbase) & inmask;
        const uint64_t now = ticker();
        uint64_t elapsed = now - tickbase;

        if (now - plat_pass_seen(seen) > on_time) {
            /* the user's stop request itself can make the pass late (the
             * signal is taken on this CPU): then it is a break */
            if (plat_break_request)
                break;
            capture_pass s = {
                buf,       bits,     static_cast<uint64_t>(p - buf) * 8 + (7 - __builtin_ctz(bit)),
                period,    on_time,  bridge,
                threshold, tickbase, plat_pass_seen(seen),
                lbyte,     tracked,  level,
                silence,   limit,    edge,
                phase};
            const int r = hold_up(&s, now, rport, rbase, inmask, rdata, busy);
            if (r == HOLD_LATE) {
                cz8rl1_capture_report.late_ticks = now - s.seen;
                result = CZ8RL1_LATE_SAMPLE;
                break;
            }
            p = buf + s.at / 8;
            bit = static_cast<uint8_t>(0x80 >> (s.at % 8));
            lbyte = s.lbyte;
            tracked = s.tracked;
            level = s.level;
            silence = s.silence;
            edge = s.edge;
            tickbase = s.base;
            seen = s.seen;
            cz8rl1_progress = static_cast<uint64_t>(edge) << 32 | static_cast<uint32_t>(p - buf);
            if (r == HOLD_END)
                break;
            plat_pass_deadline(tickbase + period);
            continue;
        }
        seen = now;

        if (elapsed >= period) {
            tickbase += period;
            elapsed -= period;
            *p |= bit & lbyte;
            bit >>= 1;
            if (!bit) {
                bit = 0x80;
                ++p;
                /* for a display on another CPU; one store per byte */
                cz8rl1_progress = static_cast<uint64_t>(edge) << 32 | static_cast<uint32_t>(p - buf);
                if (p == end)
                    break;
            }
            if (--silence == 0)
                break;
            /* without a gap table the deadline already gone ends it; with
             * one the next pass finds the hold-up and measures it from
             * this pass */
            uint64_t behind = ticker() - tickbase;
            if (behind >= period && !gaps) {
                if (plat_break_request)
                    break;
                cz8rl1_capture_report.late_ticks = behind;
                result = CZ8RL1_LATE_SAMPLE;
                break;
            }
        }

        if (in != tracked) {
            phase[level] += elapsed;
            tickbase += elapsed - threshold[level];
            edge++;
            level ^= 1;
            tracked ^= rdata;
            lbyte = static_cast<uint8_t>(~lbyte);
            silence = limit;
            uint64_t behind = ticker() - tickbase;
            if (behind >= period && !gaps) {
                if (plat_break_request)
                    break;
                cz8rl1_capture_report.late_ticks = behind;
                result = CZ8RL1_LATE_EDGE;
                break;
            }
        }

        /* the recorder stopped, or the user asked to stop: one test of
         * both, the request being a single memory read */
        if ((in & busy) | plat_break_request)
            break;
        /* Whole sample periods ahead in which a virtual processor knows the
         * line stays put: each is one more sample of the level, short of
         * the silence limit and the buffer's end, which the next deadline
         * pass meets itself. None on a real processor. */
        {
            const uint64_t bits_left = static_cast<uint64_t>(end - p) * 8 - (7 - __builtin_ctz(bit));
            const uint64_t most = bits_left < static_cast<uint64_t>(silence) ? bits_left : silence;
            if (uint64_t quiet = plat_quiet_periods(tickbase, period, most - 1)) {
                tickbase += quiet * period;
                silence -= static_cast<int32_t>(quiet);
                uint64_t at = static_cast<uint64_t>(p - buf) * 8 + (7 - __builtin_ctz(bit));
                fill_samples(buf, at, quiet, lbyte);
                at += quiet;
                p = buf + at / 8;
                bit = static_cast<uint8_t>(0x80 >> (at % 8));
                cz8rl1_progress = static_cast<uint64_t>(edge) << 32 | static_cast<uint32_t>(p - buf);
            }
        }
        /* the next deadline, for a processor that can skip quiet passes */
        plat_pass_deadline(tickbase + period);
    }
    enable();
    plat_loop_running = 0;

    if (result == 0) {
        if (silence == 0)
            result = CZ8RL1_END_SILENCE;
        else if (p == end)
            result = CZ8RL1_END_FULL;
        else if (plat_break_request)
            result = CZ8RL1_END_BREAK;
        else
            result = CZ8RL1_END_BUSY;
    }
    *size = static_cast<uint32_t>(p - buf);
    if (gaps)
        gap_finish(static_cast<uint64_t>(*size) * 8);

    if (edge == 0) {
        *jitter_lo = 0.0;
        *jitter_hi = 0.0;
        *edges = 0;
    } else {
        *edges = static_cast<int32_t>(edge);
        /* the two kinds of edge alternate, so each is half the count */
        *jitter_lo = static_cast<double>((2 * phase[1]) / edge) / static_cast<double>(period);
        *jitter_hi = static_cast<double>((2 * phase[0]) / edge) / static_cast<double>(period);
    }
    return result;
}
