/*
 * Settings, command line and start-up.
 */
#include "magno.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <cctype>

#include "cz8rl1.h"
#include "magno_args.h"
#include "cz8rl1_wiring.h"
#include "osdepend.h"
#include "platform.h"
#include "printable.h"
#include "x1tape.h"

char filename[MAGNO_FILENAME_SIZE];
char filename_shown[MAGNO_FILENAME_SIZE];
int32_t samplerate;
int32_t maxtime;
int32_t idlebreak;
int32_t idletime;
double jitterl;
double jitterh;
int cz8rl1_controll;
int32_t gappasses;
int emu_writable;
int emu_length_given;
int32_t verifywrites;

static const char usage_text[] =
    "Kasetron Ver.0.1\n"
    "  usage : MAGNO.EXE [command] [-option] [filename/code(hex)]\n"
    "\n"
    "  command:\n"
    "    R : read TAPE data from CZ8RL1 to write imagefile\n"
    "    W : read imagefile to write TAPE data to CZ8RL1\n"
    "    V : read TAPE data from CZ8RL1 to compare with imagefile\n"
    "    C : controll CZ8RL1\n"
    "    E : emulate CZ8RL1 conect to X1 CMT connector\n"
    "\n"
    "  option:              |cmd|deflt  | note\n"
    "    -c[cpu_speed_MHz]  |all|(auto) | use fixed 'rdttsc' cycles (no auto ditect)\n"
    "    -p[wp][,wd,ww,wc,ws|all|(LPT1) | I/O port,bit assign,and active level\n"
    "      ,rp,rd,rb,rs,rr]\n"
    "    -n                 |all|(ctrl) | ignore CZ8RL1 controll (for simple cable)\n"
    "    -s[rate_Hz]        | R | 8000  | sampling and imagefile frequency\n"
    "    -t[time_min]       | R | 60    | max sampling time\n"
    "    -j[hi(%)],[lo(%)]  | R | 50,50 | jitter rate of LO/HI eddge adjuster%\n"
    "                                   | 0 = no adjust when eddge found\n"
    "    -k[sec]            | R | 15    | auto stop ditect time\n"
    "    -i[sec]            | RW| R3,W15| idle time, (R)after autoditect,(W)after write\n"
    "    -g[passes]         | R | (stop)| keep sampling over late passes (gap map)\n"
    "    -v[writes]         | W | (none)| verify after writing, write again until it matches\n";

static void reset_settings(void)
{
    std::memset(filename, 0, sizeof filename);
    std::memset(filename_shown, 0, sizeof filename_shown);
    samplerate = 8000;
    maxtime = 60;
    idlebreak = 15;
    idletime = 0;
    jitterl = 50.0;
    jitterh = 50.0;
    cz8rl1_controll = 1;
    gappasses = 0;
    verifywrites = 0;
    emu_writable = 0;
    emu_length_given = 0;
}

/* "%d": leading white space skipped, an optional sign, digits, the rest
 * ignored. A number that does not fit 32 bits counts as unreadable rather
 * than silently wrapping into some other setting. */
static int scan_int(const char *s, int32_t *out)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = (*s++ == '-');
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return 0;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + (*s++ - '0');
        if (v > 2147483648LL)
            return 0;
    }
    if (neg)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return 0;
    *out = static_cast<int32_t>(v);
    return 1;
}

/* -c: the processor clock in MHz; the tick rate must come out between
 * 100,000,000 and 10,000,000,000. */
static int scan_clock(const char *s, uint64_t *rate)
{
    long double mhz;
    if (std::sscanf(s, "%Lf", &mhz) != 1)
        return 0;
    if (!(mhz > 0))
        return 0;
    long double t = mhz * 1000000.0L;
    if (!(t < 18446744073709551616.0L))
        return 0;
    uint64_t r = static_cast<uint64_t>(t);
    if (r < 100000000ULL || r > 10000000000ULL)
        return 0;
    *rate = r;
    return 1;
}

/* Why the first usage fault found was one, where the word alone does not
 * say it (a value refused only beside another, a missing name): a line of
 * its own after the one naming the word; empty for none. */
static char fault_reason[320];

