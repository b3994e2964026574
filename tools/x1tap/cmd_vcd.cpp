/*
 * vcd: the signal as a value-change dump for waveform viewers, one wire
 * named "data", times from the image's start.
 *
 * A viewer that imports the dump as samples makes one sample per unit of
 * its time scale: at 1 ns an hour of tape is 3.6e12 samples. The scale is
 * therefore the coarsest power of ten in which every sample of the image
 * starts on a whole unit (1 us at 8000 Hz). Where the sample period is
 * not a whole number of nanoseconds (44100 Hz) no such scale exists and
 * the times are nanoseconds, rounded.
 */
#include <cstdio>
#include <fstream>

#include "cli.h"
#include "stream.h"
#include "tapfile.h"

namespace
{

struct TimeScale {
    uint64_t per_sample; /* units in one sample period; 0: times in rounded nanoseconds */
    const char *name;
};

TimeScale scale_for(uint32_t rate)
{
    static const struct {
        uint64_t ns;
        const char *name;
    } units[] = {{1000000000, "1 s"}, {100000000, "100 ms"}, {10000000, "10 ms"},
                 {1000000, "1 ms"},   {100000, "100 us"},    {10000, "10 us"},
                 {1000, "1 us"},      {100, "100 ns"},       {10, "10 ns"}};
    if (rate > 0 && 1000000000u % rate == 0) {
        const uint64_t period = 1000000000u / rate;
        for (const auto &u : units)
            if (period % u.ns == 0)
                return {period / u.ns, u.name};
        return {period, "1 ns"};
    }
    return {0, "1 ns"};
}

uint64_t time_of(uint64_t index, uint32_t rate, const TimeScale &ts)
{
    return ts.per_sample ? index * ts.per_sample : signal_index_ns(index, rate);
}

} // namespace

int cmd_vcd(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    std::string err;
    /* one pass, a block at a time */
    TapImage img;
    ImageChanges changes;
    if (!changes.open(in, img, err))
        return fail(io, in, err);
    if (!out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    const Signal &s = img.sig;
    const TimeScale ts = scale_for(s.rate);
    OutFile f = tap_out(a.flag("--force"), true);
    if (!out_prepare(f, out, err) || !out_begin(f, err))
        return fail(io, out, err);
    bool ok;
    {
        FILE *o = std::fopen(out_path(f).c_str(), "wb");
        if (!o) {
            out_commit(f, false, err);
            return fail(io, out, "cannot create");
        }
        std::fprintf(o,
                     "$version x1tap $end\n"
                     "$comment %s, %u Hz, %llu samples $end\n"
                     "$timescale %s $end\n"
                     "$scope module tape $end\n"
                     "$var wire 1 ! data $end\n"
                     "$upscope $end\n"
                     "$enddefinitions $end\n"
                     "#0\n$dumpvars\n%c!\n$end\n",
                     img.ttune ? "XMIL T-TUNE" : "X1EMU", unsigned(s.rate), (unsigned long long)s.samples,
                     ts.name, s.first_high ? '1' : '0');
        bool level = s.first_high;
        std::vector<uint64_t> block;
        while (changes.next(block))
            for (uint64_t e : block) {
                level = !level;
                std::fprintf(o, "#%llu\n%c!\n", (unsigned long long)time_of(e, s.rate, ts),
                             level ? '1' : '0');
            }
        std::fprintf(o, "#%llu\n", (unsigned long long)time_of(s.samples, s.rate, ts));
        ok = std::ferror(o) == 0;
        if (changes.failed(err)) {
            std::fclose(o);
            out_commit(f, false, err);
            return fail(io, in, err);
        }
        ok = std::fclose(o) == 0 && ok;
    }
    if (!ok)
        err = "cannot write";
    if (!out_commit(f, ok, err) || !ok)
        return fail(io, out, err);
    return X1TAP_OK;
}
