/*
 * The W command: play an image of either format onto the tape that the
 * recorder records, then record idle level for idletime seconds.
 */
#include <cstdlib>
#include <cstring>

#include "cz8rl1.h"
#include "magno.h"
#include "magno_tapinfo.h"
#include "realtime.h"
#include "x1tape.h"

static void refuse_image(void)
{
    con_printf("ファイル'%s'がオープンできないか、ＴＡＰファイルではありません\n", filename_shown);
}

X1TAP *cmt_open_image(void)
{
    X1TAP *tap = plat_is_regular_file(filename) ? x1tap_open(filename) : nullptr;
    if (!tap) {
        refuse_image();
        return nullptr;
    }
    /* a rate of 0 gives no bit period to play at */
    if (tap->hdr.frequency == 0) {
        x1tap_close(tap);
        refuse_image();
        return nullptr;
    }
    return tap;
}

int cmt_write_tape(void)
{
    if (!cz8rl1_controll) {
        con_puts("ロジックコントロールでないと実行できません\n");
        return 0;
    }
    con_printf("ファイル名　　　　:%s\n", filename_shown);

    X1TAP *tap = cmt_open_image();
    if (!tap)
        return -1;
    uint32_t datasize = tap->hdr.datasize;
    uint32_t frequency = tap->hdr.frequency;
    uint32_t t = datasize / frequency;
    /* rounded up to whole bytes in 32 bits: a data size within 7 of 2^32
     * wraps to an empty buffer and is refused below, before the recorder
     * is touched, as an image with nothing to read */
    uint32_t bufsize = (datasize + 7) / 8;

    show_tapfile_info(tap);
    con_printf("バッファサイズ: %d\n", static_cast<int>(bufsize));
    con_printf("記録時間      : %2dm%02ds\n", static_cast<int>(t / 60), static_cast<int>(t % 60));
    con_printf("書き込み後空白:%dsec\n", idletime);

    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bufsize ? bufsize : 1));
    if (!buf) {
        con_puts("バッファメモリの割当が出来ません\n");
        x1tap_close(tap);
        return -1;
    }
    plat_buffer_ready(buf, bufsize ? bufsize : 1);
    std::memset(buf, 0, bufsize);

    /* a short payload is played with low samples up to the data size */
    size_t got = x1tap_read(tap, buf, bufsize);
    if (got == 0) {
        con_printf("ファイル'%s'からリード出来ません\n", filename_shown);
        x1tap_close(tap);
        std::free(buf);
        return -1;
    }
    x1tap_close(tap);

    con_puts("－－－－－－－－－－書き出し開始－－－－－－－－－－\n");
    if (!cmt_start_tape(CMT_REC)) {
        std::free(buf);
        return -1;
    }

    plat_progress_begin(PLAT_PROGRESS_PLAYBACK, &cz8rl1_progress, bufsize, frequency);
    int r = cz8rl1_write_data(buf, &bufsize, frequency, cz8rl1_controll);
    plat_progress_end();
    int result = 0;
    if (r == CZ8RL1_END_SENT) {
        con_printf("無音部分を%d秒間書き込んでいます。\n", idletime);
        con_flush();
        /* the recorder keeps recording the idle line; waited in pieces so
         * that any idle time fits the wait's 32-bit microseconds */
        tickbase = ticker();
        int64_t left = static_cast<int64_t>(idletime) * 1000000;
        while (left > 0) {
            int32_t piece = left > 1000000000 ? 1000000000 : static_cast<int32_t>(left);
            tick_wait_usec(piece);
            left -= piece;
        }
        con_puts("書き込み終了\n");
    } else if (r == CZ8RL1_END_BUSY || r == CZ8RL1_END_BREAK) {
        con_puts("ブレークされました\n");
        /* what is on the tape: the part played, against the whole, in
         * minutes and seconds as the progress line shows them */
        uint32_t played = static_cast<uint32_t>(cz8rl1_bits_sent / frequency);
        con_printf("書き込み済み:%02d:%02d / %02d:%02d\n", static_cast<int>(played / 60),
                   static_cast<int>(played % 60), static_cast<int>(t / 60), static_cast<int>(t % 60));
    }
    if (cz8rl1_late_bits) {
        /* the machine stalled: those bits' edges sit off their places on
         * the tape, and the recording is distorted */
        uint64_t worst = static_cast<uint64_t>(static_cast<unsigned __int128>(cz8rl1_late_max_ticks) *
                                               1000000u / ticks_per_sec);
        con_printf("再生が遅れました: %uビット、最大%uus\n", static_cast<unsigned>(cz8rl1_late_bits),
                   static_cast<unsigned>(worst));
        result = -1;
    }
    std::free(buf);
    cmt_controll(CMT_STOP);
    return result;
}
