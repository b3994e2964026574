#include "capture_gaps.h"

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tapsignal.h"

/* The table as a map: may throw std::bad_alloc. */
static GapMap map_of(uint32_t rate, const Gap *gaps, size_t n)
{
    GapMap map;
    map.rate = rate;
    map.gaps.assign(gaps, gaps + n);
    return map;
}

CaptureMapStatus capture_map_write(FILE *f, uint32_t rate, const Gap *gaps, size_t n, const uint8_t *bits,
                                   size_t bytes) noexcept
{
    try {
        GapMap map = map_of(rate, gaps, n);
        map.bound = true;
        map.image = image_id_of(bits, bytes, static_cast<uint64_t>(bytes) * 8);
        const std::string text = gapmap_text(map);
        if (std::fwrite(text.data(), 1, text.size(), f) < text.size())
            return CAPTURE_MAP_WRITE_ERROR;
        return CAPTURE_MAP_WRITTEN;
    } catch (const std::exception &) {
        return CAPTURE_MAP_NO_MEMORY;
    }
}

TapeCompareStatus compare_image_with_bits(const char *image, const uint8_t *bits, size_t bytes,
                                          uint64_t samples, uint32_t rate, const Gap *gaps, size_t n,
                                          TapeComparison &out) noexcept
{
    try {
        TapeCompareOptions opt;
        /* the image is what W plays: its runs are exact */
        opt.ref_as_written = true;
        tape_skips_of(gaps, n, rate, opt.skip_other, &opt.loose_other);
        return compare_image_with_bits(image, bits, bytes, samples, rate, opt, out);
    } catch (const std::exception &) {
        out = TapeComparison();
        return TAPE_COMPARE_NO_MEMORY;
    }
}

struct CapturePasses {
    std::vector<MergeInput> inputs;
    MergeResult merged;        /* the passes so far as one, its gaps in merged.map */
    std::vector<uint8_t> bits; /* merged.signal as samples, when asked for */
};

CapturePasses *capture_passes_new(void) noexcept
{
    return new (std::nothrow) CapturePasses;
}

void capture_passes_free(CapturePasses *p) noexcept
{
    delete p;
}

int capture_passes_add(CapturePasses *p, const uint8_t *bits, size_t bytes, uint32_t rate, const Gap *gaps,
                       size_t n) noexcept
{
    try {
        MergeInput in;
        in.name = std::to_string(p->inputs.size() + 1);
        in.signal = signal_from_bits(bits, bytes, static_cast<uint64_t>(bytes) * 8, rate);
        in.map = map_of(rate, gaps, n);
        /* the first pass is the result until another is merged with it */
        MergeResult first;
        if (p->inputs.empty()) {
            first.signal = in.signal;
            first.map = in.map;
        }
        p->inputs.reserve(p->inputs.size() + 1);
        /* nothing below allocates: the pass is taken whole or not at all */
        const bool was_empty = p->inputs.empty();
        p->inputs.push_back(std::move(in));
        if (was_empty)
            p->merged = std::move(first);
        return 0;
    } catch (const std::exception &) {
        return -1;
    }
}

MergeStatus capture_passes_merge(CapturePasses *p) noexcept
{
    try {
        MergeResult r;
        MergeStatus st = signal_merge(p->inputs, r);
        if (st == MERGE_NO_MEMORY)
            return st;
        if (st == MERGE_TROUBLE) {
            p->inputs.pop_back();
            return st;
        }
        p->merged = std::move(r);
        return st;
    } catch (const std::exception &) {
        return MERGE_NO_MEMORY;
    }
}

uint64_t capture_passes_left(const CapturePasses *p) noexcept
{
    return gap_damage(p->merged.map.gaps.data(), p->merged.map.gaps.size());
}

const Gap *capture_passes_gaps(const CapturePasses *p, size_t *n) noexcept
{
    *n = p->merged.map.gaps.size();
    return p->merged.map.gaps.data();
}

const uint8_t *capture_passes_bits(CapturePasses *p, size_t *bytes) noexcept
{
    static const uint8_t none = 0;
    try {
        p->bits = signal_to_bits(p->merged.signal);
    } catch (const std::exception &) {
        *bytes = 0;
        return nullptr;
    }
    *bytes = p->bits.size();
    return p->bits.empty() ? &none : p->bits.data();
}
