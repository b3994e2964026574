/*
 * The text of the progress line. Times are tape time: the samples done
 * (bytes × 8 at the sample rate), so the line says where on the tape the
 * loop is, whatever the machine's own clock did meanwhile.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform_api.h"

static void format_mmss(char *buf, size_t size, uint64_t bytes, uint32_t rate)
{
    uint64_t sec = rate ? bytes * 8 / rate : 0;
    std::snprintf(buf, size, "%02" PRIu64 ":%02u", sec / 60, static_cast<unsigned>(sec % 60));
}

int plat_progress_format(char *buf, size_t size, int kind, uint64_t progress, uint32_t total_bytes,
                         uint32_t rate)
{
    uint32_t done = static_cast<uint32_t>(progress);
    uint32_t edges = static_cast<uint32_t>(progress >> 32);
    /* a position read while the loop restarts its count may lie past the
     * end for a moment */
    if (done > total_bytes)
        done = total_bytes;
    char now[24], whole[24];
    format_mmss(now, sizeof now, done, rate);
    format_mmss(whole, sizeof whole, total_bytes, rate);
    int n;
    if (kind == PLAT_PROGRESS_CAPTURE)
        n = std::snprintf(buf, size, "  %s / %s  edges %" PRIu32, now, whole, edges);
    else
        n = std::snprintf(buf, size, "  %s / %s", now, whole);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size ? size - 1 : 0);
}

/* One write per update: a terminal shows the whole line at once. The
 * line is padded over a wider one shown before, so nothing of that is
 * left standing at its end. */
static void put_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void plat_progress_show(int fd, const char *line, int len, int *shown)
{
    char out[160];
    if (len < 0)
        len = 0;
    if (len > static_cast<int>(sizeof out) - 2)
        len = static_cast<int>(sizeof out) - 2;
    size_t n = 0;
    out[n++] = '\r';
    std::memcpy(out + n, line, static_cast<size_t>(len));
    n += static_cast<size_t>(len);
    int pad = *shown - len;
    for (; pad > 0 && n < sizeof out; pad--)
        out[n++] = ' ';
    if (len > *shown)
        *shown = len;
    put_all(fd, out, n);
}

void plat_progress_wipe(int fd, int *shown)
{
    if (*shown <= 0)
        return;
    char out[160];
    size_t n = 0;
    out[n++] = '\r';
    for (int i = 0; i < *shown && n < sizeof out - 1; i++)
        out[n++] = ' ';
    out[n++] = '\r';
    *shown = 0;
    put_all(fd, out, n);
}
