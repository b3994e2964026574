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

cz8rl1_gap *cz8rl1_gap_table = nullptr;
uint32_t cz8rl1_gap_room = 0;
uint32_t cz8rl1_gap_count = 0;
uint32_t cz8rl1_gap_bridged = 0;
uint32_t cz8rl1_gap_lost = 0;
uint64_t cz8rl1_gap_max_ticks = 0;

static inline int sample_at(const uint8_t *buf, uint64_t i)
{
    return (buf[i / 8] >> (7 - i % 8)) & 1;
}

/* The first sample in [from, to) whose level differs from the one before
 * it (from is at least 1), or `to`. Bytes of one level are stepped over
 * whole. */
static uint64_t next_change(const uint8_t *buf, uint64_t from, uint64_t to)
{
    int level = sample_at(buf, from - 1);
    const uint8_t same = level ? 0xFF : 0x00;
    uint64_t i = from;
    while (i < to) {
        if (i % 8 == 0 && to - i >= 8 && buf[i / 8] == same) {
            i += 8;
            continue;
        }
        if (sample_at(buf, i) != level)
            return i;
        i++;
    }
    return to;
}

/* Where the shortest run seen so far is looked for: runs are measured
 * in the buffer itself when a hold-up needs the figure, never by the pass
 * on time. A run counts only with a level change at both ends that the
 * loop saw; a lost stretch starts the count afresh behind it. */
static uint64_t gap_scan_at;   /* next sample to look at */
static uint64_t gap_scan_last; /* the last level change found, or UINT64_MAX */
static uint64_t gap_min_run;   /* samples, UINT64_MAX while no run is whole */

static void gap_reset(void)
{
    gap_scan_at = 1;
    gap_scan_last = UINT64_MAX;
    gap_min_run = UINT64_MAX;
    cz8rl1_gap_count = 0;
    cz8rl1_gap_bridged = 0;
    cz8rl1_gap_lost = 0;
    cz8rl1_gap_max_ticks = 0;
}

static void gap_scan(const uint8_t *buf, uint64_t to)
{
    while (gap_scan_at < to) {
        uint64_t c = next_change(buf, gap_scan_at, to);
        if (c == to)
            break;
        if (gap_scan_last != UINT64_MAX && c - gap_scan_last < gap_min_run)
            gap_min_run = c - gap_scan_last;
        gap_scan_last = c;
        gap_scan_at = c + 1;
    }
    if (gap_scan_at < to)
        gap_scan_at = to;
}

/* The loop's state as the hold-up sees it; copied in and out only on a
 * late pass, so that the pass on time keeps it all in registers. */
struct capture_pass {
    uint8_t *buf;
    uint64_t bits; /* samples the buffer holds */
    uint64_t at;   /* next sample to store */
    uint64_t period;
    const uint64_t *threshold;
    uint8_t lbyte;
    uint8_t tracked;
    int level;
    int32_t silence;
    int32_t limit;
    uint32_t edge;
    uint64_t *phase;
    uint8_t in; /* the port as the hold-up left it */
};

/* `n` samples of the level from s->at on, short of the silence limit and
 * the buffer's end: how many were stored. */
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

/* A late pass with -g. `first` is the deadline of the first sample not
 * taken on time, `seen` the time the line was last seen on time (the
 * hold-up began after it). The line is read again now: the samples whose
 * deadlines went by are filled, as a bridged gap or a lost one, and
 * tickbase is left on the grid the loop goes on with. 1: the capture ends
 * (the recorder stopped, the buffer is full, the silence limit ran out),
 * 2: the table is full (nothing done), 0: go on. */
