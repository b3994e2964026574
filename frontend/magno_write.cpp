/*
 * The W command: play an image of either format onto the tape that the
 * recorder records, then record idle level for idletime seconds.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cz8rl1.h"
#include "magno.h"
#include "magno_tapinfo.h"
#include "platform.h"
#include "realtime.h"
#include "x1tape.h"

/* How one write ended. */
enum {
    WRITE_DONE,        /* every bit and the idle stretch went onto the tape */
    WRITE_LATE,        /* every bit did, but some late: the recording is distorted */
    WRITE_STOPPED,     /* the recorder stopped before the end (its STOP key, the tape's end) */
    WRITE_BROKEN,      /* the user's stop before the end of the data */
    WRITE_BROKEN_IDLE, /* the user's stop in the idle stretch */
};

/* With -v a stop asked for between the timed loops is seen here, at the
 * next step, so the loop of writes and verifies ends with the recorder
 * stopped instead of the tool ending with the tape still moving. */
static int stop_asked(void)
{
    return verifywrites && plat_break_request;
}

/* The idle level recorded behind the data: the recorder keeps recording
 * the resting line. Waited in pieces on one deadline chain, so that any
 * idle time fits the wait's 32-bit microseconds and, with -v, a stop is
 * seen within a tenth of a second. 0 when stopped. */
static int record_idle(void)
{
    const int32_t most = verifywrites ? 100000 : 1000000000;
    tickbase = ticker();
    int64_t left = static_cast<int64_t>(idletime) * 1000000;
    while (left > 0) {
        if (stop_asked())
            return 0;
        int32_t piece = left > most ? most : static_cast<int32_t>(left);
        tick_wait_usec(piece);
        left -= piece;
    }
    return 1;
}

/* The playback of buf (bufsize bytes at frequency Hz, t seconds) once the
 * recorder records, the idle stretch and STOP, with W's lines. late gets
 * the hold-up's words when bits went out late. */
static int play_to_tape(uint8_t *buf, uint32_t bufsize, uint32_t frequency, uint32_t t, char *late,
                        size_t latesize)
{
    plat_progress_begin(PLAT_PROGRESS_PLAYBACK, &cz8rl1_progress, bufsize, frequency);
    int r = cz8rl1_write_data(buf, &bufsize, frequency, cz8rl1_controll);
    plat_progress_end();
    if (verifywrites)
        plat_loop_running = 1;
    int result = WRITE_DONE;
    if (r == CZ8RL1_END_SENT) {
        con_printf("無音部分を%d秒間書き込んでいます。\n", idletime);
        con_flush();
        if (record_idle()) {
            con_puts("書き込み終了\n");
        } else {
            con_puts("中断されました\n");
            result = WRITE_BROKEN_IDLE;
        }
    } else if (r == CZ8RL1_END_BUSY || r == CZ8RL1_END_BREAK) {
        con_puts("ブレークされました\n");
        /* what is on the tape: the part played, against the whole, in
         * minutes and seconds as the progress line shows them */
        uint32_t played = static_cast<uint32_t>(cz8rl1_bits_sent / frequency);
        con_printf("書き込み済み:%02d:%02d / %02d:%02d\n", static_cast<int>(played / 60),
                   static_cast<int>(played % 60), static_cast<int>(t / 60), static_cast<int>(t % 60));
        result = r == CZ8RL1_END_BREAK ? WRITE_BROKEN : WRITE_STOPPED;
    }
    if (cz8rl1_late_bits) {
        /* the machine stalled: those bits' edges sit off their places on
         * the tape, and the recording is distorted */
        uint64_t worst = static_cast<uint64_t>(static_cast<unsigned __int128>(cz8rl1_late_max_ticks) *
                                               1000000u / ticks_per_sec);
        con_printf("再生が遅れました: %uビット、最大%uus\n", static_cast<unsigned>(cz8rl1_late_bits),
                   static_cast<unsigned>(worst));
        std::snprintf(late, latesize, "再生の遅れ %uビット、最大%uus",
                      static_cast<unsigned>(cz8rl1_late_bits), static_cast<unsigned>(worst));
        if (result == WRITE_DONE)
            result = WRITE_LATE;
    }
    cmt_controll(CMT_STOP);
    return result;
}

/* What the tape holds when W -v ends without a match. */
enum {
    TAPE_UNTOUCHED,  /* nothing recorded by this run */
    TAPE_PART,       /* a write was cut short */
    TAPE_LATE,       /* the last write is whole but distorted by a hold-up */
    TAPE_UNVERIFIED, /* the last write is whole and was not compared */
    TAPE_DIFFERENT,  /* the last write is whole and does not read back as the image */
    TAPE_PARTLY,     /* it does, but for stretches the verify's capture lost (-g) */
};

static const char *tape_holds(int held)
{
    switch (held) {
    case TAPE_UNTOUCHED:
        return "テープには書き込んでいません";
    case TAPE_PART:
        return "テープの記録は途中までです";
    case TAPE_LATE:
        return "テープの記録は遅れで乱れています";
    case TAPE_UNVERIFIED:
        return "テープの記録は照合していません";
    case TAPE_PARTLY:
        return "テープの記録は一部照合していません";
    default:
        return "テープの記録はイメージと一致しません";
    }
}

