#include "capture_gaps.h"

#include <algorithm>
#include <cmath>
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
        opt.gaps_other.assign(gaps, gaps + n);
        opt.loose_bridged = true;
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

/*
 * A lost stretch inside one run of the result, where the capture missed
 * samples but no level change (the same level on both sides, none placed
 * in it): what a hold-up in the leading silence, in the blank between two
 * programs or in any long run leaves. The merge fills a stretch from a
 * pass that has the whole run between the result's two changes clean,
 * which in a blank of seconds no pass has on a machine that holds the loop
 * up a few times a second. What such a stretch lacks is only the answer
 * to whether a pulse hid in it: a pass that read the line on time over the
 * same stretch of tape, and saw no level change there, gives it.
 *
 * Where it lies on that pass follows from the changes of the run paired on
 * either side: with both, in proportion between them; with one, at the
 * speed of the pairs behind it, measured over at least as long a way as
 * the stretch lies from it. The pass must be clean over that and as far
 * around as the two time lines may part: a period of either grid at each
 * end and one more (two more for a speed measured), a cycle of the run
 * beside a change (the comparison may pick a tone up a cycle off behind a
 * stretch left out), and what the speed may be off by over the way.
 */

/* Over a stretch of tape both passes played, their speed may be off by
 * this much (slow wow; the recorder's own speed is the same tape's). */
static const double quiet_speed_error = 0.005;
/* The speed beside a run with a change on one side only is measured over
 * this long a stretch of pairs behind that change, at least. */
static const double quiet_speed_span = 0.02;

struct QuietPass {
    const Signal *sig;
    const std::vector<Gap> *damage; /* every gap of the pass, bridged ones too */
    std::vector<uint64_t> partner;  /* of each change of the result, or UINT64_MAX */
};

static void quiet_pair(const TapePair &pair, void *arg)
{
    QuietPass &q = *static_cast<QuietPass *>(arg);
    if (pair.ref_index < q.partner.size())
        q.partner[pair.ref_index] = pair.other_index;
}

/* Whether the pass saw the line on time over [u0, u1] seconds of its own
 * and no level change there. */
static bool quiet_seen(const QuietPass &q, double u0, double u1)
{
    const double rate = q.sig->rate;
    if (u0 < 0 || u1 * rate >= static_cast<double>(q.sig->samples))
        return false;
    const uint64_t s0 = static_cast<uint64_t>(u0 * rate), s1 = static_cast<uint64_t>(u1 * rate) + 1;
    /* the pass's gaps ascend and lie apart: the first ending after s0 is
     * the one that may reach into the stretch (a search, for a pass may
     * hold a gap every few milliseconds) */
    const auto g = std::upper_bound(q.damage->begin(), q.damage->end(), s0,
                                    [](uint64_t x, const Gap &d) { return x < d.start + d.length; });
    if (g != q.damage->end() && g->start < s1)
        return false;
    const std::vector<uint64_t> &e = q.sig->edges;
    auto it = std::lower_bound(e.begin(), e.end(), s0);
    return it == e.end() || *it > s1;
}

static double at_of(const Signal &s, size_t k)
{
    return static_cast<double>(s.edges[k]) / s.rate;
}

/* Seconds of the pass per second of the result beside the result's change
 * k, from the pairs on the side `dir` (+1 behind it, -1 before it), over
 * `span` seconds or the furthest pair short of that (at least
 * quiet_speed_span): 0 where there is none. */
static double quiet_speed(const Signal &r, const QuietPass &q, size_t k, int dir, double span)
{
    const double t0 = at_of(r, k), u0 = at_of(*q.sig, q.partner[k]);
    double best = 0;
    for (size_t m = k; dir > 0 ? m + 1 < r.edges.size() : m > 0;) {
        m = dir > 0 ? m + 1 : m - 1;
        if (q.partner[m] == UINT64_MAX)
            continue;
        const double d = std::fabs(at_of(r, m) - t0);
        if (d >= quiet_speed_span)
            best = (at_of(*q.sig, q.partner[m]) - u0) / (at_of(r, m) - t0);
        if (d >= span)
            break;
    }
    return best;
}

/* Two runs of the result beside its change k on the side away from the
 * stretch (`dir` -1: before it): a tone's cycle. */
static double quiet_cycle(const Signal &r, size_t k, int dir)
{
    const std::vector<uint64_t> &e = r.edges;
    const size_t far = dir < 0 ? (k >= 2 ? k - 2 : 0) : std::min(k + 2, e.size() - 1);
    return std::fabs(static_cast<double>(e[far]) - static_cast<double>(e[k])) / r.rate;
}

