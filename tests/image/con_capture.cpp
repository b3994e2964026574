/*
 * The console of the summary tests: everything printed is kept in a
 * string instead of going to the terminal.
 */
#include "con_capture.h"

#include <cstdarg>
#include <cstdio>

#include "platform_api.h"

std::string con_text;

void con_vprintf(const char *fmt, va_list ap)
{
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n > 0)
        con_text.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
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
    con_text += text;
}

void con_flush(void) {}
