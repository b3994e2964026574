/*
 * Writes trace events as CSV lines to a fully buffered file. open() ends any earlier file first,
 * and while no file is open events are dropped quietly.
 */
#include "trace.h"

#include <cinttypes>
#include <cstdarg>

namespace sim
{

Trace::~Trace()
{
    close();
}

bool Trace::open(const std::string &path)
{
    close();
    fp_ = std::fopen(path.c_str(), "w");
    if (!fp_)
        return false;
    std::setvbuf(fp_, nullptr, _IOFBF, 1 << 16);
    std::fputs("time_ns,event,value\n", fp_);
    return true;
}

void Trace::event(uint64_t t_ns, const char *ev, const char *value)
{
    if (fp_)
        std::fprintf(fp_, "%" PRIu64 ",%s,%s\n", t_ns, ev, value);
}

void Trace::eventf(uint64_t t_ns, const char *ev, const char *fmt, ...)
{
    if (!fp_)
        return;
    // A formatted value is cut to 255 characters, as vsnprintf keeps one byte for the closing
    // zero.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    event(t_ns, ev, buf);
}

void Trace::close()
{
    if (fp_) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
}

} // namespace sim
