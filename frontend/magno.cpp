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
#include "osdepend.h"
#include "platform.h"

char filename[MAGNO_FILENAME_SIZE];
int32_t samplerate;
int32_t maxtime;
int32_t idlebreak;
int32_t idletime;
double jitterl;
double jitterh;
int cz8rl1_controll;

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
    "    -i[sec]            | RW| R3,W15| idle time, (R)after autoditect,(W)after write\n";

static void reset_settings(void)
{
    std::memset(filename, 0, sizeof filename);
    samplerate = 8000;
    maxtime = 60;
    idlebreak = 15;
    idletime = 0;
    jitterl = 50.0;
    jitterh = 50.0;
    cz8rl1_controll = 1;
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

/* -p: up to ten hexadecimal numbers separated by commas (as "%x" reads
 * each: white space, a sign and a 0x prefix allowed), into wp, wd, ww, wc,
 * ws, rp, rd, rb, rs, rr in that order; the fields after the last number
 * read keep their values, and a lone number also puts the input port
 * right behind the output port. A number too long for 32 bits is taken
 * as its low 32 bits rather than left to overflow. */
static void scan_ports(const char *s, int32_t port[10])
{
    int n = 0;
    while (n < 10) {
        const char *p = s;
        while (std::isspace(static_cast<unsigned char>(*p)))
            p++;
        bool neg = false;
        if (*p == '+' || *p == '-')
            neg = (*p++ == '-');
        if (p[0] == '0' && (p[1] | 0x20) == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])))
            p += 2;
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            break;
        uint32_t v = 0;
        for (; std::isxdigit(static_cast<unsigned char>(*p)); p++) {
            int c = *p | 0x20;
            v = (v << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        port[n++] = static_cast<int32_t>(neg ? 0u - v : v);
        if (*p != ',')
            break;
        s = p + 1;
    }
    if (n == 1)
        port[5] = static_cast<int32_t>(static_cast<uint32_t>(port[0]) + 1);
}

int magno_main(int argc, char **argv)
{
    int usage = 0;
    int cmd = 0;
    int32_t code = -1;
    uint64_t tick_rate = 0;
    /* the -p fields: wp, wd, ww, wc, ws, rp, rd, rb, rs, rr */
    int32_t port[10] = {0x378, 0x3F, 0x20, 0x40, 0x80, 0x379, 0x00, 0x40, 0x20, 0x10};

    reset_settings();

    /* the one argument besides the command letters: "--version" exactly,
     * alone (its first letter would be no command) */
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        con_puts("magno " MAGNO_VERSION "\n");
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
            switch (opt) {
            case 'c':
                if (!scan_clock(val, &tick_rate))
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
                scan_ports(val, port);
                break;
            case 's':
                if (!scan_int(val, &samplerate))
                    usage = 1;
                break;
            case 't':
                if (!scan_int(val, &maxtime))
                    usage = 1;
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
        } else {
            usage = 1;
        }
    }

    switch (cmd) {
    case 'c':
        if (filename[0]) {
            unsigned v;
            if (std::sscanf(filename, "%x", &v) != 1)
                usage = 1;
            else
                code = static_cast<int32_t>(v);
        }
        break;
    case 'e':
        con_puts("this version is not suppoeted emulation mode\n");
        usage = 1;
        break;
    case 'v':
        /* V captures as R does, against the image it names */
        if (filename[0] == '\0')
            usage = 1;
        [[fallthrough]];
    case 'r':
        if (idletime == 0)
            idletime = 3;
        if (samplerate == 0 || maxtime == 0 || idlebreak < idletime)
            usage = 1;
        /* negative values, or a buffer size beyond 32 bits, leave the
         * capture buffer meaningless */
        if (samplerate < 0 || maxtime < 0 || idletime < 0 || idlebreak < 0)
            usage = 1;
        /* the rates an image can carry (and W and any reader will open) */
        if (samplerate < 1000 || samplerate > 200000)
            usage = 1;
        /* a threshold of a whole period or more puts the next sample
         * behind its own deadline at the first edge of that kind: every
         * capture would end there as too slow */
        if (!(jitterl < 100.0) || !(jitterh < 100.0))
            usage = 1;
        else if (static_cast<int64_t>(samplerate) * 60 * maxtime > INT32_MAX)
            usage = 1;
        break;
    case 'w':
        if (idletime == 0)
            idletime = 15;
        if (filename[0] == '\0')
            usage = 1;
        if (idletime < 0)
            usage = 1;
        break;
    default:
        usage = 1;
        break;
    }

    if (usage) {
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
    con_flush();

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
    case 'r':
        if (cmt_read_tape() != 0)
            status = MAGNO_EXIT_FAILED;
        break;
    case 'v':
        if (cmt_verify_tape() != 0)
            status = MAGNO_EXIT_FAILED;
        break;
    case 'w':
        if (cmt_write_tape() != 0)
            status = MAGNO_EXIT_FAILED;
        break;
    }
    con_flush();
    return status;
}