static int gap_over(capture_pass *s, uint64_t first, uint64_t seen, uint16_t rport, uint8_t rbase,
                    uint8_t inmask, uint8_t rdata, uint8_t busy)
{
    if (cz8rl1_gap_count >= cz8rl1_gap_room)
        return 2;
    uint8_t in = (plat_inb(rport) ^ rbase) & inmask;
    uint64_t now = ticker();
    const uint64_t period = s->period;
    const uint64_t n = (now - first) / period + 1;
    const uint64_t span = now - seen;
    const bool change = ((in ^ s->tracked) & rdata) != 0;
    const uint64_t start = s->at;

    gap_scan(s->buf, start);
    const bool bridged = !(in & busy) && gap_min_run != UINT64_MAX && span < gap_min_run * period;
    if (span > cz8rl1_gap_max_ticks)
        cz8rl1_gap_max_ticks = span;

    uint64_t filled;
    if (bridged && change) {
        /* the one change in the middle of the hold-up, the grid set by it
         * as by a change the loop saw there */
        const uint64_t mid = seen + span / 2;
        uint64_t before = mid > first ? (mid - first + period - 1) / period : 0;
        if (before > n)
            before = n;
        filled = gap_fill(s, before, 1);
        if (filled < before)
            goto full;
        const uint64_t last = before ? first + (before - 1) * period : first - period;
        s->phase[s->level] += mid - last;
        const int old = s->level;
        gap_flip(s, rdata);
        tickbase = mid - s->threshold[old];
        const uint64_t after = now >= tickbase + period ? (now - tickbase) / period : 0;
        uint64_t more = gap_fill(s, after, 1);
        filled += more;
        tickbase += more * period;
        if (more < after)
            goto full;
    } else if (bridged) {
        filled = gap_fill(s, n, 1);
        tickbase = first + (filled ? filled - 1 : 0) * period;
        if (filled < n)
            goto full;
    } else {
        /* lost: the missed samples take the level the line has now, so
         * that the first level change behind them is one the loop saw.
         * They do not count as silence: the line was not watched, and a
         * capture must not end on a silence nobody saw. */
        if (change) {
            const int old = s->level;
            gap_flip(s, rdata);
            filled = gap_fill(s, n, 0);
            tickbase = now - s->threshold[old];
            if (filled < n)
                goto full;
        } else {
            filled = gap_fill(s, n, 0);
            tickbase = first + (filled ? filled - 1 : 0) * period;
            if (filled < n)
                goto full;
        }
        /* no run is counted across it */
        gap_scan_last = UINT64_MAX;
        gap_scan_at = s->at;
    }
    s->in = in;
    {
        cz8rl1_gap &g = cz8rl1_gap_table[cz8rl1_gap_count++];
        g.start = static_cast<uint32_t>(start);
        g.length = static_cast<uint32_t>(filled);
        g.lost = bridged ? CZ8RL1_GAP_BRIDGED : CZ8RL1_GAP_LOST;
        if (bridged)
            cz8rl1_gap_bridged++;
        else
            cz8rl1_gap_lost++;
    }
    /* the recorder stopped during the hold-up, or the buffer's end or the
     * silence limit came with its last sample */
    return (in & busy) || s->at >= s->bits || s->silence <= 0 ? 1 : 0;

full:
    /* the buffer's end or the silence limit came inside the hold-up */
    {
        cz8rl1_gap &g = cz8rl1_gap_table[cz8rl1_gap_count++];
        g.start = static_cast<uint32_t>(start);
        g.length = static_cast<uint32_t>(s->at - start);
        g.lost = bridged ? CZ8RL1_GAP_BRIDGED : CZ8RL1_GAP_LOST;
        if (bridged)
            cz8rl1_gap_bridged++;
        else
            cz8rl1_gap_lost++;
    }
    s->in = in;
    return 1;
}

/* After the capture: each lost stretch runs on to the first level change
 * behind its hold-up (or the capture's end), and swallows any hold-up
 * that came inside it. */
