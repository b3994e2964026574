/*
 * convert: an image in another format and/or at another sample rate.
 */
#include "cli.h"
#include "tapfile.h"

int cmd_convert(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    int status = X1TAP_OK;
    bool ttune;
    if (!format_option(a, false, ttune, io, status))
        return status;
    TapImage img;
    std::string err;
    if (!tap_load(in, img, err))
        return fail(io, in, err);
    uint32_t rate;
    if (!rate_option(a, "--rate", img.sig.rate, rate, io, status))
        return status;
    if (!out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    uint64_t vanished = 0;
    Signal sig = signal_resample(img.sig, rate, vanished);
    if (!tap_save(out, sig, ttune, a.flag("--force"), err, img.ttune ? &img.hdr : nullptr))
        return fail(io, out, err);
    if (vanished)
        io.err << "x1tap: " << out << ": warning: " << vanished << " runs too short for " << rate
               << " Hz were lost\n";
    return X1TAP_OK;
}
