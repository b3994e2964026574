/*
 * The V command: read the tape back through the recorder and compare it
 * with an image the way a tape plays it. After W this says whether the
 * tape now holds the program; for a tape captured before, whether it
 * still reads the same. The recorder plays at its own speed, a few
 * percent off, with wow and jitter, so the capture is compared run by
 * run within a tolerance, not sample by sample. Nothing is written to
 * disk.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture_gaps.h"
#include "cz8rl1.h"
#include "magno.h"
#include "magno_tapinfo.h"
#include "platform.h"
#include "realtime.h"
#include "compare_tape.h"
#include "tapsignal.h"
#include "x1tape.h"

/* The image W would play, looked at before the recorder is asked for
 * anything: its header shown, and how many samples a capture of a tape
 * holding it takes. Its payload is read during the comparison, a block at
 * a time. 0 after the reason was printed. */
static int check_reference(uint64_t *samples)
{
    X1TAP *tap = cmt_open_image();
    if (!tap)
        return 0;
    show_tapfile_info(tap);
    *samples = cmt_verify_samples(tap->hdr.datasize, tap->hdr.frequency);
    x1tap_close(tap);
    return 1;
}

uint64_t cmt_verify_samples(uint64_t image_samples, uint32_t image_rate)
{
    /* the tape 10 % slow, beyond the speed the comparison takes, and a
     * second more for the lead-in and the silence stop's own lateness */
    const double seconds = image_rate ? static_cast<double>(image_samples) / image_rate / 0.9 : 0.0;
    return static_cast<uint64_t>((seconds + 2.0 * idlebreak + 1.0) * samplerate);
}

static const char *difference_name(TapeDifferenceKind kind)
{
    switch (kind) {
    case TAPE_DIFF_RUN:
        return "パルス幅ずれ";
    case TAPE_DIFF_MISSING:
        return "パルス欠落";
    case TAPE_DIFF_EXTRA:
        return "余分なパルス";
    case TAPE_DIFF_DROPOUT:
        return "ドロップアウト";
    case TAPE_DIFF_NO_START:
        return "先頭不一致";
    case TAPE_DIFF_LOST:
        return "以降不一致";
    case TAPE_DIFF_ENDS_EARLY:
        return "途中で終了";
    case TAPE_DIFF_SPEED:
        return "速度超過";
    }
    return "不一致";
}

