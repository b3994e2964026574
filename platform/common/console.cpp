/*
 * Console output: the tool's UTF-8 texts on stdout, converted when the
 * locale's codeset is a Japanese legacy one. Nothing here runs inside a
 * timed stretch; the tool flushes before it starts one.
 */
#include "console.h"

#include <cerrno>
#include <cstdint>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <iconv.h>
#include <langinfo.h>

namespace
{

struct console_state {
    bool ready;       /* codeset decided */
    bool converting;  /* cd is open and text goes through it */
    iconv_t cd;       /* UTF-8 -> the console's codeset */
    char codeset[64]; /* forced by con_reset, or empty for the locale's */
};

const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));

console_state con = {false, false, NO_ICONV, ""};

/* Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0
 * when p does not start one. Overlong forms and surrogates are not
 * UTF-8. */
size_t utf8_length(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; /* range of the second byte */
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

/* Characters that are one and the same JIS X 0208 character, which the
 * converters know under only one of the two Unicode names: CP932 maps the
 * full-width forms (U+FF0D, U+2225, U+FFE0 ...), EUC-JP the plain ones
 * (U+2212, U+2016, U+00A2 ...). Our texts use the full-width minus of the
 * separator lines and the dash of the loop-delay line; either name must
 * reach either console as that character rather than as '?'. */
const struct {
    uint32_t a, b;
} same_character[] = {
    {0xFF0D, 0x2212}, /* minus sign (EUC-JP A1DD, CP932 817C) */
    {0x2014, 0x2015}, /* dash (A1BD, 815C) */
    {0x2225, 0x2016}, /* double vertical line (A1C2, 8161) */
    {0xFFE0, 0x00A2}, /* cent sign (A1F1, 8191) */
    {0xFFE1, 0x00A3}, /* pound sign (A1F2, 8192) */
    {0xFFE2, 0x00AC}, /* not sign (A2CC, 81CA) */
    {0xFFE4, 0x00A6}, /* broken bar (8FA2C3, FA55) */
};

uint32_t utf8_decode(const unsigned char *p, size_t len)
{
    if (len == 1)
        return p[0];
    uint32_t c = p[0] & (0x7F >> len);
    for (size_t i = 1; i < len; i++)
        c = (c << 6) | (p[i] & 0x3F);
    return c;
}

size_t utf8_encode(uint32_t c, char *out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
}

/* The character at p (len bytes of UTF-8) under its other name, converted:
 * true when that worked. */
bool convert_other_name(iconv_t cd, const unsigned char *p, size_t len, std::string &out)
{
    uint32_t c = utf8_decode(p, len);
    for (const auto &s : same_character) {
        if (c != s.a && c != s.b)
            continue;
        char in_buf[4], out_buf[8];
        char *in = in_buf, *o = out_buf;
        size_t in_left = utf8_encode(c == s.a ? s.b : s.a, in_buf), o_left = sizeof out_buf;
        if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1))
            return false;
        out.append(out_buf, static_cast<size_t>(o - out_buf));
        return true;
    }
    return false;
}

int convert_with(iconv_t cd, const char *text, size_t len, std::string &out)
{
    out.clear();
    out.reserve(len);
    int lost = 0;
    char buf[256];
    char *in = const_cast<char *>(text);
    size_t in_left = len;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (in_left > 0) {
        char *o = buf;
        size_t o_left = sizeof buf;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        /* EILSEQ or a sequence cut at the end */
        size_t n = utf8_length(reinterpret_cast<const unsigned char *>(in), in_left);
        if (n > 0) {
            if (!convert_other_name(cd, reinterpret_cast<const unsigned char *>(in), n, out)) {
                out += '?'; /* a character the codeset does not have */
                lost++;
            }
        } else {
            n = 1;
            out += *in; /* not UTF-8: already in some codeset of its own */
        }
        in += n;
        in_left -= n;
    }
    char *o = buf;
    size_t o_left = sizeof buf;
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    return lost;
}

/* "Shift_JIS", "shift-jis" and "SHIFTJIS" are the same name. */
std::string squeeze_name(const char *name)
{
    std::string s;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (c == '-' || c == '_')
            continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        s += c;
    }
    return s;
}

void console_prepare()
{
    if (con.ready)
        return;
    con.ready = true;
    const char *codeset = con.codeset;
    if (!codeset[0]) {
        std::setlocale(LC_CTYPE, "");
        codeset = nl_langinfo(CODESET);
    }
    const char *target = con_target_codeset(codeset);
    if (!target)
        return;
    con.cd = iconv_open(target, "UTF-8");
    /* without the converter the text goes out as it is */
    con.converting = con.cd != NO_ICONV;
}

void console_write(FILE *to, const char *text, size_t len)
{
    if (!con.converting) {
        std::fwrite(text, 1, len, to);
        return;
    }
    std::string out;
    convert_with(con.cd, text, len, out);
    std::fwrite(out.data(), 1, out.size(), to);
}

void console_vprint(FILE *to, const char *fmt, va_list ap)
{
    plat_console_hook("print");
    console_prepare();
    if (!con.converting) {
        std::vfprintf(to, fmt, ap);
        return;
    }
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        console_write(to, small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&big[0], big.size(), fmt, again);
        console_write(to, big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

} // namespace

const char *con_target_codeset(const char *codeset)
{
    static const struct {
        const char *name;
        const char *target;
    } known[] = {
        {"SHIFTJIS", "CP932"}, {"SJIS", "CP932"},   {"CP932", "CP932"}, {"WINDOWS31J", "CP932"},
        {"MSKANJI", "CP932"},  {"EUCJP", "EUC-JP"}, {"UJIS", "EUC-JP"}, {"EUCJPMS", "EUC-JP"},
    };
    if (!codeset)
        return nullptr;
    std::string name = squeeze_name(codeset);
    for (const auto &k : known)
        if (name == k.name)
            return k.target;
    return nullptr;
}

int con_convert(const char *codeset, const char *utf8, std::string &out)
{
    const char *target = con_target_codeset(codeset);
    if (!target) {
        out = utf8;
        return 0;
    }
    iconv_t cd = iconv_open(target, "UTF-8");
    if (cd == NO_ICONV) {
        out = utf8;
        return -1;
    }
    int lost = convert_with(cd, utf8, std::strlen(utf8), out);
    iconv_close(cd);
    return lost;
}

void con_reset(const char *codeset)
{
    std::fflush(stdout);
    if (con.cd != NO_ICONV)
        iconv_close(con.cd);
    con.cd = NO_ICONV;
    con.ready = false;
    con.converting = false;
    con.codeset[0] = '\0';
    if (codeset)
        std::snprintf(con.codeset, sizeof con.codeset, "%s", codeset);
}

void con_vprintf(const char *fmt, va_list ap)
{
    console_vprint(stdout, fmt, ap);
}

void con_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    con_vprintf(fmt, ap);
    va_end(ap);
}

void con_puts(const char *text)
{
    plat_console_hook("print");
    console_prepare();
    console_write(stdout, text, std::strlen(text));
}

void con_eprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_vprint(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

void con_flush(void)
{
    std::fflush(stdout);
}
