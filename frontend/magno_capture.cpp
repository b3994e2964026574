/*
 * The capture session that R and V share (W -v through V): the settings
 * shown, the buffer and gap table made, the tape started, captured by the
 * sampling loop and stopped with the loop's end reported, and the rewind
 * before a further pass or a read-back.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture_gaps.h"
#include "cz8rl1.h"
#include "magno.h"
#include "platform.h"
#include "realtime.h"

/* Microseconds of a tick count, to the nearest whole one: the sample
 * period is a truncated tick count, and 8000 Hz must still read 125 us. */
static uint64_t ticks_to_usec(uint64_t ticks)
{
    unsigned __int128 t = static_cast<unsigned __int128>(ticks) * 1000000u + ticks_per_sec / 2;
    return static_cast<uint64_t>(t / ticks_per_sec);
}

/* Rewinding a whole cassette side takes minutes: the state is asked for
 * every quarter of a second, for up to ten minutes. */
static const uint32_t verify_poll_usec = 250000;
static const uint32_t verify_rewind_polls = 4 * 600;
/* Status queries in a row that may fail before the rewind is given up. */
static const uint32_t verify_failed_polls = 4;

int cmt_rewind_tape(void)
{
    con_puts("テープを巻き戻します\n");
    /* the command itself, answered with a failed exchange, is sent again
     * as a user would press the key again (a second REW while the tape
     * rewinds changes nothing) */
    for (uint32_t tries = 1; !cmt_controll(CMT_REW); tries++)
        if (tries >= verify_failed_polls || (plat_loop_running && plat_break_request))
            return 0;
    uint32_t failed = 0;
    for (uint32_t polls = 0; polls < verify_rewind_polls; polls++) {
        /* R's later passes take a stop while the tape rewinds */
        if (plat_loop_running && plat_break_request)
            return 0;
        tickbase = ticker();
        tick_wait_usec(verify_poll_usec);
        int r = cz8rl1_write(CMT_STATUS);
        if (r == CMT_STOP) {
            con_puts("巻き戻しました\n");
            return 1;
        }
        /* an exchange the machine held up past the answer's timing fails
         * while the tape goes on rewinding: it is asked again at the next
         * poll, and only a recorder that answers none of several in a row
         * counts as lost */
        if (r < 0 && ++failed < verify_failed_polls)
            continue;
        if (r != CMT_REW)
            break;
        failed = 0;
    }
    /* what the recorder does instead, in its own words */
    cmt_controll(CMT_STATUS);
    con_puts("テープを巻き戻せません\n");
    return 0;
}

void cmt_show_capture_settings(int32_t bufsize)
{
    con_printf("ファイル名　　　　:%s\n", filename[0] ? filename_shown : "調査のみ");
    con_printf("サンプリングレート:%dHz\n", samplerate);
    con_printf("最大時間　　　　　:%02d分\n", maxtime);
    con_printf("アジャストジッター:L=%3.2lf%%/H=%3.2lf%%\n", jitterl, jitterh);
    con_printf("無音自動停止時間　:%dsec\n", idlebreak);
    con_printf("自動停止時空白時間:%dsec\n", idletime);
    con_printf("バッファーサイズ　:%dKB\n", bufsize / 1024);
}

/* The table of gaps a capture with -g records into, made with the
 * capture buffer and kept for the run: room for a hold-up every 128
 * samples on average of the capture it is made for (as many bytes as the
 * buffer: 344 a second at 44100 Hz, where a guest held up at every tick
 * of a 250 Hz timer has 250), or for a short capture at a low rate a
 * thousand a second, but never more than one every 128 samples of the
 * whole buffer. A hold-up that finds it full ends the capture as too
 * slow. */
static cz8rl1_gap *gap_table = nullptr;
static uint32_t gap_room = 0;

uint8_t *cmt_capture_buffer(int32_t bufsize)
{
    return cmt_capture_buffer_for(bufsize, static_cast<uint64_t>(bufsize > 0 ? bufsize : 0) * 8);
}