/* Whether `opt` is -g or -v alone and `word` a count written apart from
 * it, digits only. */
static bool bare_count(const char *opt, const char *word)
{
    return magno_arg_is_option(opt) && opt[1] && opt[2] == '\0' && std::strchr("gv", opt[1] | 0x20) &&
           word[0] && std::strspn(word, "0123456789") == std::strlen(word);
}

/* -g where nothing is captured (C, W without -v) */
static const char g_only_captures[] = "-g は取り込み(R、V、W -v)のオプションです";
/* -v where nothing is written (R, V, C, E) */
static const char v_only_writes[] = "-v は書き込み(W)のオプションです";

/* A usage fault about `word` (nullptr: about no word in particular, a
 * missing file name say): the first one found is the one named, and
 * `why`, where given, the reason said for it. Returns the usage flag. */
static int blame(const char **bad, const char *word, const char *why = nullptr)
{
    if (!*bad) {
        *bad = word;
        if (why && !fault_reason[0])
            std::snprintf(fault_reason, sizeof fault_reason, "%s", why);
    }
    return 1;
}

/* What every recording into a buffer rests on, a capture's or E's new
 * cassette: a rate an image can carry (and W and any reader will open),
 * and a length of a minute or more. 1 when one is refused, the word that
 * set it named. */
static int rate_or_length_fault(const char **bad, const char *const word[26])
{
    int usage = 0;
    if (samplerate < X1TAP_RATE_MIN || samplerate > X1TAP_RATE_MAX)
        usage = blame(bad, word['s' - 'a'], "サンプリングレート(-s)は1000から200000Hzまでです");
    /* a recording of no time, or of less than none */
    if (maxtime <= 0)
        usage = blame(bad, word['t' - 'a'], "最大時間(-t)は1分以上です");
    return usage;
}

/* Whether the buffer of such a recording is too long for its size to fit
 * 32 bits (a sample of each period, counted in a 32-bit length); the
 * word to blame is -t's, or -s's where no -t was given. */
static bool buffer_too_long()
{
    return static_cast<int64_t>(samplerate) * 60 * maxtime > INT32_MAX;
}
static const char *buffer_word(const char *const word[26])
{
    return word['t' - 'a'] ? word['t' - 'a'] : word['s' - 'a'];
}

/* The settings a capture runs on (R, V, and the verify of W -v): 1 when
 * one of them is refused, the word that set it named. idletime is the
 * silence a capture keeps (R, V), or W's own idle time, which only has to
 * be no negative number (tested by W). */
static int capture_fault(const char **bad, const char *const word[26], bool keeps_idletime)
{
    int usage = rate_or_length_fault(bad, word);
    if (keeps_idletime) {
        /* negative values leave the capture buffer meaningless */
        if (idletime < 0)
            usage = blame(bad, word['i' - 'a'], "自動停止時空白時間(-i)は0秒以上です");
        if (idlebreak < 0 || idlebreak < idletime)
            usage = blame(bad, word['k' - 'a'] ? word['k' - 'a'] : word['i' - 'a'],
                          "無音自動停止時間(-k)は0秒以上で、自動停止時空白時間(-i)より短くはできません");
    } else if (idlebreak < 0) {
        usage = blame(bad, word['k' - 'a'], "無音自動停止時間(-k)は0秒以上です");
    }
    /* a threshold of a whole period or more puts the next sample
     * behind its own deadline at the first edge of that kind: every
     * capture would end there as too slow */
    if (!(jitterl < 100.0) || !(jitterh < 100.0)) {
        usage = blame(bad, word['j' - 'a'], "ジッター(-j)は100パーセント未満です");
    } else if (buffer_too_long()) {
        char why[sizeof fault_reason];
        std::snprintf(why, sizeof why,
                      "%d分の取り込みには%dHzで%lldサンプルのバッファーが要りますが、"
                      "上限は%dサンプル(%dHzで%d分)です",
                      static_cast<int>(maxtime), static_cast<int>(samplerate),
                      static_cast<long long>(samplerate) * 60 * maxtime, static_cast<int>(INT32_MAX),
                      static_cast<int>(samplerate), static_cast<int>(INT32_MAX / (60LL * samplerate)));
        usage = blame(bad, buffer_word(word), why);
    }
    return usage;
}

