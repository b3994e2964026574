/*
 * vcd: the signal as a value-change dump for waveform viewers, one wire
 * named "data", times in nanoseconds from the image's start.
 */
#include <cstdio>
#include <fstream>

#include "cli.h"
#include "stream.h"
#include "tapfile.h"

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
                     "$timescale 1 ns $end\n"
                     "$scope module tape $end\n"
                     "$var wire 1 ! data $end\n"
                     "$upscope $end\n"
                     "$enddefinitions $end\n"
                     "#0\n$dumpvars\n%c!\n$end\n",
                     img.ttune ? "XMIL T-TUNE" : "X1EMU", unsigned(s.rate), (unsigned long long)s.samples,
                     s.first_high ? '1' : '0');
        bool level = s.first_high;
        std::vector<uint64_t> block;
        while (changes.next(block))
            for (uint64_t e : block) {
                level = !level;
                std::fprintf(o, "#%llu\n%c!\n", (unsigned long long)signal_index_ns(e, s.rate),
                             level ? '1' : '0');
            }
        std::fprintf(o, "#%llu\n", (unsigned long long)signal_index_ns(s.samples, s.rate));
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
