/*
 * Recorder commands: one exchange, one report in words.
 */
#include "magno.h"

#include "cz8rl1.h"
#include "platform.h"
#include "realtime.h"

const char *const cz8rl1_cmd_str[12] = {
    "EJECT", "STOP", "PLAY", "FF", "REW", "AFF", "AREW", "", "", "", "REC", nullptr,
};

static const char *failure_text(int code)
{
    switch (code) {
    case CZ8RL1_ERR_NOBUSY:
        return "BUSYがHIGHに応答しなかった";
    case CZ8RL1_ERR_APSS:
        return "APSS実行中です";
    case CZ8RL1_ERR_NOHEADER:
        return "STATUSのヘッダーが来ない";
    case CZ8RL1_ERR_HEADERLEN:
        return "STATUSのヘッダーに長さが規定外";
    case CZ8RL1_ERR_BITLEN:
        return "データビットの長さが規定外";
    default:
        return "不明です";
    }
}

int cmt_controll(int code)
{
    /* a cable without control lines: the user works the recorder */
    if (!cz8rl1_controll)
        return 1;

    int r = cz8rl1_write(static_cast<uint8_t>(code & 0xFF));

    if (r < 0) {
        con_printf("CZ8RL1送受信エラーです code=%d , %s\n", r, failure_text(r));
        return 0;
    }
    if (r >= 128 && r <= 135) {
        con_printf("CZ8RL1センサー状態 TAPEEND=%d,WPROTECT=%d,WAPEIN=%d\n", (r >> 2) & 1, (r >> 1) & 1,
                   r & 1);
        return 1;
    }
    if (r == CZ8RL1_BUSY_AFTER_STB) {
        con_puts("CZ8RL1ステータス APSS実行中です\n");
        return 1;
    }

    const char *name;
    int verdict;
    if ((r >= 0 && r <= 6) || r == 10) {
        name = cz8rl1_cmd_str[r];
        verdict = 1;
    } else if (r == CMT_ANSWER_BREAK) {
        name = "BREAK";
        verdict = 1;
    } else {
        name = "不明です";
        verdict = 0;
    }
    /* only PLAY and REC must be answered with the state they asked for */
    if ((code == CMT_PLAY || code == CMT_REC) && r != code) {
        con_printf("CZ8RL1制御に失敗しました 要求=%d ステータス=%d\n", code, r);
        verdict = 0;
    }
    con_printf("CZ8RL1ステータス code=%02xh(%s)\n", static_cast<unsigned>(r), name);
    return verdict;
}

int cmt_start_tape(int code)
{
    con_puts("何かキーを押してください\n");
    con_flush();
    plat_getkey();
    return cmt_run_tape(code);
}

int cmt_run_tape(int code)
{
    if (!cmt_controll(code))
        return 0;

    /* everything said so far is on the screen before the lines are timed */
    con_puts("終了するまでロックします。ＣＭＴを停止でブレークします。\n");
    con_flush();

    /* let the transport come up to speed before the first sample */
    tickbase = ticker();
    tick_wait_usec(200000);
    return 1;
}
