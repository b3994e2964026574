/*
 * Writes a list of gaps as text, reads it back, tests it against an image and converts it to
 * another sample rate. Everything works on a GapMap the caller holds, and nothing is kept between
 * calls. The parser sets up what the later steps lean on: a rate that is not zero, stretches whose
 * end fits in 64 bits, ascending order and no overlap. The checks and the conversion do not test
 * for these again, so a map built by hand has to keep them too. Failures come back as a return
 * value with the reason in err.
 */
#include "gapmap.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

const char *gapmap_class_name(GapClass cls)
{
    switch (cls) {
    case GAP_BRIDGED:
        return "bridged";
    case GAP_LOST:
        return "lost";
    case GAP_DISPUTED:
        return "disputed";
    }
    // A value outside the enum reads as the most damaged class, as it does in damage_rank.
    return "lost";
}

static const char gapmap_suffix[] = ".gaps";

std::string gapmap_name(const std::string &image)
{
    return image + gapmap_suffix;
}

int gapmap_name_of(const char *image, char *out, size_t size) noexcept
{
    int n = snprintf(out, size, "%s%s", image, gapmap_suffix);
    // snprintf returns the length the whole name needs without its terminator, so n equal to size
    // already means it was cut.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size)
            out[0] = '\0';
        return 0;
    }
    return 1;
}

std::string gapmap_text(const GapMap &map)
{
    std::string out = "# rate " + std::to_string(map.rate) + "\n";
    // The longest row is a gap with two 20-digit numbers and "disputed": 51 characters and the
    // terminator.
    char line[96];
    if (map.bound) {
        snprintf(line, sizeof line, "# image %" PRIu64 " %08" PRIx32 "\n", map.image.samples, map.image.crc);
        out += line;
    }
    for (const Gap &g : map.gaps) {
        snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %s\n", g.start, g.length,
                 gapmap_class_name(g.cls));
        out += line;
    }
    return out;
}

static bool parse_u64(const std::string &word, uint64_t &v)
{
    // UINT64_MAX has 20 digits. Signs fail the digit test below, and v may hold a partial value
    // after a failure.
    if (word.empty() || word.size() > 20)
        return false;
    v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = (uint64_t)(c - '0');
        // Tested before the multiplication, which would wrap silently. With v at
        // 1844674407370955161 a last digit 5 still passes and gives UINT64_MAX; a 6 lowers the
        // bound by one and is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    return true;
}

/* One to eight hex digits. */
static bool parse_hex32(const std::string &word, uint64_t &v)
{
    // Eight hex digits fill 32 bits at most, so no overflow test is needed and the caller's cast
    // to uint32_t loses nothing.
    if (word.empty() || word.size() > 8)
        return false;
    v = 0;
    for (char c : word) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + (uint64_t)d;
    }
    return true;
}

bool gapmap_parse(const std::string &text, GapMap &map, std::string &err)
{
    // Cleared first, so nothing of an earlier map survives; after a failure it holds what was read
    // up to the bad line.
    map = GapMap();
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    bool have_rate = false;
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string a, b, c, extra, more;
        // The longest valid line, the image line, has four words. The fifth is read only to notice
        // surplus ones there; the rate line and the gap rows must already leave the fourth empty.
        words >> a >> b >> c >> extra >> more;
        if (a.empty())
            continue;
        // Blank lines may come before the rate line, but comments may not.
        if (!have_rate) {
            uint64_t rate;
            if (a != "#" || b != "rate" || !parse_u64(c, rate) || rate == 0 || rate > UINT32_MAX ||
                !extra.empty()) {
                err = "line " + std::to_string(lineno) + ": expected '# rate HZ'";
                return false;
            }
            map.rate = (uint32_t)rate;
            have_rate = true;
            continue;
        }
        if (a == "#" && b == "rate") {
            err = "line " + std::to_string(lineno) + ": a second '# rate' line";
            return false;
        }
        if (a == "#" && b == "image") {
            uint64_t samples, crc;
            if (map.bound) {
                err = "line " + std::to_string(lineno) + ": a second '# image' line";
                return false;
            }
            if (!parse_u64(c, samples) || !parse_hex32(extra, crc) || !more.empty()) {
                err = "line " + std::to_string(lineno) + ": expected '# image SAMPLES CRC'";
                return false;
            }
            map.bound = true;
            map.image.samples = samples;
            map.image.crc = (uint32_t)crc;
            continue;
        }
        // Reached only after the rate and image lines have been tested, so other lines starting
        // with '#' pass as comments.
        if (a[0] == '#')
            continue;
        Gap g;
        // The last condition keeps start + length from wrapping, here and wherever a stretch's end
        // is computed later.
        if (!parse_u64(a, g.start) || !parse_u64(b, g.length) || g.length == 0 || !extra.empty() ||
            g.start > UINT64_MAX - g.length) {
            err = "line " + std::to_string(lineno) + ": expected 'START LENGTH CLASS'";
            return false;
        }
        if (c == "bridged")
            g.cls = GAP_BRIDGED;
        else if (c == "lost")
            g.cls = GAP_LOST;
        else if (c == "disputed")
            g.cls = GAP_DISPUTED;
        else {
            err = "line " + std::to_string(lineno) + ": unknown class '" + c + "'";
            return false;
        }
        if (!map.gaps.empty()) {
            const Gap &p = map.gaps.back();
            // Stretches may touch: after "10 5" a start of 15 is accepted, 14 is not.
            if (g.start < p.start + p.length) {
                err = "line " + std::to_string(lineno) + ": gaps out of order or overlapping";
                return false;
            }
        }
        map.gaps.push_back(g);
    }
    if (!have_rate) {
        err = "no '# rate HZ' line";
        return false;
    }
    return true;
}