int magno_main(int argc, char **argv)
{
    int usage = 0;
    int cmd = 0;
    int32_t code = -1;
    uint64_t tick_rate = 0;
    /* the -p fields: wp, wd, ww, wc, ws, rp, rd, rb, rs, rr */
    uint32_t port[CZ8RL1_WIRING_FIELDS];
    std::memcpy(port, cz8rl1_wiring_default, sizeof port);
    /* E faces an X1: its cable has a wiring of its own, the fields of
     * -p read from the PC's side of it */
    if (argc >= 2 && (argv[1][0] | 0x20) == 'e')
        std::memcpy(port, cz8rl1_wiring_emulate_default, sizeof port);

    /* the argument a fault is about, and the last word that set each
     * option letter and the name, to tell the user which word to mend */
    const char *bad = nullptr;
    const char *word[26] = {};
    const char *name_word = nullptr;

    reset_settings();
    fault_reason[0] = '\0';

    /* the arguments besides the command letters: "--version" and "--help"
     * exactly, alone (their first letter would be no command) */
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        con_puts("magno " MAGNO_VERSION "\n");
        con_flush();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        con_puts(usage_text);
        con_flush();
        return 0;
    }

    if (argc < 2)
        usage = 1;
    else
        cmd = argv[1][0] | 0x20;

    for (int i = 2; i < argc && !usage; i++) {
        const char *a = argv[i];
        if (magno_arg_is_option(a)) {
            int opt = a[1] | 0x20;
            const char *val = a[1] ? a + 2 : a + 1;
            if (opt >= 'a' && opt <= 'z')
                word[opt - 'a'] = a;
            switch (opt) {
            case 'c':
                if (!scan_clock(val, &tick_rate))
                    usage = 1;
                break;
            case 'g':
                /* -g alone: one pass; -gN: up to N passes (R) */
                if (*val == '\0')
                    gappasses = 1;
                else if (!scan_int(val, &gappasses) || gappasses < 1 || gappasses > magno_max_passes)
                    usage = 1;
                break;
            case 'i':
                if (!scan_int(val, &idletime))
                    usage = 1;
                break;
            case 'j': {
                double lo, hi;
                if (std::sscanf(val, "%lf,%lf", &lo, &hi) < 2)
                    usage = 1;
                else {
                    jitterl = lo;
                    jitterh = hi;
                }
                break;
            }
            case 'k':
                if (!scan_int(val, &idlebreak))
                    usage = 1;
                break;
            case 'n':
                cz8rl1_controll = 0;
                break;
            case 'p':
                /* a port beyond 16 bits or a byte beyond 8 would be cut
                 * to some other port or line */
                if (cz8rl1_parse_wiring(val, port, nullptr) < 0)
                    usage = 1;
                break;
            case 's':
                if (!scan_int(val, &samplerate))
                    usage = 1;
                break;
            case 't':
                if (!scan_int(val, &maxtime))
                    usage = 1;
                emu_length_given = 1;
                break;
            case 'v':
                /* -v alone: one write and its verify; -vN: up to N writes (W) */
                if (*val == '\0')
                    verifywrites = 1;
                else if (!scan_int(val, &verifywrites) || verifywrites < 1 || verifywrites > magno_max_writes)
                    usage = 1;
                break;
            case 'w':
                /* E: the X1 may record onto the existing image */
                emu_writable = 1;
                break;
            default:
                usage = 1;
                break;
            }
        } else if (filename[0] == '\0') {
            /* a cut name would write some other file than the one named */
            if (std::strlen(a) >= sizeof filename)
                usage = 1;
            else
                std::strcpy(filename, a);
            name_word = a;
            printable_cstr(filename, filename_shown, sizeof filename_shown);
        } else {
            usage = 1;
        }
        if (usage) {
            bad = a;
            /* "-s 44100": the value came as a word of its own, where the
             * option takes it only written on to it */
            static const char takes_value[] = "cijkpst";
            /* "-g 3 tape.tap": -g and -v are whole alone, so the count
             * written apart became the file name and the real name is one
             * too many (or, behind the name, the count is) */
            const char *count_opt = nullptr, *count = nullptr;
            if (!magno_arg_is_option(a) && i >= 4 && argv[i - 1] == name_word &&
                bare_count(argv[i - 2], name_word)) {
                count_opt = argv[i - 2];
                count = name_word;
            } else if (!magno_arg_is_option(a) && i >= 3 && bare_count(argv[i - 1], a)) {
                count_opt = argv[i - 1];
                count = a;
            }
            if (magno_arg_is_option(a) && a[1] && a[2] == '\0' && std::strchr(takes_value, a[1] | 0x20) &&
                i + 1 < argc && !magno_arg_is_option(argv[i + 1]))
                std::snprintf(fault_reason, sizeof fault_reason,
                              "値は空白を入れずにオプションに続けて書きます: %s%s", a,
                              printable_name(argv[i + 1]).c_str());
            else if (count_opt)
                std::snprintf(fault_reason, sizeof fault_reason,
                              "値は空白を入れずにオプションに続けて書きます: %s%s", count_opt, count);
        }
    }

    switch (cmd) {
    case 'c':
        if (gappasses)
            usage = blame(&bad, word['g' - 'a'], g_only_captures);
        if (verifywrites)
            usage = blame(&bad, word['v' - 'a'], v_only_writes);
        if (filename[0]) {
            unsigned v;
            if (std::sscanf(filename, "%x", &v) != 1)
                usage = blame(&bad, name_word);
            else
                code = static_cast<int32_t>(v);
        }
        break;
    case 'e':
        if (filename[0] == '\0')
            usage = blame(&bad, nullptr,
                          "E にはカセットになるイメージファイルの名前が要ります(例: magno E game.tap)");
        /* an X1 always drives its control lines */
        if (!cz8rl1_controll)
            usage =
                blame(&bad, word['n' - 'a'], "E の相手の X1 はいつも制御線を使います: -n は付けられません");
        /* a new cassette is recorded into a buffer as a capture is */
        if (rate_or_length_fault(&bad, word))
            usage = 1;
        if (buffer_too_long())
            usage = blame(&bad, buffer_word(word));
        if (verifywrites)
            usage = blame(&bad, word['v' - 'a'], v_only_writes);
        /* the emulation reports its own hold-ups; it has no capture's gaps */
        if (gappasses)
            usage = blame(&bad, word['g' - 'a'], g_only_captures);
        break;
    case 'v':
        /* V captures as R does, against the image it names; it reads the
         * tape once, so passes are R's alone */
        if (filename[0] == '\0')
            usage =
                blame(&bad, nullptr, "V には照合するイメージファイルの名前が要ります(例: magno V tape.tap)");
        else if (gappasses > 1)
            usage = blame(&bad, word['g' - 'a'], "V はテープを1回だけ読みます: -g に回数は付けられません");
        /* V tells a run off by more than the tolerance from a good one
         * only on a grid finer than R's default: its own rate unless -s
         * chooses */
        if (!word['s' - 'a'])
            samplerate = magno_verify_rate;
        [[fallthrough]];
    case 'r':
        if (idletime == 0)
            idletime = 3;
        if (capture_fault(&bad, word, true))
            usage = 1;
        /* only W writes, so only W verifies what it wrote */
        if (verifywrites)
            usage = blame(&bad, word['v' - 'a'], v_only_writes);
        break;
    case 'w':
        if (idletime == 0)
            idletime = 15;
        if (filename[0] == '\0')
            usage =
                blame(&bad, nullptr, "W には再生するイメージファイルの名前が要ります(例: magno W tape.tap)");
        /* -g keeps a capture going: W captures only to verify (-v) */
        if (gappasses && !verifywrites)
            usage = blame(&bad, word['g' - 'a'], g_only_captures);
        else if (gappasses > 1)
            usage = blame(&bad, word['g' - 'a'],
                          "W -v は書いたテープを1回ずつ読みます: -g に回数は付けられません");
        if (idletime < 0)
            usage = blame(&bad, word['i' - 'a']);
        /* with -v the tape is read back as V reads it: V's capture
         * settings; W's -i stays the idle time recorded behind the data */
        if (verifywrites && !word['s' - 'a'])
            samplerate = magno_verify_rate;
        if (verifywrites && capture_fault(&bad, word, false))
            usage = 1;
        break;
    default:
        /* the command is the first word: it is the one to mend */
        if (argc >= 2)
            bad = argv[1];
        usage = 1;
        break;
    }

    /* -w is the emulation's alone */
    if (emu_writable && cmd != 'e')
        usage = blame(&bad, word['w' - 'a']);

    if (usage) {
        /* the usage text alone does not say which word it was about */
        if (bad || fault_reason[0])
            con_flush();
        if (bad)
            con_eprintf("引数'%s'が正しくありません\n", printable_name(bad).c_str());
        /* and why, where the word alone does not say it */
        if (fault_reason[0])
            con_eprintf("%s\n", fault_reason);
        con_puts(usage_text);
        con_flush();
        return 1;
    }

    if (tick_rate == 0) {
        /* on the screen while the measurement runs */
        con_puts("基準クロック(rdtsc)計測中");
        con_flush();
    }
    if (!init_ticker(tick_rate)) {
        con_puts("rdtsc命令が使えないこのＣＰＵはサポートされていません\n");
        con_flush();
        return 1;
    }
    con_printf("周波数は%4dMHzですね\n", static_cast<int>(ticks_per_sec / 1000000u));
    plat_rate_shown(ticks_per_sec);
    con_flush();

    if (cmd == 'e') {
        /* no recorder to ask: the PC is the recorder, its lines at rest
         * (STATUS HIGH) */
        cz8rl1_emulate_ports(static_cast<uint16_t>(port[0]), static_cast<uint16_t>(port[5]),
                             static_cast<uint8_t>(port[1] ^ port[4]));
        con_printf("ＣＺ８ＲＬ１　Ｉ／Ｆポート初期化 out_address=%04x , in_address =%04x\n",
                   static_cast<unsigned>(port[0]), static_cast<unsigned>(port[5]));
        con_flush();
        int r = cmt_emulate(port);
        int status = r == 0 ? 0 : r == -2 ? 1 : MAGNO_EXIT_FAILED;
        con_flush();
        return status;
    }

    /* the port line says the ports are in use: only once they are */
    CZ8RL1_init(static_cast<uint16_t>(port[0]), static_cast<uint8_t>(port[1]), static_cast<uint8_t>(port[2]),
                static_cast<uint8_t>(port[3]), static_cast<uint8_t>(port[4]), static_cast<uint16_t>(port[5]),
                static_cast<uint8_t>(port[6]), static_cast<uint8_t>(port[7]), static_cast<uint8_t>(port[8]),
                static_cast<uint8_t>(port[9]));
    con_printf("ＣＺ８ＲＬ１　Ｉ／Ｆポート初期化 out_address=%04x , in_address =%04x\n",
               static_cast<unsigned>(port[0]), static_cast<unsigned>(port[5]));
    con_flush();

    if (!cmt_controll(CMT_SENSE) || !cmt_controll(CMT_STATUS)) {
        con_puts("CZ8RL1と通信できません\n");
        con_flush();
        return 1;
    }

    /* a command that ran and failed is no success for a script either */
    int status = 0;
    switch (cmd) {
    case 'c':
        if (code >= 0) {
            con_printf("コマンド送信開始 code=%02xh\n", static_cast<unsigned>(code));
            if (!cmt_controll(code))
                status = MAGNO_EXIT_FAILED;
        }
        break;
    case 'r': {
        int r = cmt_read_tape();
        status = r == 0 ? 0 : r == MAGNO_EXIT_LOST ? MAGNO_EXIT_LOST : MAGNO_EXIT_FAILED;
        break;
    }
    case 'v': {
        int r = cmt_verify_tape();
        status = r == 0 ? 0 : r == MAGNO_EXIT_LOST ? MAGNO_EXIT_LOST : MAGNO_EXIT_FAILED;
        break;
    }
    case 'w':
        if (cmt_write_tape() != 0)
            status = MAGNO_EXIT_FAILED;
        break;
    }
    con_flush();
    return status;
}
