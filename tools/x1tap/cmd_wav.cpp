/*
 * wav2tap and tap2wav: between sound recordings and images.
 */
#include "cli.h"
#include "tapfile.h"
#include "wavsig.h"

int cmd_wav2tap(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    int status = X1TAP_OK;
    bool ttune;
    uint32_t rate;
    if (!format_option(a, false, ttune, io, status) || !rate_option(a, "--rate", 8000, rate, io, status))
        return status;
    std::string err;
    std::vector<uint64_t> edges_ns;
    bool first_high;
    uint64_t length_ns;
    if (X1TAP_HAVE_SNDFILE && !out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    uint64_t non_finite = 0;
    if (!wav_read_levels(in.c_str(), edges_ns, first_high, length_ns, err, &non_finite))
        return fail(io, in, err);
    if (non_finite)
        io.err << "x1tap: " << in << ": warning: " << non_finite
               << (non_finite == 1 ? " sample was" : " samples were")
               << " not a number (NaN or infinite) and held at the level before\n";

    Signal sig;
    sig.rate = rate;
    sig.first_high = first_high;
    sig.samples = signal_ns_index(length_ns, rate);
    std::vector<uint64_t> pos;
    pos.reserve(edges_ns.size());
    for (uint64_t ns : edges_ns)
        pos.push_back(signal_ns_index(ns, rate));
    uint64_t vanished = signal_settle(sig, std::move(pos));
    if (!tap_save(out, sig, ttune, a.flag("--force"), err))
        return fail(io, out, err);
    if (vanished)
        io.err << "x1tap: " << out << ": warning: " << vanished << " runs too short for " << rate
               << " Hz were lost\n";
    return X1TAP_OK;
}

int cmd_tap2wav(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    int status = X1TAP_OK;
    uint32_t rate;
    if (!rate_option(a, "--rate", 44100, rate, io, status))
        return status;
    std::string err;
    if (!X1TAP_HAVE_SNDFILE) {
        std::vector<uint64_t> none;
        wav_write_square("", rate, 0, false, none, err);
        return fail(io, out, err);
    }
    TapImage img;
    if (!tap_load(in, img, err))
        return fail(io, in, err);
    if (!out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    /* WAV sample k sounds the image sample under its moment, k/rate */
    const Signal &s = img.sig;
    std::vector<uint64_t> edges;
    edges.reserve(s.edges.size());
    for (uint64_t e : s.edges)
        edges.push_back(uint64_t(((unsigned __int128)e * rate + s.rate - 1) / s.rate));
    uint64_t frames = uint64_t(((unsigned __int128)s.samples * rate + s.rate - 1) / s.rate);
    OutFile f = tap_out(a.flag("--force"), false);
    if (!out_prepare(f, out, err) || !out_begin(f, err))
        return fail(io, out, err);
    bool ok = wav_write_square(out_path(f).c_str(), rate, frames, s.first_high, edges, err);
    if (!out_commit(f, ok, err) || !ok)
        return fail(io, out, err);
    return X1TAP_OK;
}
