/*
 * The console of the fuzz target: text is formatted into a buffer and
 * dropped, so that the summary's formats and arguments are exercised
 * without printing.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform_api.h"

namespace
{
char last_line[256];
}

void con_vprintf(const char *fmt, va_list ap)
{
    std::vsnprintf(last_line, sizeof last_line, fmt, ap);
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
    std::snprintf(last_line, sizeof last_line, "%s", text);
}

void con_flush(void) {}
