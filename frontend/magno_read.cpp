/*
 * The R command: capture the tape that the recorder plays into an X1EMU
 * image, or only report when no file name is given.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture_gaps.h"
#include "cz8rl1.h"
#include "platform.h"
#include "magno.h"
#include "printable.h"
#include "realtime.h"
#include "x1tape.h"

/* The names of the gap map beside the image, as used and as shown (the
 * image's name is short enough for both to fit). */
static char map_name[MAGNO_FILENAME_SIZE + 8];
static char map_shown[MAGNO_FILENAME_SIZE + 8];

static void name_map(void)
{
    gapmap_name_of(filename, map_name, sizeof map_name);
    gapmap_name_of(filename_shown, map_shown, sizeof map_shown);
}

/* The gap map gaps[0..n) of the image written from buf[0..length) as
 * text under a temporary name beside map_name: 1, or 0 after the reason
 * was printed. */
static int write_map_temp(const Gap *gaps, size_t n, const uint8_t *buf, uint32_t length, char *tmp,
                          size_t tmpsize)
{
    if (!plat_temp_beside(map_name, tmp, tmpsize)) {
        con_printf("ファイル'%s'がオープンできません\n", map_shown);
        return 0;
    }
    FILE *f = std::fopen(tmp, "w");
    if (!f) {
        plat_temp_remove(tmp);
        con_printf("ファイル'%s'がオープンできません\n", map_shown);
        return 0;
    }
    CaptureMapStatus st = capture_map_write(f, static_cast<uint32_t>(samplerate), gaps, n, buf, length);
    int closed = std::fclose(f);
    if (st == CAPTURE_MAP_NO_MEMORY) {
        plat_temp_remove(tmp);
        con_puts("バッファメモリの割当が出来ません\n");
        return 0;
    }
    if (st != CAPTURE_MAP_WRITTEN || closed != 0) {
        plat_temp_remove(tmp);
        con_printf("ファイル'%s'にデータが書き込めません\n", map_shown);
        return 0;
    }
    return 1;
}

/* The capture as an X1EMU image at `filename`, and with a map its gap
 * map beside it. Each is written under a temporary name beside its own
 * and takes the name only once complete and closed, so that a full
 * disk, a failed write or the program being ended never leaves something
 * at the name that looks like an image (the header carries 8000 Hz until
 * the close stores the real rate). The map takes its name first: an image
 * never stands without the map that says what of it was lost. 0 when
 * written, -1 after the reason was printed. */
static int write_image(const uint8_t *buf, uint32_t length, const Gap *gaps, size_t ngaps)
{
    char maptmp[4096];
    const bool map = ngaps > 0;
    if (map) {
        name_map();
        if (!write_map_temp(gaps, ngaps, buf, length, maptmp, sizeof maptmp))
            return -1;
    }
    char tmp[4096];
    if (!plat_temp_beside(filename, tmp, sizeof tmp)) {
        if (map)
            plat_temp_remove(maptmp);
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
        return -1;
    }
    X1TAP *tap = x1tap_create(tmp, 0);
    if (!tap) {
        plat_temp_remove(tmp);
        if (map)
            plat_temp_remove(maptmp);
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
        if (map)
            plat_temp_remove(maptmp);
        con_printf("ファイル'%s'にデータが書き込めません\n", filename_shown);
        return -1;
    }
    /* where a name is taken, the capture stays under its temporary name,
     * its map beside it under the matching name */
    char tmp_map[sizeof tmp + 8];
    const char *kept_map = map && gapmap_name_of(tmp, tmp_map, sizeof tmp_map) ? tmp_map : nullptr;
    int map_r = 0;
    int r = plat_temp_publish_with_map(tmp, filename, map ? maptmp : nullptr, map_name, kept_map, &map_r);
    if (map_r != 0) {
        /* the map's name was taken while the tape played: the capture is
         * not thrown away for it, it stays as when the image's own name
         * is taken */
        if (map_r == 1)
            con_printf("すでに'%s'が存在します\n", map_shown);
        else
            con_printf("ファイル'%s'がオープンできません\n", map_shown);
    } else if (r == 0) {
        return 0;
    } else if (r == 1) {
        con_printf("すでに'%s'が存在します\n", filename_shown);
    } else {
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
    }
    char tmp_shown[sizeof tmp];
    con_printf("サンプリングデータは'%s'に残しました\n", printable_cstr(tmp, tmp_shown, sizeof tmp_shown));
    return -1;
}

