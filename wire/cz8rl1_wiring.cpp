/*
 * Reads the wiring text in one left-to-right scan. Values collect in a local copy seeded from the
 * caller's fields and go back only after the range checks, so a refused text changes nothing but
 * *end.
 */
#include "cz8rl1_wiring.h"

static int wiring_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int wiring_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Bit 0x20 folds A-F onto a-f; decimal digits have already returned.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int cz8rl1_parse_wiring(const char *s, uint32_t field[CZ8RL1_WIRING_FIELDS], const char **end)
{
    uint32_t v[CZ8RL1_WIRING_FIELDS];
    const char *behind = s;
    int n = 0;
    bool too_big = false;
    for (int i = 0; i < CZ8RL1_WIRING_FIELDS; i++)
        v[i] = field[i];
    while (n < CZ8RL1_WIRING_FIELDS) {
        const char *p = s;
        while (wiring_space(*p))
            p++;
        bool neg = false;
        if (*p == '+' || *p == '-')
            neg = (*p++ == '-');
        // Skipped only when a digit follows: "0x" alone reads as 0 and ends at the x.
        if (p[0] == '0' && (p[1] | 0x20) == 'x' && wiring_digit(p[2]) >= 0)
            p += 2;
        if (wiring_digit(*p) < 0)
            break;
        /* held in 64 bits and stopped at 2^32, so that no run of digits
         * wraps round into a small, valid-looking address */
        uint64_t x = 0;
        for (; wiring_digit(*p) >= 0; p++)
            if (x <= 0xFFFFFFFFu)
                x = (x << 4) | static_cast<uint64_t>(wiring_digit(*p));
        // A minus wraps in 32 bits: -1 becomes FFFFFFFF and is refused, -0 stays 0.
        if (neg && x != 0)
            x = 0x100000000ULL - (x > 0xFFFFFFFFu ? 0 : x);
        bool port = n == CZ8RL1_WIRING_WP || n == CZ8RL1_WIRING_RP;
        if (x > (port ? 0xFFFFu : 0xFFu))
            too_big = true;
        v[n++] = static_cast<uint32_t>(x);
        // A trailing comma stays unread: after "378," this points at the comma.
        behind = p;
        if (*p != ',')
            break;
        s = p + 1;
    }
    if (end)
        *end = behind;
    // A lone 278 puts the input port at 279.
    if (n == 1)
        v[CZ8RL1_WIRING_RP] = v[CZ8RL1_WIRING_WP] + 1;
    /* FFFF alone would put the input port at 10000 */
    if (too_big || v[CZ8RL1_WIRING_RP] > 0xFFFFu)
        return -1;
    for (int i = 0; i < CZ8RL1_WIRING_FIELDS; i++)
        field[i] = v[i];
    return n;
}
