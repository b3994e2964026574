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
                if (!plat_break_request) {
                    cz8rl1_late_ticks = behind;
                    result = CZ8RL1_LATE_SAMPLE;
                }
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
                if (!plat_break_request) {
                    cz8rl1_late_ticks = behind;
                    result = CZ8RL1_LATE_EDGE;
                }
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
