/*
 * info: what the header of each image says.
 */
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "printable.h"
#include "tapfile.h"

int cmd_info(const Args &a, Io &io)
{
    int status = X1TAP_OK;
    bool several = a.files.size() > 1;
    bool first = true;
    for (const std::string &path : a.files) {
        TapImage img;
        std::string err;
        /* the header and the payload's length are all it shows: nothing
         * else of the file is read */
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
    }
    return status;
}