/* After an image with a map was written: where the map is, what it
 * holds (the same stretches as the exit status), and what fills what is
 * lost. */
static void report_map(const Gap *gaps, size_t n)
{
    if (n == 0)
        return;
    const int lost = static_cast<int>(gap_damage(gaps, n));
    con_printf("遅れの記録: '%s'（補間%d、欠落%d）\n", map_shown, static_cast<int>(n) - lost, lost);
    if (lost)
        con_printf("欠落を埋めるには -g%d で読み直すか、別の読み込みと x1tap merge で合わせてください\n",
                   gappasses < 3 ? 3 : gappasses + 1);
}

/* -gN: the tape read again, as long as stretches are lost and passes are
 * left, each pass merged with those before it. The buffer is reused; the
 * passes are kept as level changes. 0, or -1 when memory ran out
 * (printed) and nothing may be written. */
static int read_again(uint8_t *buf, int32_t bufsize, uint32_t first_length, CapturePasses *passes)
{
    uint64_t left = capture_passes_left(passes);
    for (int pass = 2; pass <= gappasses && left > 0; pass++) {
        con_printf("%d回目の読み込みを始めます（埋める欠落%dか所）\n", pass, static_cast<int>(left));
        if (cz8rl1_controll) {
            /* a stop asked for while the tape rewinds ends the passes, not
             * the tool: the passes read so far are the image */
            plat_break_request = 0;
            plat_loop_running = 1;
            int rewound = cmt_rewind_tape();
            plat_loop_running = 0;
            if (plat_break_request) {
                con_puts("中断されました\n");
                cmt_controll(CMT_STOP);
                return 0;
            }
            if (!rewound)
                return 0;
        }
        uint32_t length = static_cast<uint32_t>(bufsize);
        uint32_t captured = 0;
        int took = cmt_capture_again(buf, &length, &captured, "カセットを巻き戻して再生状態にしてから、");
        if (!took)
            return 0;
        /* the user stopped it (no more passes after it) or the loop could
         * not go on: what it read up to there still fills what it covers */
        const bool stopped = cmt_capture_end == CZ8RL1_END_BREAK;
        const bool broken = stopped || took == 2;
        if (captured == 0) {
            if (stopped)
                return 0;
            continue;
        }
        size_t n = 0;
        Gap *gaps = cmt_capture_gaps(length, &n);
        if (!gaps)
            return -1;
        if (broken && length < first_length) {
            /* the rest of the tape as the first pass has it, lost in this
             * one: the level it ended on, so that no change is made up */
            Gap *more = static_cast<Gap *>(std::realloc(gaps, (n + 1) * sizeof(Gap)));
            if (!more) {
                std::free(gaps);
                con_puts("バッファメモリの割当が出来ません\n");
                return -1;
            }
            gaps = more;
            const uint64_t last = static_cast<uint64_t>(length) * 8 - 1;
            const uint8_t level = (buf[last / 8] >> (7 - last % 8)) & 1 ? 0xFF : 0x00;
            std::memset(buf + length, level, first_length - length);
            if (n > 0 && gaps[n - 1].cls != GAP_BRIDGED &&
                gaps[n - 1].start + gaps[n - 1].length >= static_cast<uint64_t>(length) * 8) {
                gaps[n - 1].length = static_cast<uint64_t>(first_length) * 8 - gaps[n - 1].start;
            } else {
                gaps[n].start = static_cast<uint64_t>(length) * 8;
                gaps[n].length = static_cast<uint64_t>(first_length - length) * 8;
                gaps[n].cls = GAP_LOST;
                n++;
            }
            length = first_length;
        }
        int added = capture_passes_add(passes, buf, length, static_cast<uint32_t>(samplerate), gaps, n);
        std::free(gaps);
        if (added != 0) {
            con_puts("バッファメモリの割当が出来ません\n");
            return -1;
        }
        MergeStatus st = capture_passes_merge(passes);
        if (st == MERGE_NO_MEMORY) {
            /* what the passes so far made stays */
            con_puts("バッファメモリの割当が出来ません\n");
            return 0;
        }
        if (st == MERGE_TROUBLE) {
            /* not the same signal as before: what the passes so far made stays */
            con_printf("%d回目の読み込みは前の読み込みと合いません\n", pass);
            if (stopped)
                return 0;
            continue;
        }
        left = capture_passes_left(passes);
        if (stopped)
            return 0;
    }
    return 0;
}

