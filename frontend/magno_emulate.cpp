/*
 * The E command: the PC is the CZ8RL1 on the X1's cassette connector.
 *
 * The recorder model runs on the port facing the X1: it decodes the X1's
 * command frames and answers them, runs its transport, plays the cassette
 * onto read data and records write data. The cassette is an image: an
 * existing one plays at its own rate and is write-protected unless -w is
 * given; a new name is a blank cassette of maxtime minutes, recorded at
 * samplerate. What the X1 recorded is written when E ends, and only when
 * it recorded something: under a temporary name, then given its name.
 */
#include <cstdlib>
#include <cstring>

#include "cz8rl1.h"
#include "magno.h"
#include "magno_tapinfo.h"
#include "platform.h"
#include "printable.h"
#include "realtime.h"
#include "recorder.h"
#include "x1tape.h"

namespace
{

/* Tape time as M:SS.s (tenths rounded down). */
struct TapeTime {
    char text[24];
};
TapeTime tape_time(uint64_t ns)
{
    TapeTime t;
    uint64_t tenths = ns / 100000000u;
    std::snprintf(t.text, sizeof t.text, "%u:%02u.%u", static_cast<unsigned>(tenths / 600),
                  static_cast<unsigned>(tenths / 10 % 60), static_cast<unsigned>(tenths % 10));
    return t;
}

/* The transport states E names, by the code the recorder answers. */
const char *state_word(uint8_t s)
{
    if (s < 11 && cz8rl1_cmd_str[s] && cz8rl1_cmd_str[s][0])
        return cz8rl1_cmd_str[s];
    return "?";
}

/* What the X1 played and recorded, followed state by state. */
struct Session {
    uint8_t state = 1;
    uint64_t since_pos = 0; /* where the tape stood when the state began */
    uint64_t played = 0;    /* tape time played, ns */
    uint64_t recorded = 0;  /* tape time recorded, ns */
    uint64_t rec_end = 0;   /* the furthest the head recorded to */
    bool any_recorded = false;
};

void leave_state(Session &s, uint64_t pos)
{
    if (s.state == CMT_PLAY && pos > s.since_pos)
        s.played += pos - s.since_pos;
    if (s.state == CMT_REC && pos > s.since_pos) {
        s.recorded += pos - s.since_pos;
        s.any_recorded = true;
        if (pos > s.rec_end)
            s.rec_end = pos;
    }
}

/* Why the model kept its state for PLAY or REC. */
void tell_refusal(const recorder_model::Recorder &deck, uint8_t code, uint64_t pos, bool protect)
{
    const bool at_end = pos >= deck.cassette().length;
    if (!deck.tape_in())
        con_printf("%s 拒否: カセットが入っていません\n", state_word(code));
    else if (code == CMT_REC && protect)
        con_puts("REC 拒否: 書き込み禁止のカセットです（-w で録音できます）\n");
    else if (at_end)
        con_printf("%s 拒否: テープの終わりです\n", state_word(code));
}

/* The cassette as recorded, up to `upto` ns of tape at `rate`, as an
 * image of the format of `like` (a T-TUNE header copied, or X1EMU when
 * null) under a temporary name beside `filename`, then given that name:
 * replacing the file only when `replace`. 0, or -1 after the reason was
 * printed. */
int write_cassette(const recorder_model::Cassette &c, uint32_t rate, uint64_t upto, const X1TAP_HEADER *like,
                   bool ttune, bool replace)
{
    uint64_t n = static_cast<uint64_t>(static_cast<unsigned __int128>(upto) * rate / 1000000000u);
    /* an X1EMU image counts its samples in 32 bits, whole bytes of them */
    if (n > 0xFFFFFFF8ull)
        n = 0xFFFFFFF8ull;
    size_t bytes = static_cast<size_t>((n + 7) / 8);
    uint8_t *buf = static_cast<uint8_t *>(std::calloc(bytes ? bytes : 1, 1));
    if (!buf) {
        con_puts("バッファメモリの割当が出来ません\n");
        return -1;
    }
    recorder_model::cassette_fill(c, rate, buf, n);
    char tmp[4096];
    if (!plat_temp_beside(filename, tmp, sizeof tmp)) {
        std::free(buf);
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
        return -1;
    }
    X1TAP *tap = x1tap_create(tmp, ttune ? 1 : 0);
    if (!tap) {
        plat_temp_remove(tmp);
        std::free(buf);
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
        return -1;
    }
    con_puts("ファイル書き込み中\n");
    if (ttune && like) {
        std::memcpy(tap->hdr.name, like->name, sizeof tap->hdr.name);
        tap->hdr.protect = like->protect;
        tap->hdr.format = like->format;
    }
    tap->hdr.frequency = rate;
    size_t w = x1tap_write(tap, buf, bytes);
    std::free(buf);
    if (w == bytes)
        tap->hdr.datasize = static_cast<uint32_t>(n);
    int closed = x1tap_close(tap);
    if (w < bytes || closed != 0) {
        plat_temp_remove(tmp);
        con_printf("ファイル'%s'にデータが書き込めません\n", filename_shown);
        return -1;
    }
    int r = replace ? plat_temp_replace(tmp, filename) : plat_temp_publish(tmp, filename);
    if (r == 0)
        return 0;
    if (r == 1)
        con_printf("すでに'%s'が存在します\n", filename_shown);
    else
        con_printf("ファイル'%s'がオープンできません\n", filename_shown);
    char tmp_shown[sizeof tmp];
    con_printf("録音したデータは'%s'に残しました\n", printable_cstr(tmp, tmp_shown, sizeof tmp_shown));
    return -1;
}

} // namespace

