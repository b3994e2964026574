#include "maps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "printable.h"
#include "tapfile.h"

int input_map(Io &io, const std::string &image, uint32_t rate, uint64_t samples, GapMap &map)
{
    map = GapMap();
    /* standard input has no map beside it: a "-.gaps" in the working
     * folder is some other capture's */
    if (image == "-")
        return 0;
    std::string err;
    const std::string name = gapmap_name(image);
    int r = gapmap_load(image, map, err);
    if (r < 0) {
        /* the loader's reason already begins with the map's name */
        io.err << "x1tap: " << printable_name(err) << "\n";
        return -1;
    }
    if (r == 0)
        return 0;
    if (!gapmap_fits(map, rate, samples, err)) {
        fail(io, name, err);
        return -1;
    }
    if (!map.bound)
        io.err << "x1tap: " << printable_name(name) << ": " << gapmap_unbound_warning << "\n";
    return 1;
}

bool input_map_matches(Io &io, const std::string &image, const GapMap &map, const ImageId &id)
{
    std::string err;
    if (gapmap_matches(map, id, err))
        return true;
    fail(io, gapmap_name(image), err);
    return false;
}

namespace
{

/* Where a name leads: the file it names (links followed), or for a name
 * that names nothing yet, the folder it would be made in and its last
 * part. */
struct Place {
    bool file = false, known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string base;
};

Place place_of(const std::string &name)
{
    Place p;
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        p.file = p.known = true;
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        return p;
    }
    size_t slash = name.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    p.base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (stat(dir.c_str(), &st) == 0) {
        p.known = true;
        p.dev = st.st_dev;
        p.ino = st.st_ino;
    }
    return p;
}

bool same_place(const std::string &a, const std::string &b)
{
    if (a == b)
        return true;
    Place x = place_of(a), y = place_of(b);
    return x.known && y.known && x.file == y.file && x.dev == y.dev && x.ino == y.ino && x.base == y.base;
}

} // namespace

bool outputs_apart(Io &io, const std::vector<std::string> &inputs, const std::vector<std::string> &outputs)
{
    for (const std::string &out : outputs) {
        if (out == "-")
            continue;
        for (const std::string &in : inputs) {
            if (in == "-")
                continue;
            std::string what;
            if (same_place(out, in))
                what = out == in ? std::string("is an input") : "is the input " + in;
            else if (same_place(out, gapmap_name(in)))
                what = "is the gap map of the input " + in;
            else
                continue;
            fail(io, out,
                 what + ": an output never replaces an input or an input's map, not even with --force "
                        "(nothing written)");
            return false;
        }
    }
    return true;
}
