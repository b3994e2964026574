/*
 * Turns a gap map into text and back, and finds the map file beside an image by adding one suffix
 * to the image's name. Reading goes through gapmap_load, which takes the whole file into memory
 * and hands it to gapmap_parse; the parser accepts gaps only in ascending order and apart, and
 * stops at the first bad line. The writer checks nothing, so gaps out of order give a text that
 * the parser refuses.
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
    // A value outside the enum is written as lost, so it counts as damage when read back.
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
    // snprintf returns the length the whole name needs, so n equal to size already means the
    // terminator did not fit and the name was cut.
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
    char line[96];
    for (const Gap &g : map.gaps) {
        snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %s\n", g.start, g.length,
                 gapmap_class_name(g.cls));
        out += line;
    }
    return out;
}

static bool parse_u64(const std::string &word, uint64_t &v)
{
    if (word.empty() || word.size() > 20)
        return false;
    v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = (uint64_t)(c - '0');
        // Tested before multiplying, so v never wraps: 18446744073709551615 passes, while a last
        // digit of 6 lowers the bound to 1844674407370955160, below v, and is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    return true;
}

bool gapmap_parse(const std::string &text, GapMap &map, std::string &err)
{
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
        std::string a, b, c, extra;
        // Missing words stay empty and fail the checks below; a fourth word lands in extra and is
        // refused.
        words >> a >> b >> c >> extra;
        if (a.empty())
            continue;
        // The rate must be the first line that is not blank; even a comment before it is an error.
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
        if (a[0] == '#')
            continue;
        Gap g;
        // The last test keeps start + length from wrapping, which the overlap check below relies
        // on.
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
            // Gaps may touch: after "100 10 lost" a start of 110 passes, 109 does not.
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
        if (errno == ENOENT) {
            // The empty map has rate 0, which load_track in merge.cpp does not compare with the
            // image's rate.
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

bool gapmap_has_damage(const GapMap &map)
{
    for (const Gap &g : map.gaps)
        if (g.cls != GAP_BRIDGED)
            return true;
    return false;
}