/* -gN after a first pass with lost stretches: the passes read and merged,
 * and the result written in place of the buffer, which holds the last
 * pass by then. *buf is freed here once no longer needed. 0 when written,
 * -1 after the reason was printed; *lost is left with the stretches the
 * image still lacks. */
static int read_passes(uint8_t **buf, int32_t bufsize, uint32_t length, const Gap *gaps, size_t n,
                       uint64_t *lost)
{
    CapturePasses *passes = capture_passes_new();
    if (!passes ||
        capture_passes_add(passes, *buf, length, static_cast<uint32_t>(samplerate), gaps, n) != 0) {
        capture_passes_free(passes);
        con_puts("バッファメモリの割当が出来ません\n");
        return -1;
    }
    int r = read_again(*buf, bufsize, length, passes);
    if (r == 0) {
        size_t ngaps = 0;
        const Gap *merged = capture_passes_gaps(passes, &ngaps);
        *lost = gap_damage(merged, ngaps);
        /* the merged passes (or the first alone, when none could be
         * merged), not the buffer */
        size_t bytes = 0;
        const uint8_t *bits = capture_passes_bits(passes, &bytes);
        if (!bits) {
            con_puts("バッファメモリの割当が出来ません\n");
            r = -1;
        } else {
            std::free(*buf);
            *buf = nullptr;
            r = write_image(bits, static_cast<uint32_t>(bytes), merged, ngaps);
            if (r == 0)
                report_map(merged, ngaps);
        }
    }
    capture_passes_free(passes);
    return r;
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
        /* so is whatever has the gap map's name, with -g or without: a map
         * left beside the new image would describe another capture */
        name_map();
        if (plat_path_exists(map_name)) {
            con_printf("すでに'%s'が存在します\n", map_shown);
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
    if (cmt_capture_edges == 0) {
        con_puts("信号がありませんでした（エッジ0）\n");
        if (filename[0]) {
            if (gappasses) {
                size_t n = 0;
                Gap *gaps = cmt_capture_gaps(length, &n);
                if (!gaps) {
                    std::free(buf);
                    return -1;
                }
                write_image(buf, length, gaps, n);
                std::free(gaps);
            } else {
                write_image(buf, length, nullptr, 0);
            }
        }
        std::free(buf);
        return -1;
    }

    if (!gappasses) {
        if (filename[0]) {
            int r = write_image(buf, length, nullptr, 0);
            std::free(buf);
            if (r != 0)
                return -1;
        } else {
            std::free(buf);
        }
        con_puts("完了！\n");
        /* the image holds what was sampled before the loop fell behind;
         * the caller must still learn that the tape was not captured to
         * its end */
        return took == 2 ? -1 : 0;
    }

    size_t n = 0;
    Gap *gaps = cmt_capture_gaps(length, &n);
    if (!gaps) {
        std::free(buf);
        return -1;
    }
    uint64_t lost = gap_damage(gaps, n);
    int r = 0;
    if (filename[0] && lost && gappasses > 1 && took == 1 && cmt_capture_end != CZ8RL1_END_BREAK)
        r = read_passes(&buf, bufsize, length, gaps, n, &lost);
    else if (filename[0]) {
        r = write_image(buf, length, gaps, n);
        if (r == 0)
            report_map(gaps, n);
    }
    std::free(gaps);
    std::free(buf);
    if (r != 0)
        return -1;
    con_puts("完了！\n");
    if (took == 2)
        return -1;
    return lost ? MAGNO_EXIT_LOST : 0;
}
