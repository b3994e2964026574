/*
 * The registers behind the fake port, in real time: every access is held
 * for the cost of a port access (ISA: about a microsecond), spent inside
 * the call as the bus would; a data write hands the recorder the byte at
 * its time, a status read first runs it up to the time of the read. The
 * gaps between status reads while the tape plays are the run's report.
 */
#include <cinttypes>
#include <ctime>

#include "rig.h"

namespace rig_dev
{

uint64_t raw_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t now_ns()
{
    return raw_ns() - rig->t0;
}

/* --stall T:D: the first access at or after T of the run is held D
 * longer, as a long interrupt or a preemption of the tool would hold it
 * on a real machine; the recorder's tape goes on meanwhile. */
static uint64_t hold_up(uint64_t start)
{
    const auto &stalls = rig->opt.stalls;
    while (rig->next_stall < stalls.size() && start >= stalls[rig->next_stall].at_ns)
        start += stalls[rig->next_stall++].len_ns;
    return start;
}

/* The bus cycle: the access ends port_ns after it began. */
uint64_t spend_access(uint64_t start)
{
    if (rig->next_stall < rig->opt.stalls.size())
        start = hold_up(start);
    uint64_t end = start + rig->port_ns, t;
    while ((t = now_ns()) < end) {
    }
    return t;
}

void data_write(Port &p, uint8_t v)
{
    uint64_t t = spend_access(now_ns());
    p.data = v;
    rig->writes++;
    if (rig->play_signal)
        rig->play_done = true;
    if (p.reverse)
        return; /* the latch changes, the pins do not */
    if (rig->trace.enabled())
        rig->trace.eventf(t, "out", "%02x", v);
    if (rig->bus) {
        bus_drive(v);
        return;
    }
    rig->rec->advance(t);
    rig->rec->write(t, v);
}

void data_latch(Port &p, uint8_t v)
{
    p.data = v;
    if (rig->bus && !p.reverse)
        bus_drive(v); /* the far end sees the pins whoever drives them */
}

/* Under link: the far end's lines as the cable brings them. The gaps
 * between reads are the run's report, from the first read on. */
static uint8_t bus_status_read(uint64_t t)
{
    uint8_t in = bus_sense();
    rig->play_reads.add(t);
    if (in != rig->last_in) {
        rig->last_in = in;
        if (rig->trace.enabled())
            rig->trace.eventf(t, "in", "%02x", in);
    }
    return in;
}

uint8_t status_read()
{
    uint64_t t = spend_access(now_ns());
    rig->reads++;
    if (rig->bus)
        return bus_status_read(t);
    rig->rec->advance(t);
    uint8_t in = rig->rec->input();
    if (rig->rec->state() != ST_PLAY) {
        rig->play_reads.cut();
        rig->play_signal = rig->play_done = false;
        rig->play_last = in;
        return in;
    }
    if (!rig->play_signal && ((in ^ rig->play_last) & rig->opt.cable.rr))
        rig->play_signal = true;
    rig->play_last = in;
    if (rig->play_signal && !rig->play_done)
        rig->play_reads.add(t);
    return in;
}

void write_report(FILE *f, uint64_t end)
{
    auto gaps = [f](const char *name, const Gaps &g) {
        std::fprintf(f, "%s_count=%" PRIu64 "\n%s_worst_ns=%" PRIu64 "\n%s_worst_at_ns=%" PRIu64 "\n", name,
                     g.count, name, g.worst, name, g.worst_at);
        std::fprintf(f, "%s_hist_us=", name);
        int top = GAP_BUCKETS - 1;
        while (top > 0 && !g.hist[top])
            top--;
        for (int k = 0; k <= top; k++)
            std::fprintf(f, "%s<%llu:%" PRIu64, k ? " " : "", 1ull << k, g.hist[k]);
        std::fprintf(f, "\n");
    };
    std::fprintf(f, "run_ns=%" PRIu64 "\nport_ns=%u\nstatus_reads=%" PRIu64 "\ndata_writes=%" PRIu64 "\n",
                 end, rig->port_ns, rig->reads, rig->writes);
    /* under link every read counts: the far end's program decides when
     * the lines matter */
    gaps(rig->bus ? "read_gap" : "play_read_gap", rig->play_reads);
}

} // namespace rig_dev