/* M:SS.mmm */
static void format_place(char *out, size_t size, uint64_t ns)
{
    uint64_t ms = (ns + 500000) / 1000000;
    std::snprintf(out, size, "%u:%02u.%03u", static_cast<unsigned>(ms / 60000),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
}

/* The words of the last result line after "不一致 ". */
char cmt_verify_first[96];

/* The verdict's words: what differed first and where in the image. */
static const char *first_difference(const TapeComparison &r)
{
    char image_at[32];
    format_place(image_at, sizeof image_at, r.first.empty() ? 0 : r.first[0].ref_ns);
    std::snprintf(cmt_verify_first, sizeof cmt_verify_first, "%s %s",
                  r.first.empty() ? "不一致" : difference_name(r.first[0].kind), image_at);
    return cmt_verify_first;
}

/* The comparison in words: each difference found first with its place in
 * the image and on the tape, then the verdict. 0 when they agree. */
static int report(const TapeComparison &r)
{
    char image_at[32], tape_at[32];
    for (const TapeDifference &d : r.first) {
        format_place(image_at, sizeof image_at, d.ref_ns);
        format_place(tape_at, sizeof tape_at, d.other_ns);
        if (d.kind == TAPE_DIFF_RUN)
            con_printf("相違: %s%.0f%% イメージ%s テープ%s\n", difference_name(d.kind), d.deviation_pct,
                       image_at, tape_at);
        else if (d.kind == TAPE_DIFF_SPEED)
            con_printf("相違: %s%+.1f%%（限度±%.0f%%） イメージ%s テープ%s\n", difference_name(d.kind),
                       d.deviation_pct, tape_max_speed_pct, image_at, tape_at);
        else
            con_printf("相違: %s イメージ%s テープ%s\n", difference_name(d.kind), image_at, tape_at);
    }
    if (r.differences > r.first.size())
        con_printf("ほかに%u箇所の相違\n", static_cast<unsigned>(r.differences - r.first.size()));
    if (r.stop != TAPE_STOP_NONE) {
        format_place(image_at, sizeof image_at, r.stop_ref_ns);
        format_place(tape_at, sizeof tape_at, r.stop_other_ns);
        con_printf("照合中止: イメージ%s テープ%s 相違%u箇所の後、%s\n", image_at, tape_at,
                   static_cast<unsigned>(r.differences),
                   r.stop == TAPE_STOP_TOO_MANY ? "相違が多すぎます" : "再び一致する所がありません");
    }
    if (r.match) {
        if (r.speed_known)
            con_printf("照合結果: 一致 エッジ%d 速度%+.1f%% 最大ずれ%.0f%%\n", static_cast<int>(r.matched),
                       (r.speed_shown - 1.0) * 100.0, r.worst_pct);
        else
            con_printf("照合結果: 一致 エッジ%d\n", static_cast<int>(r.matched));
        return 0;
    }
    con_printf("照合結果: 不一致 %s\n", first_difference(r));
    return -1;
}

int cmt_verify_written(uint8_t *buf, int32_t bufsize, int by_tool)
{
    cmt_verify_first[0] = '\0';
    /* by hand the user rewinds and starts the tape at the prompt */
    if (cz8rl1_controll) {
        int rewound = cmt_rewind_tape();
        if (by_tool && plat_break_request) {
            con_puts("中断されました\n");
            cmt_controll(CMT_STOP);
            return CMT_VERIFY_BROKEN;
        }
        if (!rewound)
            return CMT_VERIFY_FAILED;
    }
    uint32_t length = static_cast<uint32_t>(bufsize);
    uint32_t captured = 0;
    const char *by_hand = "カセットを巻き戻して再生状態にしてから、";
    if (!(by_tool ? cmt_capture_again(buf, &length, &captured, by_hand)
                  : cmt_capture(buf, &length, &captured, by_hand)))
        return CMT_VERIFY_FAILED;
    /* the capture ended by the user: the tape was not read to its end */
    if (by_tool && plat_break_request)
        return CMT_VERIFY_BROKEN;
    /* a stop asked for during the comparison is seen once it is made */
    if (by_tool)
        plat_loop_running = 1;

    con_puts("イメージと照合しています\n");
    con_flush();
    /* with -g the capture's lost stretches are no part of the tape to
     * compare: the comparison picks the signal up again behind each */
    size_t n = 0;
    Gap *gaps = nullptr;
    uint64_t lost = 0;
    if (gappasses) {
        gaps = cmt_capture_gaps(length, &n);
        if (!gaps)
            return CMT_VERIFY_FAILED;
        lost = gap_damage(gaps, n);
    }
    TapeComparison r;
    TapeCompareStatus st = compare_image_with_bits(filename, buf, length, static_cast<uint64_t>(length) * 8,
                                                   static_cast<uint32_t>(samplerate), gaps, n, r);
    std::free(gaps);
    if (st == TAPE_COMPARE_NO_MEMORY) {
        con_puts("バッファメモリの割当が出来ません\n");
        return CMT_VERIFY_FAILED;
    }
    if (st != TAPE_COMPARE_DONE) {
        con_printf("ファイル'%s'からリード出来ません\n", filename_shown);
        return CMT_VERIFY_FAILED;
    }
    /* bridged gaps too short to lose a change but too long for the
     * change placed in them to be told within the tolerance: their runs
     * are not compared either */
    lost += r.loose_left_out;
    if (lost)
        con_printf("欠落: %dか所は照合していません\n", static_cast<int>(lost));
    /* behind such a stretch the tone's cycles agree whichever of them the
     * first change seen was: their number is not checked */
    if (r.uncounted_stretches)
        con_printf("欠落: うち%dか所は後に続く同じ波の数を確かめていません\n",
                   static_cast<int>(r.uncounted_stretches));
    /* a sample grid as coarse as a good part of the shortest run lets a
     * run far off it pass: no match can be promised */
    const uint32_t rate = static_cast<uint32_t>(samplerate);
    if (!tape_rate_tells(r.ref_shortest_ns, rate, tape_default_tolerance)) {
        con_printf("判定不能: %uHzでは最短の幅%.0fusを許容差%.0f%%で見分けられません（%uHz以上が必要です）\n",
                   static_cast<unsigned>(rate), static_cast<double>(r.ref_shortest_ns) / 1000.0,
                   tape_default_tolerance,
                   static_cast<unsigned>(tape_rate_needed(r.ref_shortest_ns, tape_default_tolerance)));
        if (r.match) {
            con_printf("照合結果: 判定不能 エッジ%d\n", static_cast<int>(r.matched));
            return CMT_VERIFY_UNDECIDED;
        }
    }
    if (report(r) != 0)
        return CMT_VERIFY_DIFFERENT;
    if (lost) {
        std::snprintf(cmt_verify_first, sizeof cmt_verify_first, "欠落 %dか所", static_cast<int>(lost));
        return CMT_VERIFY_LOST;
    }
    return CMT_VERIFY_MATCH;
}

int cmt_verify_tape(void)
{
    /* the capture's buffer, as R has it */
    int32_t bufsize = samplerate * 60 * maxtime / 8;

    con_puts("ＣＺ８ＲＬ１のテープをファイルと照合します\n\n");
    cmt_show_capture_settings(bufsize);

    /* the image is looked at, and the buffer allocated and zeroed, before
     * the recorder is asked for anything */
    uint64_t holds = 0;
    if (!check_reference(&holds))
        return -1;
    uint8_t *buf = cmt_capture_buffer_for(bufsize, holds);
    if (!buf)
        return -1;
    int r = cmt_verify_written(buf, bufsize, 0);
    std::free(buf);
    return r == CMT_VERIFY_MATCH ? 0 : r == CMT_VERIFY_LOST ? MAGNO_EXIT_LOST : -1;
}