/* The lost stretch [a, b) of the result (samples), inside its run from
 * change il to ir = il + 1 (either may be missing: SIZE_MAX), seen quiet by
 * the pass. */
static bool quiet_in(const Signal &r, const QuietPass &q, uint64_t a, uint64_t b, size_t il, size_t ir)
{
    const double rr = r.rate, rq = q.sig->rate, grid = 1.0 / std::min(rr, rq);
    const double ta = static_cast<double>(a) / rr, tb = static_cast<double>(b) / rr;
    const bool l = il != SIZE_MAX && q.partner[il] != UINT64_MAX;
    const bool rt = ir != SIZE_MAX && q.partner[ir] != UINT64_MAX;
    double u0, u1, room;
    if (l && rt) {
        const double tl = at_of(r, il), tr = at_of(r, ir);
        const double ul = at_of(*q.sig, q.partner[il]), ur = at_of(*q.sig, q.partner[ir]);
        if (ur <= ul || tr <= tl)
            return false;
        const double s = (ur - ul) / (tr - tl);
        u0 = ul + (ta - tl) * s;
        u1 = ul + (tb - tl) * s;
        room = 3 * grid + std::max(quiet_cycle(r, il, -1), quiet_cycle(r, ir, 1)) +
               quiet_speed_error * std::min(ta - tl, tr - tb);
    } else if (l || rt) {
        const size_t k = l ? il : ir;
        const double t = at_of(r, k), u = at_of(*q.sig, q.partner[k]);
        const double way = l ? tb - t : t - ta;
        const double s = quiet_speed(r, q, k, l ? -1 : 1, way);
        if (!(s > 0))
            return false;
        u0 = u + (ta - t) * s;
        u1 = u + (tb - t) * s;
        room = 5 * grid + quiet_cycle(r, k, l ? -1 : 1) + quiet_speed_error * way;
    } else {
        return false;
    }
    return quiet_seen(q, u0 - room, u1 + room);
}

/* The result's lost stretches inside one of its runs that a further pass
 * saw quiet go from its map (the result's samples there are the tape's). */
static void drop_quiet(const std::vector<MergeInput> &inputs, MergeResult &r)
{
    const Signal &res = r.signal;
    const std::vector<uint64_t> &e = res.edges;
    /* rows of r.map to decide, each with the first change behind its start */
    std::vector<std::pair<size_t, size_t>> quiet;
    for (size_t i = 0; i < r.map.gaps.size(); i++) {
        const Gap &g = r.map.gaps[i];
        if (g.cls != GAP_LOST || g.length == 0)
            continue;
        auto it = std::lower_bound(e.begin(), e.end(), g.start);
        if (it != e.end() && *it < g.start + g.length)
            continue; /* a change in it: the level differs across */
        quiet.emplace_back(i, static_cast<size_t>(it - e.begin()));
    }
    if (quiet.empty() || inputs.size() < 2)
        return;
    std::vector<bool> seen(r.map.gaps.size(), false);
    TapeCompareOptions opt;
    opt.gaps_ref = r.map.gaps;
    for (size_t k = 1; k < inputs.size(); k++) {
        QuietPass q;
        q.sig = &inputs[k].signal;
        q.damage = &inputs[k].map.gaps;
        q.partner.assign(e.size(), UINT64_MAX);
        TapeCompareOptions o = opt;
        o.gaps_other = *q.damage;
        o.loose_bridged = true;
        o.on_pair = quiet_pair;
        o.arg = &q;
        compare_through_tape(res, *q.sig, o);
        for (const auto &[i, at] : quiet) {
            if (seen[i])
                continue;
            const Gap &g = r.map.gaps[i];
            seen[i] = quiet_in(res, q, g.start, g.start + g.length, at > 0 ? at - 1 : SIZE_MAX,
                               at < e.size() ? at : SIZE_MAX);
        }
    }
    std::vector<Gap> kept;
    for (size_t i = 0; i < r.map.gaps.size(); i++)
        if (!seen[i])
            kept.push_back(r.map.gaps[i]);
        else if (r.left > 0)
            r.left--;
    r.map.gaps.swap(kept);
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
        drop_quiet(p->inputs, r);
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
    // data() of an empty vector may be null, which here means out of memory, so an empty result
    // points at a static byte with a count of 0.
    return p->bits.empty() ? &none : p->bits.data();
}