static void gap_finish(const uint8_t *buf, uint64_t samples)
{
    uint32_t out = 0;
    for (uint32_t i = 0; i < cz8rl1_gap_count; i++) {
        cz8rl1_gap g = cz8rl1_gap_table[i];
        uint64_t s = g.start;
        uint64_t e = s + g.length;
        if (s >= samples)
            break;
        if (e > samples)
            e = samples;
        if (g.lost)
            e = e == 0 ? next_change(buf, 1, samples) : next_change(buf, e, samples);
        if (out > 0) {
            cz8rl1_gap &prev = cz8rl1_gap_table[out - 1];
            uint64_t pe = static_cast<uint64_t>(prev.start) + prev.length;
            if (prev.lost && s < pe) {
                if (e > pe)
                    prev.length = static_cast<uint32_t>(e - prev.start);
                continue;
            }
        }
        g.length = static_cast<uint32_t>(e - s);
        cz8rl1_gap_table[out++] = g;
    }
    cz8rl1_gap_count = out;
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
    const bool gaps = cz8rl1_gap_room != 0 && cz8rl1_gap_table != nullptr;
    const uint64_t bits = static_cast<uint64_t>(*size) * 8;
    gap_reset();

    cz8rl1_progress = 0;
    plat_break_request = 0;
    plat_loop_running = 1;
    disable();
    tickbase = ticker();
    for (;;) {
        /* port first, then the time stamp */
        uint8_t in = (plat_inb(rport) ^ rbase) & inmask;
        uint64_t elapsed = ticker() - tickbase;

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
            uint64_t behind = ticker() - tickbase;
            if (behind >= period) {
                /* the user's stop request itself can make the pass late
                 * (the signal is taken on this CPU): then it is a break */
                if (plat_break_request)
                    break;
                if (gaps) {
                    /* the sample just stored was taken late: it is the
                     * first of the gap, the line last seen on time no
                     * earlier than the deadline before it */
                    uint64_t at = static_cast<uint64_t>(p - buf) * 8 + (7 - __builtin_ctz(bit)) - 1;
                    buf[at / 8] &= static_cast<uint8_t>(~(0x80 >> (at % 8)));
                    capture_pass s = {buf,   bits,        at,    period, threshold, lbyte, tracked,
                                      level, silence + 1, limit, edge,   phase,     0};
                    int r = gap_over(&s, tickbase, tickbase - period, rport, rbase, inmask, rdata, busy);
                    if (r != 2) {
                        p = buf + s.at / 8;
                        bit = static_cast<uint8_t>(0x80 >> (s.at % 8));
                        lbyte = s.lbyte;
                        tracked = s.tracked;
                        level = s.level;
                        silence = s.silence;
                        edge = s.edge;
                        cz8rl1_progress = static_cast<uint64_t>(edge) << 32 | static_cast<uint32_t>(p - buf);
                        if (r == 1)
                            break;
                        continue;
                    }
                    /* the table is full: as without -g, the stored sample
                     * kept */
                    buf[at / 8] |= static_cast<uint8_t>((0x80 >> (at % 8)) & lbyte);
                }
                cz8rl1_late_ticks = behind;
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
            if (behind >= period) {
                if (plat_break_request)
                    break;
                if (gaps) {
                    /* the change was seen on time, the hold-up came after */
                    uint64_t at = static_cast<uint64_t>(p - buf) * 8 + (7 - __builtin_ctz(bit));
                    capture_pass s = {buf,   bits,    at,    period, threshold, lbyte, tracked,
                                      level, silence, limit, edge,   phase,     0};
                    int r = gap_over(&s, tickbase + period, tickbase + threshold[level ^ 1], rport, rbase,
                                     inmask, rdata, busy);
                    if (r != 2) {
                        p = buf + s.at / 8;
                        bit = static_cast<uint8_t>(0x80 >> (s.at % 8));
                        lbyte = s.lbyte;
                        tracked = s.tracked;
                        level = s.level;
                        silence = s.silence;
                        edge = s.edge;
                        cz8rl1_progress = static_cast<uint64_t>(edge) << 32 | static_cast<uint32_t>(p - buf);
                        if (r == 1)
                            break;
                        continue;
                    }
                }
                cz8rl1_late_ticks = behind;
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
        gap_finish(buf, static_cast<uint64_t>(*size) * 8);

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
