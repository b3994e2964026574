/*
 * The simulator's trace: CSV, one event a line, "time_ns,event,value".
 */
#ifndef MAGNO_RECORDER_MODEL_TRACE_H
#define MAGNO_RECORDER_MODEL_TRACE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "outfile.h"

namespace recorder_model
{

class Trace
{
  public:
    Trace() = default;
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    /* Start writing the trace for path: under a temporary name beside it
     * (see outfile.h), put in place by finish(). An existing file is
     * replaced only with force; "-" is standard output, found at
     * stdout_fd. False with err (the reason) when the
     * destination cannot take it. */
    bool open(const std::string &path, bool force, std::string &err, int stdout_fd = 1);
    bool open(const std::string &path)
    {
        std::string err;
        return open(path, true, err);
    }
    bool enabled() const { return fp_ != nullptr; }
    void event(uint64_t t_ns, const char *ev, const char *value = "");
    void eventf(uint64_t t_ns, const char *ev, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void veventf(uint64_t t_ns, const char *ev, const char *fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    /* Put the trace in place. False with err when not every line reached
     * the file (then an existing file of that name is left as it was). */
    bool finish(std::string &err);
    /* The run did not happen: nothing is put in place. */
    void discard();
    void close()
    {
        std::string err;
        finish(err);
    }

  private:
    FILE *fp_ = nullptr;
    OutFile out_;
    int write_errno_ = 0; /* the first failed write, 0 while all went in */
};

} // namespace recorder_model

#endif
