/*
 * The R command: capture the tape that the recorder plays into an X1EMU
 * image, or only report when no file name is given.
 */
#include <cstdlib>
#include <cstring>

#include "cz8rl1.h"
#include "magno.h"
#include "realtime.h"
#include "x1tape.h"

int cmt_read_tape(void)
{
    /* one bit a sample for the longest capture allowed; the command line
     * keeps this product within 32 bits */
    int32_t bufsize = samplerate * 60 * maxtime / 8;

    con_puts("ＣＺ８ＲＬ１のテープからファイルに記録します\n\n");
    con_printf("ファイル名　　　　:%s\n", filename[0] ? filename : "調査のみ");
    con_printf("サンプリングレート:%dHz\n", samplerate);
    con_printf("最大時間　　　　　:%02d分\n", maxtime);
    con_printf("アジャストジッター:L=%3.2lf%%/H=%3.2lf%%\n", jitterl, jitterh);
    con_printf("無音自動停止時間　:%dsec\n", idlebreak);
    con_printf("自動停止時空白時間:%dsec\n", idletime);
    con_printf("バッファーサイズ　:%dKB\n", bufsize / 1024);

    /* allocated and zeroed before the recorder is asked for anything */
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bufsize > 0 ? static_cast<size_t>(bufsize) : 1));
    if (!buf) {
        con_puts("バッファメモリの割当が出来ません\n");
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(bufsize));

    if (filename[0]) {
        X1TAP *old = x1tap_open(filename);
        if (old) {
            con_printf("すでに'%s'が存在します\n", filename);
            x1tap_close(old);
            std::free(buf);
            return -1;
        }
        /* a capture must not be made only to be lost because the image
         * cannot be written afterwards */
        if (!plat_can_create(filename)) {
            con_printf("ファイル'%s'がオープンできません\n", filename);
            std::free(buf);
            return -1;
        }
    }

    uint32_t length = static_cast<uint32_t>(bufsize);
    int32_t edges = 0;
    double jl = jitterl;
    double jh = jitterh;

    con_puts("－－－－－－－－－－サンプリング開始－－－－－－－－－－\n");
    if (!cz8rl1_controll)
        con_puts("カセットを再生状態にしてから、");
    if (!cmt_start_tape(CMT_PLAY)) {
        std::free(buf);
        return -1;
    }

    int end = CZ8RL1_read_data(buf, &length, &edges, cz8rl1_controll, samplerate, &jl, &jh, idlebreak);

    con_puts("－－－－－－－－－－サンプリング終了－－－－－－－－－－\n");
    switch (end) {
    case CZ8RL1_END_SILENCE: {
        con_puts("無音検出で自動停止しました\n");
        /* the capture ends with idlebreak seconds of silence; keep only
         * the first idletime seconds of it */
        if (idlebreak > idletime) {
            uint64_t cut = static_cast<uint64_t>(static_cast<int64_t>(idlebreak - idletime) * samplerate);
            if (static_cast<uint64_t>(length) * 8 < cut)
                length = 0;
            else
                length -= static_cast<uint32_t>(cut / 8);
        }
        break;
    }
    case CZ8RL1_END_FULL:
        con_puts("最大時間経過\n");
        break;
    case CZ8RL1_END_BUSY:
        con_puts("カセットが停止しました\n");
        break;
    case CZ8RL1_LATE_SAMPLE:
    case CZ8RL1_LATE_EDGE:
        con_puts("処理速度エラーです、ＰＣの処理速度が遅すぎました\n");
        break;
    default:
        con_printf("不明のリターンコード %d\n", end);
        break;
    }

    cmt_controll(CMT_STOP);

    uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(length) * 8 / static_cast<uint32_t>(samplerate));
    con_printf("サンプリング時間 %02d:%02d\n", static_cast<int>(t / 60), static_cast<int>(t % 60));
    con_printf("サンプリングサイズ %dKB\n", static_cast<int>(length / 1024));
    con_printf("総エッジ数 %d\n", edges);
    con_printf("推奨ジッター LOW=%3.2f%% HIGH=%3.2f%%\n", 100.0 - 100.0 * jl, 100.0 - 100.0 * jh);

    if (filename[0]) {
        X1TAP *tap = x1tap_create(filename, 0);
        if (!tap) {
            con_printf("ファイル'%s'がオープンできません\n", filename);
            std::free(buf);
            return -1;
        }
        con_puts("ファイル書き込み中\n");
        tap->hdr.frequency = static_cast<uint32_t>(samplerate);
        size_t n = x1tap_write(tap, buf, length);
        if (n < length) {
            x1tap_close(tap);
            con_printf("ファイル'%s'にデータが書き込めません\n", filename);
            std::free(buf);
            return -1;
        }
        /* the header carries the rate: an image closed without it would
         * play back at the wrong speed */
        if (x1tap_close(tap) != 0) {
            con_printf("ファイル'%s'にデータが書き込めません\n", filename);
            std::free(buf);
            return -1;
        }
    }
    std::free(buf);
    con_puts("完了！\n");
    return 0;
}
