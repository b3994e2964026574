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
    con_printf("ファイル'%s'がオープンできないか、ＴＡＰファイルではありません\n", filename);
}

int cmt_write_tape(void)
{
    if (!cz8rl1_controll) {
        con_puts("ロジックコントロールでないと実行できません\n");
        return 0;
    }
    con_printf("ファイル名　　　　:%s\n", filename);

    X1TAP *tap = x1tap_open(filename);
    if (!tap) {
        refuse_image();
        return -1;
    }
    uint32_t datasize = tap->hdr.datasize;
    uint32_t frequency = tap->hdr.frequency;
    /* a rate of 0 gives no bit period to play at */
    if (frequency == 0) {
        x1tap_close(tap);
        refuse_image();
        return -1;
    }
    uint32_t t = datasize / frequency;
    /* rounded up to whole bytes; computed wide so that a data size near
     * 2^32 does not wrap to a tiny buffer */
    uint32_t bufsize = static_cast<uint32_t>((static_cast<uint64_t>(datasize) + 7) / 8);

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
    std::memset(buf, 0, bufsize);

    /* a short payload is played with low samples up to the data size */
    size_t got = x1tap_read(tap, buf, bufsize);
    if (got == 0) {
        con_printf("ファイル'%s'からリード出来ません\n", filename);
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

    int r = cz8rl1_write_data(buf, &bufsize, frequency, cz8rl1_controll);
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
    } else if (r == CZ8RL1_END_BUSY) {
        con_puts("ブレークされました\n");
    }
    std::free(buf);
    cmt_controll(CMT_STOP);
    return 0;
}
