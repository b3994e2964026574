/*
 * Fuzz target of the merge: arbitrary bytes become two captures (sample
 * bit streams at one of a few rates, each with a lost stretch or not) and
 * are merged, each with itself and the first with the second. The merge
 * must end, must not read beyond them, and must be right or say so:
 * a capture merged with itself is itself, its lost stretches left as they
 * are; a merge that leaves nothing lost or disputed is the first capture
 * outside the stretches the first lost, and the first capture whole where
 * it lost none; and the merge x1tap makes, of images read back a window
 * of changes at a time, is the same merge.
 *
 * Bytes: a flags byte (bits 0-1 the rate, bit 2 a lost stretch in the
 * first, bit 3 in the second, bit 4 the second the first's copy), the
 * share of the rest that is the first capture, two bytes of each lost
 * stretch's place and length, then the sample bits.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "merge.h"
#include "streamed_merge.h"

namespace
{

/* A broken promise: which one, then the fuzzer's crash report. */
void must_at(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_merge.cpp:%d: broken\n", line);
        abort();
    }
}
#define must(ok) must_at((ok), __LINE__)

const uint32_t rates[4] = {8000, 22050, 48000, 200000};

MergeInput capture(const char *name, const uint8_t *bits, size_t bytes, uint32_t rate, bool lost,
                   uint8_t where, uint8_t length)
{
    MergeInput in;
    in.name = name;
    in.signal = signal_from_bits(bits, bytes, uint64_t(bytes) * 8, rate);
    const uint64_t n = in.signal.samples;
    if (lost && n > 0) {
        in.map.rate = rate;
        const uint64_t start = n * where / 256, len = 1 + (n - start - 1) * length / 256;
        in.map.gaps.push_back(Gap{start, len, GAP_LOST});
    }
    return in;
}

bool damage_at(const GapMap &map, uint64_t sample)
{
    for (const Gap &g : map.gaps)
        if (g.cls != GAP_BRIDGED && sample >= g.start && sample <= g.start + g.length)
            return true;
    return false;
}

/* The changes of s outside the damage of map. */
std::vector<uint64_t> outside(const Signal &s, const GapMap &map)
{
    std::vector<uint64_t> v;
    for (uint64_t e : s.edges)
        if (!damage_at(map, e))
            v.push_back(e);
    return v;
}

void merged_with_itself(const MergeInput &a)
{
    MergeResult r;
    const MergeStatus st = signal_merge({a, a}, r);
    must(st == (gapmap_has_damage(a.map) ? MERGE_LEFT : MERGE_CLEAN));
    must(r.signal.edges == a.signal.edges && r.signal.samples == a.signal.samples &&
         r.signal.first_high == a.signal.first_high);
    must(r.map.gaps.size() == a.map.gaps.size());
    for (size_t k = 0; k < a.map.gaps.size(); k++)
        must(r.map.gaps[k].start == a.map.gaps[k].start && r.map.gaps[k].length == a.map.gaps[k].length);
}

/* A folder of this process's own for the images of the streamed merge,
 * removed at the end. */
char image_folder[] = "/tmp/fuzz_merge-XXXXXX";

const char *image_dir()
{
    static const bool made = [] {
        must(mkdtemp(image_folder) != nullptr);
        std::atexit([] { rmdir(image_folder); });
        return true;
    }();
    (void)made;
    return image_folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    const uint8_t flags = data[0], share = data[1];
    const uint32_t rate = rates[flags & 3];
    const uint8_t *bits = data + 6;
    const size_t bytes = size - 6, na = (flags & 16) ? bytes : bytes * share / 256;
    MergeInput a = capture("a", bits, na, rate, flags & 4, data[2], data[3]);
    MergeInput b = (flags & 16) ? a : capture("b", bits + na, bytes - na, rate, flags & 8, data[4], data[5]);
    if (flags & 16)
        b.name = "b";
    merged_with_itself(a);
    merged_with_itself(b);

    MergeResult r;
    const MergeStatus st = signal_merge({a, b}, r);
    must(st == MERGE_CLEAN || st == MERGE_LEFT || st == MERGE_TROUBLE || st == MERGE_NO_MEMORY);
    if (st == MERGE_CLEAN) {
        must(!gapmap_has_damage(r.map));
        must(r.signal.rate == a.signal.rate && r.signal.samples == a.signal.samples);
        must(outside(r.signal, a.map) == outside(a.signal, a.map));
        if (!gapmap_has_damage(a.map))
            must(r.signal.edges == a.signal.edges);
    }
    if (st == MERGE_LEFT)
        must(gapmap_has_damage(r.map));
    merge_report({a, b}, r);
    must(streamed_difference(merge_streamed({a, b}, image_dir(), 64, 256), st, r).empty());
    return 0;
}
