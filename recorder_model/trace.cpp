/*
 * Writes events as CSV lines to the stream that open() sets up through the OutFile helpers.
 * finish() commits the result and discard() abandons it. Both leave fp_ null, which turns later
 * events into no-ops. The first write error stays in write_errno_ until finish() reports it.
 */
#include "trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace recorder_model
{

Trace::~Trace()
{
    // A trace still open is committed here, its error dropped; after finish() or discard() this
    // does nothing.
    close();
}

bool Trace::open(const std::string &path, bool force, std::string &err, int stdout_fd)
{
    close();
    out_ = OutFile();
    out_.dash_is_stdout = true;
    out_.stdout_fd = stdout_fd;
    out_.force = force;
    out_.force_option = "--force-save";
    out_.tag = "magno-sim";
    out_.sequential = true;
    if (!out_prepare(out_, path, err) || !out_begin(out_, err))
        return false;
    fp_ = std::fopen(out_path(out_).c_str(), "w");
    if (!fp_) {
        err = std::strerror(errno);
        out_commit(out_, false, err);
        return false;
    }
    write_errno_ = 0;
    // Must precede any output on the stream. With 64 KiB buffered, a failed write may surface only
    // in a later event or in finish().
    std::setvbuf(fp_, nullptr, _IOFBF, 1 << 16);
    std::fputs("time_ns,event,value\n", fp_);
    return true;
}

void Trace::event(uint64_t t_ns, const char *ev, const char *value)
{
    /* once a write has failed the trace is cut short anyway: the run goes
     * on without it and the failure is reported at its end */
    if (fp_ && !write_errno_ && std::fprintf(fp_, "%" PRIu64 ",%s,%s\n", t_ns, ev, value) < 0)
        write_errno_ = errno ? errno : EIO;
}

void Trace::eventf(uint64_t t_ns, const char *ev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    veventf(t_ns, ev, fmt, ap);
    va_end(ap);
}

void Trace::veventf(uint64_t t_ns, const char *ev, const char *fmt, va_list ap)
{
    if (!fp_)
        return;
    char buf[256];
    // Longer text is cut to 255 characters.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    event(t_ns, ev, buf);
}

bool Trace::finish(std::string &err)
{
    if (!fp_)
        return true;
    // Cleared so that a failure setting no errno becomes EIO, not a stale code.
    errno = 0;
    if (std::fflush(fp_) != 0 && !write_errno_)
        write_errno_ = errno ? errno : EIO;
    if (std::fclose(fp_) != 0 && !write_errno_)
        write_errno_ = errno ? errno : EIO;
    fp_ = nullptr;
    bool written = write_errno_ == 0;
    if (!written)
        err = std::string("could not be written completely: ") + std::strerror(write_errno_);
    // out_commit() stands first so that it also runs after a failed write.
    return out_commit(out_, written, err) && written;
}

void Trace::discard()
{
    if (!fp_)
        return;
    std::fclose(fp_);
    fp_ = nullptr;
    std::string err;
    out_commit(out_, false, err);
}

} // namespace recorder_model