/* The last line of W -v: how it ended, at which write, and, short of a
 * match, what the tape now holds. */
static int outcome(const char *verdict, int write, int held)
{
    con_printf("書き込み照合結果: %s %d回目の書き込み %s\n", verdict, write, tape_holds(held));
    return -1;
}

/* W -v: write, rewind, verify as V does; on a difference or a hold-up,
 * while writes are left, rewind and write again. Every write starts at
 * the beginning of the tape, where the verify reads it from, so the first
 * one rewinds too. cap is the verify's capture buffer of capsize bytes. */
static int write_and_verify(uint8_t *buf, uint32_t bufsize, uint32_t frequency, uint32_t t, uint8_t *cap,
                            int32_t capsize)
{
    char why[128] = "";
    int held = TAPE_UNTOUCHED;
    for (int write = 1;; write++) {
        if (write > 1)
            con_printf("%d回目の書き込みを始めます（%s）\n", write, why);
        con_puts("－－－－－－－－－－書き出し開始－－－－－－－－－－\n");
        if (write == 1) {
            con_puts("何かキーを押してください\n");
            con_flush();
            plat_getkey();
            /* from here on a stop is a break of the whole loop */
            plat_break_request = 0;
            plat_loop_running = 1;
        }
        int rewound = cmt_rewind_tape();
        if (stop_asked()) {
            con_puts("中断されました\n");
            cmt_controll(CMT_STOP);
            return outcome("中断", write, held);
        }
        if (!rewound) {
            /* whatever the transport does instead, it is not left running */
            cmt_controll(CMT_STOP);
            return outcome("失敗", write, held);
        }
        if (!cmt_run_tape(CMT_REC))
            return outcome("失敗", write, held);
        held = TAPE_PART;
        if (stop_asked()) {
            con_puts("中断されました\n");
            cmt_controll(CMT_STOP);
            return outcome("中断", write, held);
        }
        why[0] = '\0';
        int w = play_to_tape(buf, bufsize, frequency, t, why, sizeof why);
        if (w == WRITE_STOPPED)
            return outcome("停止", write, held);
        if (w == WRITE_BROKEN)
            return outcome("中断", write, held);
        if (w == WRITE_BROKEN_IDLE)
            return outcome("中断", write, TAPE_UNVERIFIED);
        if (w == WRITE_LATE) {
            held = TAPE_LATE;
            /* a distorted recording is written again without reading it */
            if (write >= verifywrites)
                return outcome("不一致", write, held);
            continue;
        }
        held = TAPE_UNVERIFIED;
        con_puts("ＣＺ８ＲＬ１のテープをファイルと照合します\n\n");
        if (write == 1)
            cmt_show_capture_settings(capsize);
        int v = cmt_verify_written(cap, capsize, 1);
        plat_loop_running = 1;
        if (v == CMT_VERIFY_MATCH) {
            con_printf("書き込み照合結果: 一致 %d回目の書き込み\n", write);
            return 0;
        }
        if (v == CMT_VERIFY_BROKEN)
            return outcome("中断", write, held);
        /* the verify's rate cannot tell the image's shortest runs: another
         * write would read back no better */
        if (v == CMT_VERIFY_UNDECIDED)
            return outcome("判定不能", write, held);
        /* with -g: what the capture lost is no part of the proof, so the
         * tape is written and read again while writes are left */
        if (v != CMT_VERIFY_DIFFERENT && v != CMT_VERIFY_LOST)
            return outcome("失敗", write, held);
        held = v == CMT_VERIFY_LOST ? TAPE_PARTLY : TAPE_DIFFERENT;
        if (stop_asked()) {
            /* the comparison ran to its end before the stop was seen */
            con_puts("中断されました\n");
            return outcome("中断", write, held);
        }
        if (write >= verifywrites)
            return outcome(v == CMT_VERIFY_LOST ? "未確認" : "不一致", write, held);
        if (v == CMT_VERIFY_LOST)
            std::snprintf(why, sizeof why, "%s", cmt_verify_first);
        else
            std::snprintf(why, sizeof why, "不一致 %s", cmt_verify_first);
    }
}

int cmt_write_tape(void)
{
    if (!cz8rl1_controll) {
        con_puts("ロジックコントロールでないと実行できません\n");
        /* with -v: nothing was written, so nothing is verified */
        return verifywrites ? -1 : 0;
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

    if (verifywrites) {
        /* the verify's capture buffer, as V has it, before the recorder
         * is asked for anything */
        int32_t capsize = samplerate * 60 * maxtime / 8;
        uint8_t *cap = cmt_capture_buffer_for(capsize, cmt_verify_samples(datasize, frequency));
        if (!cap) {
            std::free(buf);
            return -1;
        }
        int r = write_and_verify(buf, bufsize, frequency, t, cap, capsize);
        plat_loop_running = 0;
        std::free(cap);
        std::free(buf);
        return r;
    }

    con_puts("－－－－－－－－－－書き出し開始－－－－－－－－－－\n");
    if (!cmt_start_tape(CMT_REC)) {
        std::free(buf);
        return -1;
    }
    /* a recording distorted by a hold-up is a failure, however it ended */
    char late[128] = "";
    play_to_tape(buf, bufsize, frequency, t, late, sizeof late);
    std::free(buf);
    return late[0] ? -1 : 0;
}
