/*
 * wav2tap and tap2wav: between sound recordings and images.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "gapmap.h"
#include "printable.h"
#include "stream.h"
#include "tapfile.h"
#include "wavsig.h"

namespace
{

std::string decibels(double level)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dB", 20 * std::log10(level));
    return buf;
}

std::string no_change_text(const WavReadInfo &found, uint64_t length_ns)
{
    if (length_ns == 0)
        return "no level change: the recording holds no samples (no image written)";
    if (found.peak <= 0)
        return "no level change: the recording is silence (no image written)";
    return "no level change: the recording peaks at " + decibels(found.peak) +
           " (of full scale, from its centre) and a level change needs more than " +
           decibels(found.threshold) + "; record it louder (no image written)";
}

} // namespace

int cmd_wav2tap(const Args &a, Io &io)
{
    const std::string &in = a.files[0], &out = a.files[1];
    int status = X1TAP_OK;
    bool ttune;
    uint32_t rate;
    if (!format_option(a, false, ttune, io, status) || !rate_option(a, "--rate", 8000, rate, io, status))
        return status;
    std::string err;
    bool first_high = false;
    uint64_t length_ns = 0;
    if (X1TAP_HAVE_SNDFILE && !out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    /* a gap map at OUT's map name would be taken for the new image's: it
     * is refused as OUT is, and with --force removed once OUT is written */
    struct stat st;
    const std::string out_map = gapmap_name(out);
    const bool stale_map = !out_is_stdout(out, true) && lstat(out_map.c_str(), &st) == 0;
    if (X1TAP_HAVE_SNDFILE && stale_map && !out_check(out_map, a.flag("--force"), err))
        return fail(io, out_map, err);
    /* one pass: each change goes into the image as the recording is read,
     * so that neither the recording nor its changes are held */
    SettledImage image;
    bool started = false, out_ok = true;
    std::string out_err;
    auto start = [&]() {
        started = true;
        out_ok =
            image.begin(out, signal_ns_index(length_ns, rate), first_high, ttune, a.flag("--force"), out_err);
    };
    auto edge = [&](uint64_t ns) {
        if (!started)
            start();
        image.add(signal_ns_index(ns, rate));
    };
    WavReadInfo found;
    found.invert = a.flag("--invert");
    std::string path;
    if (!in_path(in, path, err) || !wav_read_levels(path.c_str(), edge, first_high, length_ns, err, &found)) {
        image.abandon();
        return fail(io, in, err);
    }
    const uint64_t non_finite = found.non_finite;
    if (non_finite)
        io.err << "x1tap: " << printable_name(in) << ": warning: " << non_finite
               << (non_finite == 1 ? " sample was" : " samples were")
               << " not a number (NaN or infinite) and held at the level before\n";
    if (!started) {
        /* an image without a level change holds nothing of a tape: the
         * recording was too quiet (or is silence), which is worth saying
         * rather than writing a blank image */
        return fail(io, in, no_change_text(found, length_ns));
    }
    if (!out_ok)
        return fail(io, out, out_err);
    uint64_t vanished = image.lost();
    if (!image.end(rate, err))
        return fail(io, out, err);
    if (stale_map && unlink(out_map.c_str()) != 0)
        return fail(io, out_map,
                    std::string("cannot remove the map of the image replaced: ") + std::strerror(errno));
    if (vanished)
        io.err << "x1tap: " << printable_name(out) << ": warning: " << vanished << " runs too short for "
               << rate << " Hz were lost\n";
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
    /* one pass, a block at a time */
    TapImage img;
    ImageChanges changes;
    if (!changes.open(in, img, err))
        return fail(io, in, err);
    if (!out_check(out, a.flag("--force"), err))
        return fail(io, out, err);
    /* WAV sample k sounds the image sample under its moment, k/rate */
    const Signal &s = img.sig;
    ChangeCursor cursor(changes);
    auto next_edge = [&](uint64_t &e) {
        if (!cursor.get(e))
            return false;
        e = uint64_t(((unsigned __int128)e * rate + s.rate - 1) / s.rate);
        return true;
    };
    uint64_t frames = uint64_t(((unsigned __int128)s.samples * rate + s.rate - 1) / s.rate);
    OutFile f = tap_out(a.flag("--force"), false);
    if (!out_prepare(f, out, err) || !out_begin(f, err))
        return fail(io, out, err);
    bool ok = wav_write_square(out_path(f).c_str(), rate, frames, s.first_high, next_edge, err);
    std::string in_err;
    if (changes.failed(in_err)) {
        out_commit(f, false, in_err);
        return fail(io, in, in_err);
    }
    if (!out_commit(f, ok, err) || !ok)
        return fail(io, out, err);
    /* a sound file keeps no map: what IN's map calls lost or disputed
     * sounds in OUT.wav as the level the capture held there, and an image
     * made of it again (wav2tap) takes that for the tape */
    GapMap map;
    ImageId id;
    std::string map_err;
    if (in != "-" && gapmap_load(in, map, map_err) > 0 && changes.identity(id) &&
        gapmap_check(map, s.rate, id, map_err)) {
        const size_t damage = gap_damage(map.gaps.data(), map.gaps.size());
        if (damage)
            io.err << "x1tap: " << printable_name(out) << ": warning: it holds " << damage
                   << (damage == 1 ? " stretch" : " stretches") << " that " << printable_name(gapmap_name(in))
                   << " lists as lost or disputed, with no map: an image made of it takes "
                   << (damage == 1 ? "that stretch" : "them") << " for the tape\n";
    }
    return X1TAP_OK;
}
