/*
 * Merging captures against its goal: two 60-minute 8000 Hz captures of a
 * tape full of pulses, the second played 2 % fast with 1 % of wow, each
 * with a lost stretch of 5 ms every 3 s at other places, merged in under
 * 2 s with less memory than the two captures' level changes again. Prints
 * the time and the memory against the goals; never fails.
 *
 * `bench_merge --files DIR` instead writes the two captures as images
 * with their maps, DIR/a.tap and DIR/b.tap, for a measure of x1tap merge
 * itself (its peak memory with /usr/bin/time -v).
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <sys/resource.h>

#include "bench_tapes.h"
#include "merge.h"
#include "tapfile.h"

namespace
{

const uint64_t minutes = 60;
const uint32_t rate = 8000;

/* A lost stretch of 5 ms every 3 s from `first` seconds: the changes in
 * it taken out (in pairs, so that the levels go on), listed in the map. */
void lose(MergeInput &in, double first)
{
    in.map.rate = rate;
    std::vector<uint64_t> kept;
    kept.reserve(in.signal.edges.size());
    uint64_t next = uint64_t(first * rate);
    const uint64_t len = rate / 200, step = 3 * rate;
    for (size_t k = 0; k < in.signal.edges.size(); k++) {
        uint64_t e = in.signal.edges[k];
        while (e >= next + len)
            next += step;
        if (e >= next && k + 1 < in.signal.edges.size()) {
            if (in.map.gaps.empty() || in.map.gaps.back().start != next)
                in.map.gaps.push_back(Gap{next, 0, GAP_LOST});
            k++; /* and its partner */
            uint64_t end = k + 1 < in.signal.edges.size() ? in.signal.edges[k + 1] : in.signal.samples;
            in.map.gaps.back().length = end - next;
            continue;
        }
        kept.push_back(e);
    }
    in.signal.edges.swap(kept);
}

long peak_kb()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

/* An input as an image and its map beside it. */
bool save(const MergeInput &in, const std::string &path)
{
    std::string err;
    ImageId id;
    if (!tap_save(path, in.signal, false, true, err) || !tap_identity(path, id, err)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    GapMap map = in.map;
    map.bound = true;
    map.image = id;
    std::ofstream(gapmap_name(path)) << gapmap_text(map);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<MergeInput> in(2);
    in[0].name = "a";
    in[0].signal = bench_tape(minutes, rate);
    in[1].name = "b";
    /* 2 % fast with 1 % of wow */
    in[1].signal = bench_played(in[0].signal, 1.02, 0.01);
    lose(in[0], 1.0);
    lose(in[1], 2.5);
    if (argc == 3 && std::strcmp(argv[1], "--files") == 0) {
        const std::string dir = argv[2];
        return save(in[0], dir + "/a.tap") && save(in[1], dir + "/b.tap") ? 0 : 1;
    }
    const double input_mb = double(in[0].signal.edges.size() + in[1].signal.edges.size()) * 8 / 1e6;
    std::printf("60-minute %u Hz captures: %zu and %zu level changes (%.0f MB), %zu and %zu lost stretches\n",
                rate, in[0].signal.edges.size(), in[1].signal.edges.size(), input_mb, in[0].map.gaps.size(),
                in[1].map.gaps.size());
    const long before = peak_kb();
    auto t0 = std::chrono::steady_clock::now();
    MergeResult r;
    MergeStatus st = signal_merge(in, r);
    merge_report(in, r);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double extra_mb = double(peak_kb() - before) / 1e3;
    std::printf("merge: status %d, %s\n", int(st), r.lines.empty() ? r.trouble.c_str() : r.lines[0].c_str());
    const double goal = 2.0;
    std::printf("%-34s %7.3f s (goal < %.0f s: %s, %.1fx margin)\n", "merge, 60 min", secs, goal,
                secs < goal ? "met" : "MISSED", goal / secs);
    std::printf("%-34s %7.0f MB (goal < %.0f MB, the inputs' changes: %s)\n",
                "merge, memory beyond the inputs", extra_mb, input_mb,
                extra_mb < input_mb ? "met" : "MISSED");
    return 0;
}
