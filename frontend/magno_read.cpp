/*
 * The R command: capture the tape that the recorder plays into an X1EMU
 * image, or only report when no file name is given.
 */
#include <cstdlib>
#include <cstring>

#include "cz8rl1.h"
#include "platform.h"
#include "magno.h"
#include "printable.h"
#include "realtime.h"
#include "x1tape.h"

/* Microseconds of a tick count, to the nearest whole one: the sample
 * period is a truncated tick count, and 8000 Hz must still read 125 us. */
static uint64_t ticks_to_usec(uint64_t ticks)
{
    unsigned __int128 t = static_cast<unsigned __int128>(ticks) * 1000000u + ticks_per_sec / 2;
    return static_cast<uint64_t>(t / ticks_per_sec);
}

/* The capture as an X1EMU image at `filename`. It is written under a
 * temporary name beside it and takes the name only once complete and
 * closed, so that a full disk, a failed write or the program being ended
 * never leaves something at the name that looks like an image (the
 * header carries 8000 Hz until the close stores the real rate). 0 when
 * written, -1 after the reason was printed. */
static int write_image(const uint8_t *buf, uint32_t length)
{
    char tmp[4096];
    if (!plat_temp_beside(filename, tmp, sizeof tmp)) {
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
        return -1;
    }
    X1TAP *tap = x1tap_create(tmp, 0);
    if (!tap) {
        plat_temp_remove(tmp);
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
        return -1;
    }
    con_puts("ファイル書き込み中\n");
    tap->hdr.frequency = static_cast<uint32_t>(samplerate);
    size_t n = x1tap_write(tap, buf, length);
    /* the header carries the rate: an image closed without it would play
     * back at the wrong speed */
    int closed = x1tap_close(tap);
    if (n < length || closed != 0) {
        plat_temp_remove(tmp);
        con_printf("ファイル'%s'にデータが書き込めません\n", filename_shown);
        return -1;
    }
    int r = plat_temp_publish(tmp, filename);
    if (r == 0)
        return 0;
    /* the name could not be given: the capture stays where it is */
    if (r == 1)
        con_printf("すでに'%s'が存在します\n", filename_shown);
    else
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
    char tmp_shown[sizeof tmp];
    con_printf("サンプリングデータは'%s'に残しました\n", printable_cstr(tmp, tmp_shown, sizeof tmp_shown));
    return -1;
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

uint8_t *cmt_capture_buffer(int32_t bufsize)
{
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bufsize > 0 ? static_cast<size_t>(bufsize) : 1));
    if (!buf) {
        con_puts("バッファメモリの割当が出来ません\n");
        return nullptr;
    }
    plat_buffer_ready(buf, static_cast<size_t>(bufsize > 0 ? bufsize : 1));
    std::memset(buf, 0, static_cast<size_t>(bufsize));
    return buf;
}

/* Level changes the last capture saw. */
static int32_t capture_edges = 0;

int cmt_capture(uint8_t *buf, uint32_t *length, uint32_t *captured, const char *by_hand)
{
    int32_t edges = 0;
    double jl = jitterl;
    double jh = jitterh;

    con_puts("－－－－－－－－－－サンプリング開始－－－－－－－－－－\n");
    if (!cz8rl1_controll)
        con_puts(by_hand);
    if (!cmt_start_tape(CMT_PLAY))
        return 0;

    plat_progress_begin(PLAT_PROGRESS_CAPTURE, &cz8rl1_progress, *length, static_cast<uint32_t>(samplerate));
    int end = CZ8RL1_read_data(buf, length, &edges, cz8rl1_controll, samplerate, &jl, &jh, idlebreak);
    plat_progress_end();
    *captured = *length;
    capture_edges = edges;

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
                   static_cast<unsigned>(ticks_to_usec(cz8rl1_late_ticks)),
                   static_cast<unsigned>(ticks_to_usec(period)));
        break;
    }
    default:
        con_printf("不明のリターンコード %d\n", end);
        break;
    }

    cmt_controll(CMT_STOP);

    uint32_t t =
        static_cast<uint32_t>(static_cast<uint64_t>(*length) * 8 / static_cast<uint32_t>(samplerate));
    con_printf("サンプリング時間 %02d:%02d\n", static_cast<int>(t / 60), static_cast<int>(t % 60));
    con_printf("サンプリングサイズ %dKB\n", static_cast<int>(*length / 1024));
    con_printf("総エッジ数 %d\n", edges);
    con_printf("推奨ジッター LOW=%3.2f%% HIGH=%3.2f%%\n", 100.0 - 100.0 * jl, 100.0 - 100.0 * jh);
    /* a loop that fell behind stopped before the tape's end: what it got
     * is kept, but the tape is not captured whole */
    return end == CZ8RL1_LATE_SAMPLE || end == CZ8RL1_LATE_EDGE ? 2 : 1;
}

int cmt_read_tape(void)
{
    /* one bit a sample for the longest capture allowed; the command line
     * keeps this product within 32 bits */
    int32_t bufsize = samplerate * 60 * maxtime / 8;

    con_puts("ＣＺ８ＲＬ１のテープからファイルに記録します\n\n");
    cmt_show_capture_settings(bufsize);

    /* allocated and zeroed before the recorder is asked for anything */
    uint8_t *buf = cmt_capture_buffer(bufsize);
    if (!buf)
        return -1;

    if (filename[0]) {
        /* whatever has the name (notes, an image of any rate, a folder, a
         * device) is the user's and stays as it is */
        if (plat_path_exists(filename)) {
            con_printf("すでに'%s'が存在します\n", filename_shown);
            std::free(buf);
            return -1;
        }
        /* a capture must not be made only to be lost because the image
         * cannot be written afterwards */
        if (!plat_can_create(filename)) {
            con_printf("ファイル'%s'がオープンできません\n", filename_shown);
            std::free(buf);
            return -1;
        }
    }

    uint32_t length = static_cast<uint32_t>(bufsize);
    uint32_t captured = 0;
    int took = cmt_capture(buf, &length, &captured, "カセットを再生状態にしてから、");
    if (!took) {
        std::free(buf);
        return -1;
    }

    /* nothing came from the port (the recorder busy from the start, no
     * cable): an empty image would only look like a capture */
    if (captured == 0) {
        con_puts("サンプリングデータがありません\n");
        std::free(buf);
        return -1;
    }

    /* a blank tape, a cable on the wrong line, a recorder without sound:
     * not one level change. The image still shows what was sampled, but
     * this is no capture of a recording. */
    if (capture_edges == 0) {
        con_puts("信号がありませんでした（エッジ0）\n");
        if (filename[0])
            write_image(buf, length);
        std::free(buf);
        return -1;
    }

    if (filename[0]) {
        int r = write_image(buf, length);
        std::free(buf);
        if (r != 0)
            return -1;
    } else {
        std::free(buf);
    }
    con_puts("完了！\n");
    /* the image holds what was sampled before the loop fell behind; the
     * caller must still learn that the tape was not captured to its end */
    return took == 2 ? -1 : 0;
}
