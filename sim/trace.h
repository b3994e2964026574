/*
 * The simulator's trace: CSV, one event a line, "time_ns,event,value".
 */
#ifndef MAGNO_SIM_TRACE_H
#define MAGNO_SIM_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim
{

class Trace
{
  public:
    Trace() = default;
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    /* Start writing to path; false when it cannot be created. */
    bool open(const std::string &path);
    bool enabled() const { return fp_ != nullptr; }
    void event(uint64_t t_ns, const char *ev, const char *value = "");
    void eventf(uint64_t t_ns, const char *ev, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void close();

  private:
    FILE *fp_ = nullptr;
};

} // namespace sim

#endif
