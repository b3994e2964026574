/*
 * merge: captures of one tape made into one, each capture's lost
 * stretches (its NAME.gaps) filled from another that has them clean.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "gapmap.h"
#include "merge.h"
#include "printable.h"
#include "tapfile.h"

namespace
{

/* 0 nothing left, 1 stretches left (the image and its map written), 2
 * trouble: an input unreadable, OUT refused, or captures that cannot be
 * merged. */
const int merge_left = 1, merge_trouble = 2;

int trouble(Io &io, const std::string &file, const std::string &what)
{
    fail(io, file, what);
    return merge_trouble;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The map written beside the image, like every output: under a
 * temporary name, renamed into place once complete. */
bool write_map(const std::string &path, const GapMap &map, bool force, std::string &err)
{
    OutFile f = tap_out(force, true);
    if (!out_prepare(f, path, err) || !out_begin(f, err))
        return false;
    FILE *o = std::fopen(out_path(f).c_str(), "wb");
    if (!o) {
        err = std::string("cannot create: ") + std::strerror(errno);
        out_commit(f, false, err);
        return false;
    }
    const std::string text = gapmap_text(map);
    bool ok = std::fwrite(text.data(), 1, text.size(), o) == text.size();
    ok = std::fclose(o) == 0 && ok;
    if (!ok)
        err = "cannot write";
    return out_commit(f, ok, err) && ok;
}

} // namespace

int cmd_merge(const Args &a, Io &io)
{
    const std::string &out = a.files.back();
    const std::string out_map = gapmap_name(out);
    const bool force = a.flag("--force");
    int status = X1TAP_OK;
    bool ttune;
    if (!format_option(a, false, ttune, io, status))
        return status;
    std::string err;
    /* Standard output has no place beside it for a map (a file named
     * "-.gaps" in the working folder would be no one's map): the report
     * goes to standard error, so as not to run into the image, and a merge
     * that leaves stretches writes nothing rather than an image whose
     * damage no map tells. */
    const bool to_stdout = out_is_stdout(out, true);
    std::ostream &report = to_stdout ? io.err : io.out;
    /* both outputs checked before the work */
    if (!out_check(out, force, err))
        return trouble(io, out, err);
    if (!to_stdout && !out_check(out_map, force, err))
        return trouble(io, out_map, err);

    std::vector<MergeInput> inputs(a.files.size() - 1);
    for (size_t k = 0; k < inputs.size(); k++) {
        const std::string &name = a.files[k];
        TapImage img;
        if (!tap_load(name, img, err))
            return trouble(io, name, err);
        inputs[k].name = name;
        inputs[k].signal = std::move(img.sig);
        /* standard input has no map beside it: a "-.gaps" in the working
         * folder is some other capture's */
        if (name != "-" && gapmap_load(name, inputs[k].map, err) < 0)
            return trouble(io, gapmap_name(name), err);
    }
    MergeResult r;
    switch (signal_merge(inputs, r)) {
    case MERGE_CLEAN:
    case MERGE_LEFT:
        break;
    case MERGE_TROUBLE:
        io.err << "x1tap: merge: " << printable_name(r.trouble) << "\n";
        return merge_trouble;
    case MERGE_NO_MEMORY:
        return trouble(io, out, "out of memory");
    }
    inputs.clear();

    const bool left = gapmap_has_damage(r.map);
    if (left && to_stdout) {
        for (const std::string &line : r.lines)
            report << printable_name(line) << "\n";
        return trouble(io, out,
                       "stretches are left, and their map has no place beside standard output: name a file "
                       "for OUT (nothing written)");
    }
    /* the map first: an image that lost stretches is never there without
     * the map that says where */
    if (left && !write_map(out_map, r.map, force, err))
        return trouble(io, out_map, err);
    if (!tap_save(out, r.signal, ttune, force, err)) {
        if (left)
            unlink(out_map.c_str());
        return trouble(io, out, err);
    }
    /* a map of an earlier merge replaced with --force would describe
     * another image */
    if (!left && !to_stdout && exists(out_map) && unlink(out_map.c_str()) != 0)
        return trouble(io, out_map,
                       std::string("cannot remove the map of the image replaced: ") + std::strerror(errno));
    for (const std::string &line : r.lines)
        report << printable_name(line) << "\n";
    if (left)
        io.out << printable_name(out_map) << ": " << r.left << (r.left == 1 ? " stretch" : " stretches")
               << " left (lost or disputed)\n";
    return left ? merge_left : X1TAP_OK;
}
