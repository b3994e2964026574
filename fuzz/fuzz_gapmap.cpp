/*
 * Fuzz target of the gap map reader, with its oracle: a map that reads
 * reads back the same from the text written of it; it fits an image that
 * ends where its last stretch ends and no shorter one; carried onto
 * another rate its stretches ascend apart inside the new image and cover
 * the time of every stretch they came from.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gapmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    GapMap m;
    std::string err;
    if (!gapmap_parse(text, m, err)) {
        if (err.empty())
            abort();
        return 0;
    }
    GapMap back;
    if (!gapmap_parse(gapmap_text(m), back, err) || back.rate != m.rate || back.bound != m.bound ||
        back.image.samples != m.image.samples || back.image.crc != m.image.crc ||
        back.gaps.size() != m.gaps.size())
        abort();
    for (size_t i = 0; i < m.gaps.size(); i++)
        if (back.gaps[i].start != m.gaps[i].start || back.gaps[i].length != m.gaps[i].length ||
            back.gaps[i].cls != m.gaps[i].cls)
            abort();
    uint64_t end = 0;
    for (const Gap &g : m.gaps)
        end = g.start + g.length > end ? g.start + g.length : end;
    if (gapmap_fits(m, m.rate, end, err) != (!m.bound || m.image.samples == end))
        abort();
    if (!m.gaps.empty() && gapmap_fits(m, m.rate, end - 1, err))
        abort();
    if (gapmap_fits(m, m.rate == 1 ? 2 : m.rate - 1, end, err))
        abort();

    /* carried onto another rate, the image a few samples longer */
    if (end > UINT64_MAX - 64)
        return 0;
    const uint32_t from = m.rate, to = 1000 + uint32_t((size * 7919u) % 199001u);
    const uint64_t from_samples = end + size % 50;
    const unsigned __int128 t = ((unsigned __int128)from_samples * to + from / 2) / from;
    if (t > (unsigned __int128)1 << 62)
        return 0;
    const uint64_t to_samples = uint64_t(t);
    GapMap r = gapmap_rescale(m, to, from_samples, to_samples);
    if (r.rate != to)
        abort();
    for (size_t i = 0; i < r.gaps.size(); i++) {
        const Gap &g = r.gaps[i];
        if (g.length == 0 || g.start + g.length > to_samples)
            abort();
        if (i > 0 && g.start < r.gaps[i - 1].start + r.gaps[i - 1].length)
            abort();
    }
    for (const Gap &g : m.gaps) {
        const unsigned __int128 s = (unsigned __int128)g.start * to,
                                e = (unsigned __int128)(g.start + g.length) * to;
        /* dropped only where it would begin at or past the new end */
        if (s / from >= to_samples)
            continue;
        bool covered = false;
        for (const Gap &n : r.gaps)
            if ((unsigned __int128)n.start * from <= s &&
                (e <= (unsigned __int128)(n.start + n.length) * from || n.start + n.length == to_samples))
                covered = true;
        if (!covered)
            abort();
    }
    return 0;
}
