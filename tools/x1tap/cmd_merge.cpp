/*
 * merge: captures of one tape made into one, each capture's lost
 * stretches (its NAME.gaps) filled from another that has them clean.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "gapmap.h"
#include "maps.h"
#include "merge.h"
#include "printable.h"
#include "stream.h"
#include "tapfile.h"
#include "timeline.h"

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

/* The map of the image being written, named by it. */
struct MapOfOut {
    GapMap *map;
    bool failed = false;
};

bool out_map_text(const ImageId &id, void *arg, std::string &text, std::string &)
{
    MapOfOut *m = static_cast<MapOfOut *>(arg);
    m->map->bound = true;
    m->map->image = id;
    text = gapmap_text(*m->map);
    return true;
}

/* The merged image written as its changes are made, once the merge has
 * decided everything else (to standard output too: through a temporary
 * file, copied out once the image is complete). An image with stretches
 * left is not written where its map has no place. */
struct OutSink : MergeSink {
    const std::string &path;
    bool ttune, force, to_stdout;
    SettledImage img;
    std::string err;
    bool begun = false, failed = false;

    OutSink(const std::string &p, bool tt, bool f, bool s) : path(p), ttune(tt), force(f), to_stdout(s) {}
    bool begin(const MergeResult &r) override
    {
        if (to_stdout && gapmap_has_damage(r.map))
            return false;
        if (!img.begin(path, r.signal.samples, r.signal.first_high, ttune, force, err)) {
            failed = true;
            return false;
        }
        begun = true;
        return true;
    }
    void add(const uint64_t *pos, size_t n) override
    {
        for (size_t q = 0; q < n; q++)
            img.add(pos[q]);
    }
    uint64_t end() override { return img.lost(); }
};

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
    /* no input and no input's map is written over, not even with --force:
     * refused before anything is read or written */
    const std::vector<std::string> ins(a.files.begin(), a.files.end() - 1);
    if (!outputs_apart(io, ins,
                       to_stdout ? std::vector<std::string>{out} : std::vector<std::string>{out, out_map}))
        return merge_trouble;
    /* both outputs checked before the work */
    if (!out_check(out, force, err))
        return trouble(io, out, err);
    if (!to_stdout && !out_check(out_map, force, err))
        return trouble(io, out_map, err);

    /* Each input is read through once (its changes counted, its identity
     * for its map) and then again a window at a time as the merge goes,
     * and the result is written as it is made: memory holds windows of
     * changes, not the captures. */
    std::vector<MergeInput> inputs(a.files.size() - 1);
    std::vector<std::unique_ptr<ImageChanges>> srcs(inputs.size());
    std::vector<std::unique_ptr<TimeLine>> lines(inputs.size());
    for (size_t k = 0; k < inputs.size(); k++) {
        const std::string &name = a.files[k];
        TapImage img;
        ImageId id;
        srcs[k] = std::make_unique<ImageChanges>();
        if (!srcs[k]->open(name, img, err))
            return trouble(io, name, err);
        lines[k] = std::make_unique<TimeLine>(img.sig.rate, img.sig.samples);
        if (!lines[k]->open_image(*srcs[k]) || !srcs[k]->identity(id)) {
            srcs[k]->failed(err);
            return trouble(io, name, err);
        }
        inputs[k].name = name;
        /* a map that is not this image's would have merge fill, or leave,
         * stretches that are not where the damage is */
        int m = input_map(io, name, img.sig.rate, img.sig.samples, inputs[k].map);
        if (m < 0 || (m > 0 && !input_map_matches(io, name, inputs[k].map, id)))
            return merge_trouble;
        inputs[k].signal = std::move(img.sig);
        inputs[k].line = lines[k].get();
        inputs[k].has_id = true;
        inputs[k].id = id;
    }
    MergeResult r;
    OutSink sink(out, ttune, force, to_stdout);
    const MergeStatus st = signal_merge(inputs, r, sink);
    merge_report(inputs, r);
    switch (st) {
    case MERGE_CLEAN:
    case MERGE_LEFT:
        break;
    case MERGE_TROUBLE:
        sink.img.abandon();
        io.err << "x1tap: merge: " << printable_name(r.trouble) << "\n";
        return merge_trouble;
    case MERGE_NO_MEMORY:
        sink.img.abandon();
        return trouble(io, out, "out of memory");
    case MERGE_READ_ERROR:
        sink.img.abandon();
        for (size_t k = 0; k < srcs.size(); k++)
            if (srcs[k]->failed(err))
                return trouble(io, inputs[k].name, err);
        return trouble(io, out, "an input could not be read again");
    }
    if (sink.failed)
        return trouble(io, out, sink.err);

    const bool left = gapmap_has_damage(r.map);
    if (left && to_stdout) {
        for (const std::string &line : r.lines)
            report << printable_name(line) << "\n";
        return trouble(io, out,
                       "stretches are left, and their map has no place beside standard output: name a file "
                       "for OUT (nothing written)");
    }
    /* the map first, named by the image complete under its temporary
     * name: an image that lost stretches is never there without the map
     * that says where */
    MapOfOut mo{&r.map};
    const TapBeside beside{&out_map, out_map_text, &mo, &mo.failed};
    if (!sink.img.end(r.signal.rate, err, left ? &beside : nullptr))
        return trouble(io, mo.failed ? out_map : out, err);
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