uint8_t *cmt_capture_buffer_for(int32_t bufsize, uint64_t samples)
{
    if (gappasses && !gap_table && bufsize > 0) {
        const uint64_t most = static_cast<uint64_t>(bufsize) * 8;
        const uint64_t take = samples < most ? samples : most;
        /* for a short capture at a low rate a thousand a second of it, as
         * a loop held up at every timer tick meets (never more than the
         * whole buffer's room) */
        const uint64_t rate = samplerate > 0 ? static_cast<uint64_t>(samplerate) : 1;
        const uint64_t by_time = (take / rate + 1) * 1000;
        uint64_t room = take / 128 > by_time ? take / 128 : by_time;
        if (room > most / 128)
            room = most / 128;
        room += 1024;
        gap_table = static_cast<cz8rl1_gap *>(std::malloc(static_cast<size_t>(room) * sizeof(cz8rl1_gap)));
        if (!gap_table) {
            con_puts("バッファメモリの割当が出来ません\n");
            return nullptr;
        }
        gap_room = static_cast<uint32_t>(room);
        /* its pages touched (and locked where the limit allows) now, not
         * by the first hold-up, which a page fault would only make longer */
        plat_buffer_ready(gap_table, static_cast<size_t>(room) * sizeof(cz8rl1_gap));
        std::memset(gap_table, 0, static_cast<size_t>(room) * sizeof(cz8rl1_gap));
    }
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bufsize > 0 ? static_cast<size_t>(bufsize) : 1));
    if (!buf) {
        con_puts("バッファメモリの割当が出来ません\n");
        return nullptr;
    }
    plat_buffer_ready(buf, static_cast<size_t>(bufsize > 0 ? bufsize : 1));
    std::memset(buf, 0, static_cast<size_t>(bufsize));
    return buf;
}

int32_t cmt_capture_edges = 0;

/* Whether an image of `samples` samples keeps a row of the loop's gap
 * table: the silence cut from the end takes its gaps with it, and a row
 * of no length is no stretch. */
static bool gap_kept(const cz8rl1_gap &g, uint64_t samples)
{
    return g.start < samples && g.length != 0;
}

Gap *cmt_capture_gaps(uint32_t length, size_t *n)
{
    *n = 0;
    Gap *gaps = static_cast<Gap *>(
        std::malloc((cz8rl1_capture_report.gap_count ? cz8rl1_capture_report.gap_count : 1) * sizeof(Gap)));
    if (!gaps) {
        con_puts("バッファメモリの割当が出来ません\n");
        return nullptr;
    }
    const uint64_t samples = static_cast<uint64_t>(length) * 8;
    for (uint32_t i = 0; i < cz8rl1_capture_report.gap_count; i++) {
        const cz8rl1_gap &g = cz8rl1_capture_setup.gap_table[i];
        if (!gap_kept(g, samples))
            continue;
        Gap &out = gaps[(*n)++];
        out.start = g.start;
        out.length = g.start + static_cast<uint64_t>(g.length) > samples ? samples - g.start : g.length;
        out.cls = g.lost ? GAP_LOST : GAP_BRIDGED;
    }
    return gaps;
}

int cmt_capture_end = 0;

/* cmt_capture, with the key asked for before PLAY or not (a pass the
 * tool starts itself). */
