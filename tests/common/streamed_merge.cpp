/*
 * Runs a merge with its inputs read back from tape images on disk, in blocks and windows of a
 * chosen size, and tells how the outcome differs from another merge's. Each input that an image
 * can hold is saved to the given folder, opened as a change source and handed to the merge as a
 * time line; the merged changes come back through a sink into the result's signal. The block,
 * window and kept-fill sizes are globals, changed for the length of one call, so two calls must
 * not overlap.
 */
#include "streamed_merge.h"

#include <memory>

#include <unistd.h>

#include "stream.h"
#include "timeline.h"

namespace
{

/* The changes collected as a Signal, settled as the merge's own sink
 * settles them. */
class Collect : public MergeSink
{
  public:
    explicit Collect(Signal &s) : s_(s) {}
    bool begin(const MergeResult &r) override
    {
        s_.rate = r.signal.rate;
        s_.samples = r.signal.samples;
        s_.first_high = r.signal.first_high;
        return true;
    }
    void add(const uint64_t *pos, size_t n) override { pos_.insert(pos_.end(), pos, pos + n); }
    // Hands the collected positions over, so a sink serves one merge.
    uint64_t end() override { return signal_settle(s_, std::move(pos_)); }

  private:
    Signal &s_;
    std::vector<uint64_t> pos_;
};

/* The sizes set for a while. */
struct Sizes {
    // Copied from the globals at construction, so the object must exist before they are changed.
    size_t block = signal_stream_block, window = timeline_window, kept = merge_kept_fill_changes;
    ~Sizes()
    {
        signal_stream_block = block;
        timeline_window = window;
        merge_kept_fill_changes = kept;
    }
};

} // namespace

StreamedMerge merge_streamed(const std::vector<MergeInput> &in, const std::string &dir, size_t block_bytes,
                             size_t window)
{
    StreamedMerge m;
    // Declared ahead of the sources and time lines, so it is destroyed after them and the old
    // sizes come back on every return.
    Sizes keep;
    signal_stream_block = block_bytes;
    timeline_window = window;
    /* the fills made again as the result is written, but the first few */
    merge_kept_fill_changes = 8;
    std::vector<MergeInput> ins(in.size());
    std::vector<std::unique_ptr<ImageChanges>> srcs(in.size());
    std::vector<std::unique_ptr<TimeLine>> lines(in.size());
    std::vector<std::string> paths;
    for (size_t k = 0; k < in.size(); k++) {
        ins[k].name = in[k].name;
        ins[k].map = in[k].map;
        ins[k].signal.rate = in[k].signal.rate;
        ins[k].signal.samples = in[k].signal.samples;
        ins[k].signal.first_high = in[k].signal.first_high;
        if (in[k].signal.rate < X1TAP_RATE_MIN || in[k].signal.rate > X1TAP_RATE_MAX ||
            in[k].signal.samples == 0)
            continue; /* no image holds it (or its first level): taken whole, as it is */
        const std::string path = dir + "/streamed-" + std::to_string(k) + ".tap";
        // Noted before the save, so that a file left by a failed one is removed too.
        paths.push_back(path);
        TapImage img;
        ImageId id;
        srcs[k] = std::make_unique<ImageChanges>();
        lines[k] = std::make_unique<TimeLine>(in[k].signal.rate, in[k].signal.samples);
        // The order matters: the time line and the identity both need the source opened on the
        // saved file. Those two steps give no reason of their own, hence the general one below.
        if (!tap_save(path, in[k].signal, false, true, m.why) || !srcs[k]->open(path, img, m.why) ||
            !lines[k]->open_image(*srcs[k]) || !srcs[k]->identity(id)) {
            if (m.why.empty())
                m.why = path + ": cannot be read back";
            for (const std::string &p : paths)
                unlink(p.c_str());
            return m;
        }
        ins[k].signal.first_high = lines[k]->first_high();
        ins[k].line = lines[k].get();
        ins[k].has_id = true;
        ins[k].id = id;
    }
    // An input with a time line keeps its edges empty here.
    for (size_t k = 0; k < in.size(); k++)
        if (!ins[k].line)
            ins[k].signal = in[k].signal;
    Collect sink(m.result.signal);
    m.status = signal_merge(ins, m.result, sink);
    merge_report(ins, m.result);
    m.ran = true;
    for (const std::string &p : paths)
        unlink(p.c_str());
    return m;
}

// Empty when the two agree, otherwise the first difference in the order checked. After
// MERGE_TROUBLE the signals are not compared.
std::string streamed_difference(const StreamedMerge &s, MergeStatus st, const MergeResult &r)
{
    if (!s.ran)
        return "not run: " + s.why;
    const MergeResult &q = s.result;
    if (s.status != st)
        return "status " + std::to_string(int(s.status)) + ", held whole " + std::to_string(int(st));
    if (q.lines != r.lines || q.trouble != r.trouble)
        return "report: " + (q.lines.empty() ? q.trouble : q.lines[0]);
    if (gapmap_text(q.map) != gapmap_text(r.map))
        return "map:\n" + gapmap_text(q.map);
    if (st != MERGE_TROUBLE &&
        (q.signal.rate != r.signal.rate || q.signal.samples != r.signal.samples ||
         q.signal.first_high != r.signal.first_high || q.signal.edges != r.signal.edges))
        return "result: " + std::to_string(q.signal.edges.size()) + " changes, held whole " +
               std::to_string(r.signal.edges.size());
    return "";
}