int cmt_emulate(const uint32_t *wiring)
{
    enum { WP, WD, WW, WC, WS, RP, RD, RB, RS, RR };
    recorder_model::RecorderSetup setup;
    /* The X1's lines as the model reads them from the input byte (its
     * idle byte wd ^ wc is the polarity byte, so a line is active where
     * its bit differs from it), and the model's lines as they go out (the
     * output byte for all three LOW as the polarity, each line's bit
     * flipped for HIGH). */
    setup.cable.wp = static_cast<uint16_t>(wiring[WP]);
    setup.cable.rp = static_cast<uint16_t>(wiring[RP]);
    setup.cable.wd = static_cast<uint8_t>(wiring[RD] ^ wiring[RB]);
    setup.cable.wc = static_cast<uint8_t>(wiring[RB]);
    setup.cable.ws = static_cast<uint8_t>(wiring[RS]);
    setup.cable.ww = static_cast<uint8_t>(wiring[RR]);
    setup.cable.rd = static_cast<uint8_t>(wiring[WD]);
    setup.cable.rb = static_cast<uint8_t>(wiring[WC]);
    setup.cable.rs = static_cast<uint8_t>(wiring[WS]);
    setup.cable.rr = static_cast<uint8_t>(wiring[WW]);

    con_printf("ファイル名　　　　:%s\n", filename_shown);
    bool existing = plat_path_exists(filename) != 0;
    bool ttune = false;
    X1TAP_HEADER header;
    std::memset(&header, 0, sizeof header);
    uint32_t rate = static_cast<uint32_t>(samplerate);
    if (existing) {
        X1TAP *tap = cmt_open_image();
        if (!tap)
            return -1;
        show_tapfile_info(tap);
        header = tap->hdr;
        ttune = tap->hdrsize == X1TAP_HDRSIZE_TTUNE;
        rate = tap->hdr.frequency;
        x1tap_close(tap);
        setup.source = recorder_model::TapeSource::file;
        setup.tape_file = filename;
        if (emu_length_given) {
            /* -t: the cassette is that long, the image at its start and
             * blank tape behind it to record onto (without -t, one minute
             * of it) */
            uint64_t own = static_cast<uint64_t>(static_cast<unsigned __int128>(header.datasize) *
                                                 1000000000u / (rate ? rate : 1));
            const uint64_t limit_min = INT32_MAX / (60ull * (rate ? rate : 1));
            if (static_cast<uint64_t>(maxtime) > limit_min) {
                con_printf("%dHzのイメージのカセットは%llu分までです(-t)\n", static_cast<int>(rate),
                           static_cast<unsigned long long>(limit_min));
                return -2;
            }
            if (own > 60000000000ull * static_cast<uint64_t>(maxtime)) {
                con_printf("カセット(-t %d分)がイメージ(%s)より短いです\n", maxtime, tape_time(own).text);
                return -2;
            }
            setup.length_sec = 60.0 * maxtime;
            con_printf("カセットの長さ: %d分\n", maxtime);
        }
        /* the image's own protect flag is the cassette's tab as well */
        setup.protect = !emu_writable || (ttune && header.protect);
        if (setup.protect && emu_writable)
            con_puts("イメージの書き込み禁止が付いているため録音できません\n");
        else if (setup.protect)
            con_puts("書き込み禁止のカセットです（-w を付けると録音でき、ファイルを置き換えます）\n");
        else
            con_puts("録音するとファイルを置き換えます\n");
    } else {
        /* what the X1 records must have somewhere to go: found out now,
         * not after the session */
        if (!plat_can_create(filename)) {
            con_printf("ファイル'%s'がオープンできません\n", filename_shown);
            return -1;
        }
        setup.source = recorder_model::TapeSource::blank;
        setup.blank_sec = 60.0 * maxtime;
        con_printf("新しいカセット: %d分、%dHzで録音します\n", maxtime, samplerate);
    }
    /* Room for recording over the whole tape at up to 6000 level changes
     * a second (an X1 writes at most 4000: a 0 bit is a 250 us HIGH and
     * a 250 us LOW), taken before the session and never moved while the
     * loop runs: 4 bytes a change, 86 MB for 60 minutes. */
    setup.record_room_per_sec = setup.protect ? 0 : 6000u;
    std::string err;
    std::unique_ptr<recorder_model::Recorder> deck = recorder_model::Recorder::create(setup, nullptr, err);
    if (!deck) {
        con_printf("ファイル'%s'がオープンできないか、ＴＡＰファイルではありません\n", filename_shown);
        return -1;
    }

    /* the cassette's changes and the room kept for recording were
     * allocated after the memory was locked: locked too where the limit
     * allows, so that no page of them is faulted in while the loop runs */
    const recorder_model::EdgeList &store = deck->cassette().edges;
    if (store.capacity())
        plat_buffer_ready(const_cast<uint32_t *>(store.storage()), store.capacity() * sizeof(uint32_t));

    /* a hold-up longer than one sample period of the cassette moves what
     * the X1 hears or what is recorded off the image's own grid */
    cz8rl1_emu_holdup_ticks = ticks_per_sec / (rate ? rate : 8000);
    cz8rl1_emulate_init(deck.get(), setup.cable.wp, setup.cable.rp,
                        static_cast<uint8_t>(wiring[RB] | wiring[RS] | wiring[RR]));

    con_puts("－－－－－－－－－－エミュレーション開始－－－－－－－－－－\n");
    con_puts("X1のLOAD・SAVEを待っています。キーかCtrl-Cで終わります\n");
    con_flush();

    Session s;
    s.state = deck->state();
    const uint64_t length = deck->cassette().length;
    plat_break_request = 0;
    plat_loop_running = 1;
    plat_key_watch_begin();
    cz8rl1_progress = 0;
    plat_progress_begin(PLAT_PROGRESS_PLAYBACK, &cz8rl1_progress, static_cast<uint32_t>(length / 8000000u),
                        1000);
    int frames = deck->frames();
    for (;;) {
        uint64_t at = 0;
        int r = cz8rl1_emulate(&at);
        if (r != CZ8RL1_EMU_FRAME)
            break;
        uint64_t pos = deck->position(at);
        uint8_t st = deck->state();
        bool new_frame = deck->frames() != frames;
        frames = deck->frames();
        if (st != s.state) {
            /* where the tape stood when the state changed */
            uint64_t at_change = cz8rl1_emu_change_pos;
            leave_state(s, at_change);
            s.state = st;
            s.since_pos = at_change;
            con_printf("%s テープ%s\n", state_word(st), tape_time(at_change).text);
        } else if (new_frame && (deck->last_code() == CMT_PLAY || deck->last_code() == CMT_REC) &&
                   st != deck->last_code()) {
            tell_refusal(*deck, deck->last_code(), pos, setup.protect);
        }
        con_flush();
    }
    plat_progress_end();
    plat_key_watch_end();
    plat_loop_running = 0;
    cz8rl1_emulate_end();
    uint64_t end_ns = cz8rl1_emulate_now_ns();
    uint64_t end_pos = deck->position(end_ns);
    leave_state(s, end_pos);
    if (!deck->finish(end_ns, err))
        err.clear();

    con_puts("エミュレーションを終わります\n");
    con_printf("再生: %s  録音: %s\n", tape_time(s.played).text, tape_time(s.recorded).text);
    int result = 0;
    if (cz8rl1_emu_holdups) {
        uint32_t kept =
            cz8rl1_emu_holdups < CZ8RL1_EMU_HOLDUPS_KEPT ? cz8rl1_emu_holdups : CZ8RL1_EMU_HOLDUPS_KEPT;
        for (uint32_t i = 0; i < kept; i++) {
            const cz8rl1_emu_holdup &h = cz8rl1_emu_holdup_table[i];
            con_printf("%s中の遅れ: テープ%s %uus\n", state_word(h.state), tape_time(h.tape_ns).text,
                       static_cast<unsigned>(h.length_ns / 1000u));
        }
        if (cz8rl1_emu_holdups > kept)
            con_printf("ほかに遅れ%uか所\n", static_cast<unsigned>(cz8rl1_emu_holdups - kept));
        /* what the X1 read there, or what went onto the cassette there, is
         * not the tape */
        con_puts("再生・録音中に処理が遅れました。その部分は正しく伝わっていない可能性があります\n");
        result = -1;
    }
    uint64_t lost_at = 0;
    uint64_t lost = deck->lost_changes(lost_at);
    if (lost) {
        /* beyond the room kept: from there on the recording is not what
         * the X1 wrote */
        con_printf("録音の変化が多すぎて記録できませんでした: テープ%s から %llu か所\n",
                   tape_time(lost_at).text, static_cast<unsigned long long>(lost));
        result = -1;
    }
    uint64_t worst_us = static_cast<uint64_t>(static_cast<unsigned __int128>(cz8rl1_emu_worst_ticks) *
                                              1000000u / ticks_per_sec);
    con_printf("最大の遅れ: %uus\n", static_cast<unsigned>(worst_us));

    if (!s.any_recorded) {
        con_puts("録音はありません（ファイルは書き込みません）\n");
        return result;
    }
    /* the whole recording as it stands on the cassette: the image's own
     * stretch, or as far as the X1 recorded beyond it */
    uint64_t upto = s.rec_end;
    if (existing) {
        uint64_t own =
            static_cast<uint64_t>(static_cast<unsigned __int128>(header.datasize) * 1000000000u / rate);
        if (own > upto)
            upto = own;
    }
    if (write_cassette(deck->cassette(), rate, upto, &header, ttune, existing) != 0)
        return -1;
    con_printf("録音を'%s'に書き込みました\n", filename_shown);
    return result;
}