static int capture_tape(uint8_t *buf, uint32_t *length, uint32_t *captured, const char *by_hand, bool key)
{
    int32_t edges = 0;
    double jl = jitterl;
    double jh = jitterh;

    con_puts("－－－－－－－－－－サンプリング開始－－－－－－－－－－\n");
    if (!cz8rl1_controll)
        con_puts(by_hand);
    if (!(key ? cmt_start_tape(CMT_PLAY) : cmt_run_tape(CMT_PLAY)))
        return 0;

    cz8rl1_capture_setup.gap_table = gappasses ? gap_table : nullptr;
    cz8rl1_capture_setup.gap_room = gappasses ? gap_room : 0;
    plat_progress_begin(PLAT_PROGRESS_CAPTURE, &cz8rl1_progress, *length, static_cast<uint32_t>(samplerate));
    int end = CZ8RL1_read_data(buf, length, &edges, cz8rl1_controll, samplerate, &jl, &jh, idlebreak);
    plat_progress_end();
    *captured = *length;
    cmt_capture_edges = edges;
    cmt_capture_end = end;

    con_puts("－－－－－－－－－－サンプリング終了－－－－－－－－－－\n");
    switch (end) {
    case CZ8RL1_END_SILENCE: {
        con_puts("無音検出で自動停止しました\n");
        /* the capture ends with idlebreak seconds of silence; keep only
         * the first idletime seconds of it */
        if (idlebreak > idletime) {
            uint64_t cut = static_cast<uint64_t>(static_cast<int64_t>(idlebreak - idletime) * samplerate);
            if (static_cast<uint64_t>(*length) * 8 < cut)
                *length = 0;
            else
                *length -= static_cast<uint32_t>(cut / 8);
        }
        break;
    }
    case CZ8RL1_END_FULL:
        con_puts("最大時間経過\n");
        break;
    case CZ8RL1_END_BUSY:
        con_puts("カセットが停止しました\n");
        break;
    case CZ8RL1_END_BREAK:
        /* stopped by the user: every sample up to here is kept */
        con_puts("中断されました\n");
        break;
    case CZ8RL1_LATE_SAMPLE:
    case CZ8RL1_LATE_EDGE: {
        con_puts("処理速度エラーです、ＰＣの処理速度が遅すぎました\n");
        uint64_t period = ticks_per_sec / static_cast<uint64_t>(samplerate);
        con_printf("ループの遅れ:%uus（サンプル周期%uus）— magno-doctorで原因を調べられます\n",
                   static_cast<unsigned>(ticks_to_usec(cz8rl1_capture_report.late_ticks)),
                   static_cast<unsigned>(ticks_to_usec(period)));
        if (!gappasses)
            con_puts("-g を付けると遅れを記録して取り込みを続けます\n");
        break;
    }
    default:
        con_printf("不明のリターンコード %d\n", end);
        break;
    }
    /* the stretches the image keeps, as its map will have them (by their
     * hold-ups' own lengths in ticks, which the map does not keep) */
    if (cz8rl1_capture_setup.gap_room) {
        int bridged = 0, lost = 0;
        uint64_t longest = 0;
        const uint64_t samples = static_cast<uint64_t>(*length) * 8;
        for (uint32_t i = 0; i < cz8rl1_capture_report.gap_count; i++) {
            const cz8rl1_gap &g = cz8rl1_capture_setup.gap_table[i];
            if (!gap_kept(g, samples))
                continue;
            (g.lost ? lost : bridged)++;
            if (g.ticks > longest)
                longest = g.ticks;
        }
        if (bridged + lost > 0)
            con_printf("遅れ: %dか所（補間%d、欠落%d）最大%uus\n", bridged + lost, bridged, lost,
                       static_cast<unsigned>(ticks_to_usec(longest)));
    }

    cmt_controll(CMT_STOP);

    uint32_t t =
        static_cast<uint32_t>(static_cast<uint64_t>(*length) * 8 / static_cast<uint32_t>(samplerate));
    con_printf("サンプリング時間 %02d:%02d\n", static_cast<int>(t / 60), static_cast<int>(t % 60));
    con_printf("サンプリングサイズ %dKB\n", static_cast<int>(*length / 1024));
    con_printf("総エッジ数 %d\n", edges);
    /* -j takes thresholds under a whole period: a tape whose every run
     * ends right on a sample would be told 100.00 %, which -j refuses,
     * so it is told the largest value -j takes instead */
    double rec_l = std::min(100.0 - 100.0 * jl, magno_jitter_most);
    double rec_h = std::min(100.0 - 100.0 * jh, magno_jitter_most);
    con_printf("推奨ジッター LOW=%3.2f%% HIGH=%3.2f%%\n", rec_l, rec_h);
    /* a loop that fell behind stopped before the tape's end: what it got
     * is kept, but the tape is not captured whole */
    return end == CZ8RL1_LATE_SAMPLE || end == CZ8RL1_LATE_EDGE ? 2 : 1;
}

int cmt_capture(uint8_t *buf, uint32_t *length, uint32_t *captured, const char *by_hand)
{
    return capture_tape(buf, length, captured, by_hand, true);
}

int cmt_capture_again(uint8_t *buf, uint32_t *length, uint32_t *captured, const char *by_hand)
{
    return capture_tape(buf, length, captured, by_hand, !cz8rl1_controll);
}