int gapmap_load(const std::string &image, GapMap &map, std::string &err)
{
    std::string name = gapmap_name(image);
    std::ifstream f(name, std::ios::binary);
    if (!f) {
        // Only a file that does not exist counts as having no map. The map is then empty with rate
        // 0, which gapmap_fits refuses for any real rate, so callers must tell 0 from 1 first.
        if (errno == ENOENT) {
            map = GapMap();
            return 0;
        }
        err = name + ": " + strerror(errno);
        return -1;
    }
    std::ostringstream text;
    text << f.rdbuf();
    if (f.bad()) {
        err = name + ": cannot be read";
        return -1;
    }
    if (!gapmap_parse(text.str(), map, err)) {
        err = name + ": " + err;
        return -1;
    }
    return 1;
}

size_t gap_damage(const Gap *gaps, size_t n) noexcept
{
    size_t d = 0;
    for (size_t i = 0; i < n; i++)
        d += gaps[i].cls != GAP_BRIDGED;
    return d;
}

bool gapmap_has_damage(const GapMap &map)
{
    return gap_damage(map.gaps.data(), map.gaps.size()) > 0;
}

static std::string crc_text(uint32_t crc)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08" PRIx32, crc);
    return buf;
}

bool gapmap_fits(const GapMap &map, uint32_t rate, uint64_t samples, std::string &err)
{
    if (map.rate != rate) {
        err = "made at " + std::to_string(map.rate) + " Hz, but the image is at " + std::to_string(rate) +
              " Hz";
        return false;
    }
    // Comes before the row test, so that a map of another image is reported as such and not as a
    // stretch out of range.
    if (map.bound && map.image.samples != samples) {
        err = "not the map of this image (it names an image of " + std::to_string(map.image.samples) +
              " samples; this one has " + std::to_string(samples) + ")";
        return false;
    }
    for (const Gap &g : map.gaps)
        if (g.start + g.length > samples) {
            err = "the stretch '" + std::to_string(g.start) + " " + std::to_string(g.length) + " " +
                  gapmap_class_name(g.cls) + "' reaches beyond the image's end (" + std::to_string(samples) +
                  " samples)";
            return false;
        }
    return true;
}

bool gapmap_matches(const GapMap &map, const ImageId &id, std::string &err)
{
    if (!map.bound || (map.image.samples == id.samples && map.image.crc == id.crc))
        return true;
    err = "not the map of this image (it names an image of " + std::to_string(map.image.samples) +
          " samples, CRC " + crc_text(map.image.crc) + "; this one has " + std::to_string(id.samples) +
          " samples, CRC " + crc_text(id.crc) + ")";
    return false;
}

bool gapmap_check(const GapMap &map, uint32_t rate, const ImageId &id, std::string &err)
{
    // gapmap_fits has already compared a bound map's sample count, so what is left for
    // gapmap_matches to decide is the CRC.
    return gapmap_fits(map, rate, id.samples, err) && gapmap_matches(map, id, err);
}

const char gapmap_unbound_warning[] =
    "warning: the map names no image (written before maps named theirs): its stretches fit the image, but "
    "that it is this image's map cannot be told";

/* How damaged a class is, for joining stretches. */
static int damage_rank(GapClass cls)
{
    // The enum's own order puts lost before disputed, so its values cannot be compared directly.
    switch (cls) {
    case GAP_BRIDGED:
        return 0;
    case GAP_DISPUTED:
        return 1;
    case GAP_LOST:
        return 2;
    }
    return 2;
}

GapMap gapmap_rescale(const GapMap &map, uint32_t to, uint64_t from_samples, uint64_t to_samples)
{
    GapMap out;
    out.rate = to;
    const uint32_t from = map.rate;
    for (const Gap &g : map.gaps) {
        const uint64_t end = g.start + g.length;
        // The product can exceed 64 bits, hence the wider type. From 48000 to 44100 Hz, a gap of 5
        // samples at 10 runs from 9.19 to 13.78 and becomes 9 up to 14.
        uint64_t s = (uint64_t)(((unsigned __int128)g.start * to) / from);
        uint64_t e = (uint64_t)(((unsigned __int128)end * to + from - 1) / from);
        if (end >= from_samples || e > to_samples)
            e = to_samples;
        if (s >= e)
            continue;
        // Rounding outward can make neighbours overlap. Behind that gap, one of 1 sample at 15
        // becomes 13 up to 15, and the two join as 9 with length 6. Stretches that only touch stay
        // separate.
        if (!out.gaps.empty() && s < out.gaps.back().start + out.gaps.back().length) {
            Gap &p = out.gaps.back();
            if (e > p.start + p.length)
                p.length = e - p.start;
            if (damage_rank(g.cls) > damage_rank(p.cls))
                p.cls = g.cls;
            continue;
        }
        out.gaps.push_back(Gap{s, e - s, g.cls});
    }
    return out;
}
