/*
 * convert: an image in another format and/or at another sample rate,
 * its gap map carried onto the new one.
 */
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "maps.h"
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

/* IN's map carried beside OUT: once OUT is complete (and so IN read to
 * its end) IN's map is checked against IN, then given OUT's rate, named
 * by OUT. */
struct Carry {
    const GapMap *in_map;
    ImageChanges *src;
    uint32_t to;
    uint64_t in_samples;
    bool in_refused = false, map_failed = false;
};

bool carried_text(const ImageId &id, void *arg, std::string &text, std::string &err)
{
    Carry *c = static_cast<Carry *>(arg);
    ImageId in_id;
    if (!c->src->identity(in_id)) {
        c->in_refused = true;
        err = "its image could not be read to its end to be checked";
        return false;
    }
    if (!gapmap_matches(*c->in_map, in_id, err)) {
        c->in_refused = true;
        return false;
    }
    GapMap m = gapmap_rescale(*c->in_map, c->to, c->in_samples, id.samples);
    m.bound = true;
    m.image = id;
    text = gapmap_text(m);
    return true;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

int cmd_convert(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    const std::string out_map = gapmap_name(out);
    const bool force = a.flag("--force");
    int status = X1TAP_OK;
    bool ttune;
    if (!format_option(a, false, ttune, io, status))
        return status;
    /* neither OUT nor its map lands on IN or IN's map, whatever --force
     * says */
    const bool to_stdout = out_is_stdout(out, true);
    if (!outputs_apart(io, {in},
                       to_stdout ? std::vector<std::string>{out} : std::vector<std::string>{out, out_map}))
        return X1TAP_FAIL;
    /* one pass, a block at a time: the image is never held whole */
    TapImage img;
    ImageChanges changes;
    std::string err;
    if (!changes.open(in, img, err))
        return fail(io, in, err);
    uint32_t rate;
    if (!rate_option(a, "--rate", img.sig.rate, rate, io, status))
        return status;
    GapMap in_map;
    int m = input_map(io, in, img.sig.rate, img.sig.samples, in_map);
    if (m < 0)
        return X1TAP_FAIL;
    const bool carry = m > 0;
    if (carry && to_stdout)
        return fail(io, out,
                    "the gap map of " + in +
                        " has no place beside standard output: name a file for OUT "
                        "(nothing written)");
    if (!out_check(out, force, err))
        return fail(io, out, err);
    /* a map at OUT's map name would be taken for OUT's: carried over, or
     * replaced with --force (removed when IN has none) */
    if (!to_stdout && (carry || exists(out_map)) && !out_check(out_map, force, err))
        return fail(io, out_map, err);
    Carry c{&in_map, &changes, rate, img.sig.samples};
    const TapBeside beside{&out_map, carried_text, &c, &c.map_failed};
    const TapBeside *with = carry ? &beside : nullptr;
    uint64_t vanished = 0;
    bool ok;
    if (rate == img.sig.rate) {
        /* the same samples: the payload is copied as it is */
        ok = tap_copy_stream(out, changes, img, ttune, force, err, img.ttune ? &img.hdr : nullptr, with);
    } else {
        uint64_t samples = signal_rescale(img.sig.samples, img.sig.rate, rate);
        if (samples == 0 && img.sig.samples > 0)
            samples = 1;
        Rates rates{img.sig.rate, rate};
        SettledChanges settled(changes, samples, moved, &rates);
        ok = tap_save_stream(out, settled, rate, samples, ttune, force, err, img.ttune ? &img.hdr : nullptr,
                             with);
        vanished = settled.lost();
    }
    if (!ok) {
        if (c.in_refused)
            return fail(io, gapmap_name(in), err);
        if (c.map_failed)
            return fail(io, out_map, err);
        std::string src_err;
        return fail(io, changes.failed(src_err) ? in : out, err);
    }
    /* a map of the image replaced with --force would describe another */
    if (!carry && !to_stdout && exists(out_map) && unlink(out_map.c_str()) != 0)
        return fail(io, out_map,
                    std::string("cannot remove the map of the image replaced: ") + std::strerror(errno));
    if (vanished)
        io.err << "x1tap: " << printable_name(out) << ": warning: " << vanished << " runs too short for "
               << rate << " Hz were lost\n";
    return X1TAP_OK;
}
