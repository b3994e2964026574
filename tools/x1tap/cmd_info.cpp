/*
 * info: what the header of each image says.
 */
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "maps.h"
#include "printable.h"
#include "tapfile.h"

namespace
{

/* The gap map beside the image, if there is one: its stretches and
 * whether it is this image's (the payload is then read, to tell). False
 * after a refusal on standard error. */
bool show_map(Io &io, const std::string &path, uint32_t rate, uint64_t samples)
{
    GapMap map;
    int m = input_map(io, path, rate, samples, map);
    if (m == 0)
        return true;
    if (m < 0)
        return false;
    if (map.bound) {
        ImageId id;
        std::string err;
        if (!tap_identity(path, id, err))
            return fail(io, path, err) == X1TAP_OK;
        if (!input_map_matches(io, path, map, id))
            return false;
    }
    uint64_t n[3] = {0, 0, 0}, damaged = 0;
    for (const Gap &g : map.gaps) {
        n[g.cls]++;
        if (g.cls != GAP_BRIDGED)
            damaged += g.length;
    }
    io.out << "gap map: " << printable_name(gapmap_name(path))
           << (map.bound ? " (names this image)\n" : " (names no image: an older map)\n");
    io.out << "stretches: " << n[GAP_BRIDGED] << " bridged, " << n[GAP_LOST] << " lost, " << n[GAP_DISPUTED]
           << " disputed\n";
    if (damaged)
        io.out << "not the tape: " << damaged << " samples ("
               << format_time_ns(signal_index_ns(damaged, rate)) << "), lost or disputed\n";
    return true;
}

} // namespace

int cmd_info(const Args &a, Io &io)
{
    int status = X1TAP_OK;
    bool several = a.files.size() > 1;
    bool first = true;
    for (const std::string &path : a.files) {
        TapImage img;
        std::string err;
        /* the header and the payload's length are all it shows: nothing
         * else of the file is read, but for an image with a gap map, whose
         * payload tells whether the map is its */
        if (!tap_load_header(path, img, err)) {
            status = fail(io, path, err);
            continue;
        }
        if (several) {
            io.out << (first ? "" : "\n") << printable_name(path) << ":\n";
            first = false;
        }
        const X1TAP_HEADER &h = img.hdr;
        io.out << "format: " << (img.ttune ? "XMIL T-TUNE" : "X1EMU") << "\n";
        io.out << "rate: " << h.frequency << " Hz\n";
        io.out << "samples: " << h.datasize << "\n";
        io.out << "duration: " << format_duration(h.datasize, h.frequency) << "\n";
        if (img.ttune) {
            char fmt[8];
            std::snprintf(fmt, sizeof fmt, "%02x", unsigned(h.format));
            /* a control byte from the file would act on the terminal */
            std::string name(h.name, strnlen(h.name, X1TAP_NAME_LEN));
            io.out << "name: " << printable_name(name) << "\n";
            io.out << "protect: " << (h.protect ? "on" : "off") << "\n";
            io.out << "format byte: " << fmt << "\n";
            io.out << "position: " << h.position << "\n";
        }
        /* a header that does not match its payload is worth a word */
        if (img.payload_samples < h.datasize)
            io.out << "note: the payload holds only " << img.payload_samples
                   << " samples; the rest plays as LOW\n";
        else if (img.payload_samples >= uint64_t(h.datasize) + 8)
            io.out << "note: the payload holds " << img.payload_samples << " samples; those beyond "
                   << h.datasize << " are not played\n";
        if (!show_map(io, path, h.frequency, h.datasize))
            status = X1TAP_FAIL;
    }
    return status;
}
