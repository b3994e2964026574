/*
 * convert: an image in another format and/or at another sample rate.
 */
#include "cli.h"
#include "printable.h"
#include "stream.h"
#include "tapfile.h"

namespace
{

struct Rates {
    uint32_t from, to;
};

uint64_t moved(uint64_t pos, const void *arg)
{
    // arg is the Rates that cmd_convert hands to SettledChanges together with this function.
    const Rates *r = static_cast<const Rates *>(arg);
    return r->from == r->to ? pos : signal_rescale(pos, r->from, r->to);
}

} // namespace

int cmd_convert(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    int status = X1TAP_OK;
    bool ttune;
    if (!format_option(a, false, ttune, io, status))
        return status;
    /* one pass, a block at a time: the image is never held whole */
    TapImage img;
    ImageChanges changes;
    std::string err;
    if (!changes.open(in, img, err))
        return fail(io, in, err);
    uint32_t rate;
    // The image has to be open by now, because its own rate is the default.
    if (!rate_option(a, "--rate", img.sig.rate, rate, io, status))
        return status;
    if (!out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    if (rate == img.sig.rate) {
        /* the same samples: the payload is copied as it is */
        if (!tap_copy_stream(out, changes, img, ttune, a.flag("--force"), err,
                             img.ttune ? &img.hdr : nullptr))
            return fail(io, changes.failed(err) ? in : out, err);
        return X1TAP_OK;
    }
    uint64_t samples = signal_rescale(img.sig.samples, img.sig.rate, rate);
    // Going to a much lower rate can bring a very short image down to 0 samples; one that had
    // samples keeps at least one.
    if (samples == 0 && img.sig.samples > 0)
        samples = 1;
    // settled is given the address of rates, so rates is declared first and lives at least as
    // long.
    Rates rates{img.sig.rate, rate};
    SettledChanges settled(changes, samples, moved, &rates);
    if (!tap_save_stream(out, settled, rate, samples, ttune, a.flag("--force"), err,
                         img.ttune ? &img.hdr : nullptr))
        return fail(io, settled.failed(err) ? in : out, err);
    // Asked only after the save, which is what draws the changes through settled. Lost runs are a
    // warning and leave the exit status at success.
    uint64_t vanished = settled.lost();
    if (vanished)
        io.err << "x1tap: " << printable_name(out) << ": warning: " << vanished << " runs too short for "
               << rate << " Hz were lost\n";
    return X1TAP_OK;
}
