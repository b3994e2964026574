/*
 * Gap maps through x1tap: convert carries a map onto the new rate without
 * uncovering a damaged sample, info tells what a map says and whether it
 * is the image's, compare --tolerance leaves lost stretches out, and no
 * command takes a map that is not its image's or writes over an input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include <unistd.h>

#include "cli.h"
#include "gapmap.h"
#include "stream.h"
#include "tapfile.h"
#include "x1tap_fixtures.h"

namespace
{

/* One level per sample, packed as an image holds it (earliest in bit 7). */
Bytes pack(const std::vector<uint8_t> &levels)
{
    Bytes b((levels.size() + 7) / 8, 0);
    for (size_t i = 0; i < levels.size(); i++)
        if (levels[i])
            b[i / 8] = uint8_t(b[i / 8] | (0x80 >> (i % 8)));
    return b;
}

/* The levels of an image's samples as tap_load reads them. */
std::vector<uint8_t> levels_of(const std::string &path, uint32_t &rate)
{
    TapImage img;
    std::string err;
    EXPECT_TRUE(tap_load(path, img, err)) << path << ": " << err;
    rate = img.sig.rate;
    std::vector<uint8_t> v(img.sig.samples);
    bool level = img.sig.first_high;
    uint64_t at = 0;
    for (uint64_t e : img.sig.edges) {
        for (; at < e && at < v.size(); at++)
            v[at] = level;
        level = !level;
    }
    for (; at < v.size(); at++)
        v[at] = level;
    return v;
}

/* A map named by the image at `image`, written beside it. */
void write_bound_map(const std::string &image, GapMap m)
{
    std::string err;
    m.bound = true;
    ASSERT_TRUE(tap_identity(image, m.image, err)) << err;
    const std::string text = gapmap_text(m);
    write_file(gapmap_name(image), Bytes(text.begin(), text.end()));
}

std::string text_of(const std::string &path)
{
    Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

/* A tape of pulses 250 us to 1 ms wide behind a leader, at `rate`. */
std::vector<uint8_t> tape_levels(uint32_t rate, double secs, std::mt19937 &rng)
{
    std::vector<uint8_t> v(size_t(secs * rate), 0);
    size_t at = size_t(0.05 * rate);
    bool level = true;
    while (at < v.size()) {
        const double us = 250.0 * (1 + rng() % 4);
        size_t w = std::max<size_t>(1, size_t(us * 1e-6 * rate + 0.5));
        for (size_t i = at; i < std::min(v.size(), at + w); i++)
            v[i] = level;
        level = !level;
        at += w;
    }
    return v;
}

/* A tool's text with the test's folder taken out of the names. */
/* A two-second image at 8000 Hz, in.tap in d, with beside it a map of its
 * own holding `gaps` where there are any, or else the map text `text`
 * (none where it is empty). */
std::string image_with_map(const TempDir &d, const std::vector<Gap> &gaps, const char *text)
{
    std::mt19937 rng(6);
    const std::string in = d.file("in.tap");
    write_file(in, x1emu_bytes(8000, pack(tape_levels(8000, 2, rng))));
    if (!gaps.empty()) {
        GapMap m;
        m.rate = 8000;
        m.gaps = gaps;
        write_bound_map(in, m);
    } else if (*text) {
        write_file(gapmap_name(in), Bytes(text, text + std::strlen(text)));
    }
    return in;
}

std::string bare(std::string s, const TempDir &in)
{
    const std::string d = in.file("");
    for (size_t at; (at = s.find(d)) != std::string::npos;)
        s.erase(at, d.size());
    return s;
}

} // namespace

/* The campaign: a clean capture and one damaged in random stretches
 * listed in its map as a held-up loop leaves them (garbage, or the level
 * held, up to the first level change behind the hold-up), both converted
 * to another rate. The ground truth is the clean
 * one converted: every sample in which the damaged one differs from it
 * must lie in the carried map, the carried map must cover the time of
 * every stretch of the old one, name the new image, and compare
 * --tolerance against the clean one must leave nothing outside it. */
TEST(X1tapMaps, ConvertCarriesTheMapOverEveryDamagedSample)
{
    const uint32_t rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 200000};
    /* a fixed set; MAGNO_MAPS_SEEDS=N runs N by hand */
    const char *more = std::getenv("MAGNO_MAPS_SEEDS");
    const uint32_t seeds = more ? uint32_t(std::strtoul(more, nullptr, 10)) : 40;
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        std::mt19937 rng(seed);
        const uint32_t from = rates[rng() % 7];
        uint32_t to = rates[rng() % 7];
        /* not below 8000 Hz: coarser, a 250 us pulse is under two samples
         * and a missing one is within a period, which nothing can tell */
        if (to == from && seed % 2)
            to = 8000 + rng() % 192000;
        const bool ttune = rng() % 2;
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + std::to_string(from) + " Hz to " +
                     std::to_string(to) + " Hz" + (ttune ? ", T-TUNE" : ""));
        TempDir d;
        std::vector<uint8_t> clean = tape_levels(from, 0.6, rng), damaged = clean;
        GapMap map;
        map.rate = from;
        /* behind the leader's start: a stretch in the silence before the
         * first level change is a case of the comparison's own */
        uint64_t at = from / 20 + rng() % 200;
        const size_t stretches = 1 + rng() % 6;
        for (size_t k = 0; k < stretches && at < clean.size(); k++) {
            /* a hold-up from s to h: the samples missed are garbage or the
             * level held, the last of them the level seen behind it; the
             * map lists it up to the first level change behind it */
            const uint64_t s = at + rng() % (clean.size() / 4);
            uint64_t h = s + 1 + rng() % std::max<uint64_t>(1, from / 200);
            if (rng() % 5 == 0)
                h = s + 1;
            if (h >= clean.size())
                break;
            /* a bridged row is compared: it keeps the tape's samples */
            const GapClass cls = rng() % 4 ? GAP_LOST : rng() % 2 ? GAP_DISPUTED : GAP_BRIDGED;
            const bool held = rng() % 2;
            for (uint64_t i = s; i < h && cls != GAP_BRIDGED; i++)
                damaged[i] = held ? (s ? clean[s - 1] : 0) : uint8_t(rng() % 2);
            damaged[h - 1] = clean[h];
            uint64_t e = h + 1;
            while (e < clean.size() && clean[e] == clean[e - 1])
                e++;
            map.gaps.push_back(Gap{s, e - s, cls});
            at = e + rng() % 50;
        }
        const std::string c = d.file("c.tap"), g = d.file("g.tap"), c2 = d.file("c2.tap"),
                          g2 = d.file("g2.tap");
        write_file(c, x1emu_bytes(from, pack(clean)));
        write_file(g, x1emu_bytes(from, pack(damaged)));
        write_bound_map(g, map);
        std::vector<std::string> opt = {"--rate", std::to_string(to), "--to", ttune ? "ttune" : "x1emu"};
        std::vector<std::string> args = {"convert", c, c2};
        args.insert(args.end(), opt.begin(), opt.end());
        ASSERT_EQ(x1tap(args).status, 0);
        args = {"convert", g, g2};
        args.insert(args.end(), opt.begin(), opt.end());
        ToolRun r = x1tap(args);
        ASSERT_EQ(r.status, 0) << r.err;

        GapMap carried;
        std::string err;
        ASSERT_EQ(gapmap_load(g2, carried, err), 1) << err;
        ImageId id;
        ASSERT_TRUE(tap_identity(g2, id, err)) << err;
        EXPECT_TRUE(carried.bound);
        EXPECT_TRUE(gapmap_check(carried, to, id, err)) << err << text_of(gapmap_name(g2));

        /* my checker: the samples that differ from the truth are mapped */
        uint32_t rc, rg;
        const std::vector<uint8_t> truth = levels_of(c2, rc), got = levels_of(g2, rg);
        ASSERT_EQ(truth.size(), got.size());
        size_t row = 0, uncovered = 0;
        for (uint64_t i = 0; i < got.size(); i++) {
            if (got[i] == truth[i])
                continue;
            while (row < carried.gaps.size() && carried.gaps[row].start + carried.gaps[row].length <= i)
                row++;
            if (row == carried.gaps.size() || carried.gaps[row].start > i)
                uncovered++;
        }
        EXPECT_EQ(uncovered, 0u) << text_of(gapmap_name(g)) << "->\n" << text_of(gapmap_name(g2));
        /* and every stretch's time is inside a carried one, never narrowed */
        for (const Gap &old : map.gaps) {
            const unsigned __int128 s = old.start, e = old.start + old.length;
            bool inside = false;
            for (const Gap &n : carried.gaps)
                inside |= (unsigned __int128)n.start * from <= s * to &&
                          (e * to <= (unsigned __int128)(n.start + n.length) * from ||
                           n.start + n.length == id.samples);
            EXPECT_TRUE(inside) << old.start << " " << old.length << "\n" << text_of(gapmap_name(g2));
        }
        /* the judge: within tolerance outside the stretches left out */
        ToolRun cmp = x1tap({"compare", c2, g2, "--tolerance"});
        EXPECT_TRUE(cmp.status == 0 || cmp.status == 3) << cmp.out << cmp.err;

        /* and a pulse missing outside every stretch is still found: what
         * the map leaves out is no cover for damage elsewhere. (30 ms from
         * every stretch: nearer behind one the comparison's pairing again
         * after it still takes a missing pulse in, a fault of its own.) */
        std::vector<uint8_t> bad = damaged;
        const uint64_t margin = from * 3 / 100;
        uint64_t p0 = 0, p1 = 0;
        for (uint64_t i = from / 10 + rng() % (bad.size() / 2); i + 1 < bad.size() && !p1; i++) {
            if (!(clean[i] && !clean[i - 1]))
                continue;
            uint64_t j = i;
            while (j < bad.size() && clean[j])
                j++;
            bool apart = j < bad.size();
            for (const Gap &gp : map.gaps)
                apart &= i + margin < gp.start || j > gp.start + gp.length + margin;
            for (const Gap &gp : map.gaps)
                apart &= !(i < gp.start + gp.length + margin && gp.start < j + margin);
            if (apart) {
                p0 = i;
                p1 = j;
            }
        }
        if (!p1)
            continue;
        for (uint64_t i = p0; i < p1; i++)
            bad[i] = 0;
        const std::string b = d.file("b.tap"), b2 = d.file("b2.tap");
        write_file(b, x1emu_bytes(from, pack(bad)));
        write_bound_map(b, map);
        args = {"convert", b, b2};
        args.insert(args.end(), opt.begin(), opt.end());
        ASSERT_EQ(x1tap(args).status, 0);
        ToolRun worse = x1tap({"compare", c2, b2, "--tolerance"});
        EXPECT_EQ(worse.status, 1) << "pulse at " << p0 << ".." << p1 << "\n"
                                   << text_of(gapmap_name(b)) << worse.out << worse.err;
    }
}

/* What convert refuses, before anything is written. */
TEST(X1tapMaps, ConvertRefusesAMapNotItsImagesAndNeverWritesOverAnInput)
{
    struct Row {
        const char *why;
        const char *map;                /* beside in.tap: text, "BOUND" for its own, "" none */
        std::vector<std::string> files; /* IN OUT and options */
        int status;
        const char *err;
    } rows[] = {
        {"its own map", "BOUND", {"in.tap", "out.tap", "--rate", "8000"}, 0, ""},
        {"a map of another image",
         "# rate 44100\n# image 44100 00000000\n100 5 lost\n",
         {"in.tap", "out.tap", "--rate", "8000"},
         1,
         "in.tap.gaps: not the map of this image"},
        {"the same length, another payload",
         "# rate 44100\n# image 40000 00000000\n100 5 lost\n",
         {"in.tap", "out.tap"},
         1,
         "in.tap.gaps: not the map of this image"},
        {"a row beyond the end",
         "# rate 44100\n39999 2 lost\n",
         {"in.tap", "out.tap"},
         1,
         "in.tap.gaps: the stretch '39999 2 lost' reaches beyond the image's end"},
        {"two rate lines",
         "# rate 44100\n# rate 44100\n",
         {"in.tap", "out.tap"},
         1,
         "a second '# rate' line"},
        {"another rate", "# rate 8000\n100 5 lost\n", {"in.tap", "out.tap"}, 1, "made at 8000 Hz"},
        {"OUT is IN", "BOUND", {"in.tap", "in.tap", "--force", "--rate", "8000"}, 1, "in.tap: is an input"},
        {"OUT is IN's map", "", {"in.tap", "in.tap.gaps", "--force"}, 1, "is the gap map of the input"},
        {"a map and standard output", "BOUND", {"in.tap", "-"}, 1, "has no place beside standard output"},
        {"OUT's map taken", "BOUND", {"in.tap", "taken.tap"}, 1, "taken.tap.gaps: already exists"},
        {"OUT's map taken, IN without a map",
         "",
         {"in.tap", "taken.tap"},
         1,
         "taken.tap.gaps: already exists"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        TempDir d;
        std::mt19937 rng(3);
        const std::string in = d.file("in.tap");
        write_file(in, x1emu_bytes(44100, pack(tape_levels(44100, 40000.0 / 44100, rng))));
        if (std::string(r.map) == "BOUND") {
            GapMap m;
            m.rate = 44100;
            m.gaps = {{1000, 30, GAP_LOST}};
            write_bound_map(in, m);
        } else if (*r.map) {
            write_file(gapmap_name(in), Bytes(r.map, r.map + std::strlen(r.map)));
        }
        write_file(d.file("taken.tap.gaps"), Bytes{'x'});
        const Bytes in_before = read_bytes(in);
        const bool had_map = exists(gapmap_name(in));
        const Bytes map_before = had_map ? read_bytes(gapmap_name(in)) : Bytes();
        std::vector<std::string> args = {"convert"};
        for (const std::string &f : r.files)
            args.push_back(f[0] == '-' || f == "8000" ? f : d.file(f));
        ToolRun t = x1tap(args);
        t.err = bare(t.err, d);
        EXPECT_EQ(t.status, r.status) << t.err;
        if (*r.err) {
            EXPECT_NE(t.err.find(r.err), std::string::npos) << t.err;
        }
        EXPECT_EQ(read_bytes(in), in_before);
        EXPECT_EQ(exists(gapmap_name(in)), had_map);
        if (had_map) {
            EXPECT_EQ(read_bytes(gapmap_name(in)), map_before);
        }
        EXPECT_EQ(read_bytes(d.file("taken.tap.gaps")), Bytes{'x'});
        if (r.status != 0) {
            EXPECT_FALSE(exists(d.file("out.tap")));
            EXPECT_FALSE(exists(d.file("out.tap.gaps")));
            EXPECT_FALSE(exists(d.file("taken.tap")));
        }
    }
}

/* With --force a map at OUT's map name is replaced by the carried one, or
 * removed when IN has none: it described the image replaced. */
TEST(X1tapMaps, ConvertWithForceLeavesNoStaleMapBesideOut)
{
    TempDir d;
    std::mt19937 rng(4);
    const std::string in = d.file("in.tap"), out = d.file("out.tap");
    write_file(in, x1emu_bytes(8000, pack(tape_levels(8000, 1, rng))));
    write_file(out, Bytes{'x'});
    write_file(gapmap_name(out), Bytes{'x'});
    ASSERT_EQ(x1tap({"convert", in, out, "--force"}).status, 0);
    EXPECT_FALSE(exists(gapmap_name(out)));
    GapMap m;
    m.rate = 8000;
    m.gaps = {{100, 3, GAP_BRIDGED}};
    write_bound_map(in, m);
    ASSERT_EQ(x1tap({"convert", in, out, "--force", "--rate", "16000"}).status, 0);
    GapMap back;
    std::string err;
    ASSERT_EQ(gapmap_load(out, back, err), 1) << err;
    ASSERT_EQ(back.gaps.size(), 1u);
    EXPECT_EQ(back.gaps[0].start, 200u);
    EXPECT_EQ(back.gaps[0].length, 6u);
    EXPECT_EQ(back.gaps[0].cls, GAP_BRIDGED);
    /* at its own rate in the other format: the same rows, the same image */
    ASSERT_EQ(x1tap({"convert", in, out, "--force", "--to", "ttune"}).status, 0);
    EXPECT_EQ(text_of(gapmap_name(out)), text_of(gapmap_name(in)));
}

/* info: the map's stretches and whether it is the image's; nothing about
 * maps for an image without one. */
TEST(X1tapMaps, InfoReportsTheMap)
{
    struct Row {
        const char *why;
        const char *map; /* "BOUND": its own, with the rows below */
        int status;
        const char *out; /* the lines after the header's */
        const char *err;
    } rows[] = {
        {"no map", "", 0, "", ""},
        {"its own map", "BOUND", 0,
         "gap map: in.tap.gaps (names this image)\nstretches: 1 bridged, 2 lost, 0 disputed\n"
         "not the tape: 8040 samples (0:01.005000), lost or disputed\n",
         ""},
        {"an older map", "# rate 8000\n10 40 lost\n", 0,
         "gap map: in.tap.gaps (names no image: an older map)\nstretches: 0 bridged, 1 lost, 0 disputed\n"
         "not the tape: 40 samples (0:00.005000), lost or disputed\n",
         "in.tap.gaps: warning: the map names no image"},
        {"another image's", "# rate 8000\n# image 16000 12345678\n10 40 lost\n", 1, "",
         "x1tap: in.tap.gaps: not the map of this image (it names an image of 16000 samples, CRC 12345678; "
         "this one has 16000 samples, CRC "},
        {"a row beyond the end", "# rate 8000\n15990 40 lost\n", 1, "", "in.tap.gaps: the stretch"},
        {"two rate lines", "# rate 8000\n# rate 8000\n", 1, "",
         "in.tap.gaps: line 2: a second '# rate' line"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        TempDir d;
        const std::string in =
            std::string(r.map) == "BOUND"
                ? image_with_map(d, {{10, 40, GAP_LOST}, {100, 5, GAP_BRIDGED}, {1000, 8000, GAP_LOST}}, "")
                : image_with_map(d, {}, r.map);
        ToolRun t = x1tap({"info", in});
        t.out = bare(t.out, d);
        t.err = bare(t.err, d);
        EXPECT_EQ(t.status, r.status) << t.err;
        EXPECT_EQ(t.out,
                  "format: X1EMU\nrate: 8000 Hz\nsamples: 16000\nduration: 0:02.000\n" + std::string(r.out));
        if (*r.err) {
            EXPECT_NE(t.err.find(r.err), std::string::npos) << t.err;
        } else {
            EXPECT_EQ(t.err, "");
        }
    }
}

/* compare --tolerance leaves out what a map lists as lost or disputed, in
 * A or in B, says so and answers 3 (within tolerance outside them); a map
 * that is not its image's is refused (2); exact compare reads no map. */
TEST(X1tapMaps, CompareLeavesLostStretchesOut)
{
    TempDir d;
    std::mt19937 rng(8);
    std::vector<uint8_t> clean = tape_levels(44100, 1, rng), damaged = clean;
    for (size_t i = 20000; i < 20400; i++)
        damaged[i] = 0;
    const std::string c = d.file("c.tap"), g = d.file("g.tap");
    write_file(c, x1emu_bytes(44100, pack(clean)));
    write_file(g, x1emu_bytes(44100, pack(damaged)));
    struct Row {
        const char *why;
        const char *map; /* beside g.tap: "LOST" its own, lost; "BRIDGED" its own, bridged */
        bool g_first;
        int status;
        const char *out, *err;
    } rows[] = {
        {"no map: the damage is a difference", "", false, 1, "different: ", ""},
        {"B's lost stretch left out", "LOST", false, 3, "within tolerance outside the stretches left out: ",
         "left out, lost or disputed: 1 stretch of B (g.tap.gaps)"},
        {"A's lost stretch left out", "LOST", true, 3, "within tolerance outside the stretches left out: ",
         "left out, lost or disputed: 1 stretch of A (g.tap.gaps)"},
        {"a bridged stretch is compared", "BRIDGED", false, 1, "different: ", ""},
        {"an older map is taken, with a warning", "# rate 44100\n20000 400 lost\n", false, 3,
         "within tolerance outside the stretches left out: ", "warning: the map names no image"},
        {"another image's map", "# rate 44100\n# image 44104 0badf00d\n20000 400 lost\n", false, 2, "",
         "g.tap.gaps: not the map of this image"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        std::remove(gapmap_name(g).c_str());
        if (std::string(r.map) == "LOST" || std::string(r.map) == "BRIDGED") {
            GapMap m;
            m.rate = 44100;
            m.gaps = {{20000, 400, std::string(r.map) == "LOST" ? GAP_LOST : GAP_BRIDGED}};
            write_bound_map(g, m);
        } else if (*r.map) {
            write_file(gapmap_name(g), Bytes(r.map, r.map + std::strlen(r.map)));
        }
        ToolRun t =
            r.g_first ? x1tap({"compare", g, c, "--tolerance"}) : x1tap({"compare", c, g, "--tolerance"});
        t.out = bare(t.out, d);
        t.err = bare(t.err, d);
        EXPECT_EQ(t.status, r.status) << t.out << t.err;
        EXPECT_EQ(t.out.rfind(r.out, 0), 0u) << t.out;
        if (*r.err) {
            EXPECT_NE((t.out + t.err).find(r.err), std::string::npos) << t.out << t.err;
        }
        /* the exact comparison tells the images apart, map or not */
        EXPECT_EQ(x1tap({"compare", c, g}).status, 1);
    }
    /* a map of another image is refused also where the comparison stops
     * early (another tape): the rest of the image is read to tell */
    std::mt19937 other(9);
    const std::string o = d.file("o.tap");
    write_file(o, x1emu_bytes(44100, pack(tape_levels(44100, 1, other))));
    const std::string stale = "# rate 44100\n# image 44104 0badf00d\n20000 400 lost\n";
    write_file(gapmap_name(g), Bytes(stale.begin(), stale.end()));
    for (const auto &ab : {std::make_pair(g, o), std::make_pair(o, g)}) {
        ToolRun t = x1tap({"compare", ab.first, ab.second, "--tolerance"});
        EXPECT_EQ(t.status, 2) << t.out << t.err;
        EXPECT_NE(t.err.find("g.tap.gaps: not the map of this image"), std::string::npos) << t.err;
    }
}

/* Every reader finds one identity for an image: the whole-image reader,
 * the block reader by changes and by bytes, and the payload read alone;
 * of either format, with a count that ends inside a byte, a payload
 * shorter or longer than the count. A bit flipped among the counted
 * samples changes it, one beyond them does not. */
TEST(X1tapMaps, EveryReaderFindsOneIdentity)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TempDir d;
        const std::string path = d.file("i.tap");
        Bytes payload(1 + rng() % 3000);
        for (uint8_t &b : payload)
            b = uint8_t(rng());
        const bool ttune = rng() % 2;
        const uint32_t datasize = ttune ? uint32_t(rng() % (payload.size() * 8 + 100)) : 0;
        const auto bytes_of = [&](const Bytes &p) {
            return ttune ? ttune_bytes(22050, datasize, p) : x1emu_bytes(22050, p);
        };
        write_file(path, bytes_of(payload));
        std::string err;
        ImageId whole;
        ASSERT_TRUE(tap_identity(path, whole, err)) << err;
        TapImage img;
        ASSERT_TRUE(tap_load(path, img, err)) << err;
        EXPECT_EQ(img.id.samples, whole.samples);
        EXPECT_EQ(img.id.crc, whole.crc);
        for (int by_bytes = 0; by_bytes < 2; by_bytes++) {
            ImageChanges c;
            TapImage h;
            ASSERT_TRUE(c.open(path, h, err)) << err;
            ImageId id;
            std::vector<uint64_t> v;
            uint8_t buf[100];
            size_t got;
            if (by_bytes)
                while (c.copy(buf, 1 + rng() % sizeof buf, got)) {
                }
            else
                while (c.next(v)) {
                }
            ASSERT_TRUE(c.identity(id));
            EXPECT_EQ(id.crc, whole.crc) << (by_bytes ? "copy" : "next");
            EXPECT_EQ(id.samples, whole.samples);
        }
        /* one bit flipped */
        const uint64_t counted = std::min<uint64_t>(whole.samples, payload.size() * 8);
        const uint64_t bit = rng() % (payload.size() * 8);
        Bytes flipped = payload;
        flipped[bit / 8] = uint8_t(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
        write_file(path, bytes_of(flipped));
        ImageId after;
        ASSERT_TRUE(tap_identity(path, after, err)) << err;
        EXPECT_EQ(after.crc != whole.crc, bit < counted) << "bit " << bit << " of " << counted << " counted";
    }
}

/* wav2tap makes a new image: a map at its map name would be taken for
 * its, so it is refused as OUT is, and with --force removed. */
TEST(X1tapMaps, Wav2tapLeavesNoMapOfAnotherImageBesideOut)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    TempDir d;
    std::vector<float> wave;
    for (int i = 0; i < 44100 / 2; i++)
        wave.push_back((i / 20) % 2 ? 0.6f : -0.6f);
    const std::string wav = d.file("r.wav"), out = d.file("out.tap");
    write_wav(wav, 44100, 1, false, wave);
    write_file(gapmap_name(out), Bytes{'x'});
    ToolRun t = x1tap({"wav2tap", wav, out});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(bare(t.err, d).find("out.tap.gaps: already exists"), std::string::npos) << t.err;
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(read_bytes(gapmap_name(out)), Bytes{'x'});
    t = x1tap({"wav2tap", wav, out, "--force"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(exists(out));
    EXPECT_FALSE(exists(gapmap_name(out)));
}

/* tap2wav writes what the image holds, lost stretches and all: where the
 * image's own map lists stretches that are not the tape, it says the WAV
 * has them with no map beside (an image made of it would take them for
 * the tape); bridged rows, and a map of another image, are no such word. */
TEST(X1tapMaps, Tap2wavSaysTheLostStretchesGoWithoutAMap)
{
    if (!X1TAP_HAVE_SNDFILE)
        GTEST_SKIP() << "built without libsndfile";
    struct Row {
        const char *why;
        std::vector<Gap> gaps; /* a map of its own with these rows; none: no map */
        const char *other;     /* else this map text */
        const char *err;
    } rows[] = {
        {"no map", {}, "", ""},
        {"two lost and a disputed",
         {{10, 40, GAP_LOST}, {100, 5, GAP_BRIDGED}, {1000, 80, GAP_LOST}, {5000, 9, GAP_DISPUTED}},
         "",
         "x1tap: o.wav: warning: it holds 3 stretches that in.tap.gaps lists as lost or disputed, with no "
         "map: an image made of it takes them for the tape\n"},
        {"one lost",
         {{10, 40, GAP_LOST}},
         "",
         "x1tap: o.wav: warning: it holds 1 stretch that in.tap.gaps lists as lost or disputed, with no map: "
         "an image made of it takes that stretch for the tape\n"},
        {"bridged only", {{100, 5, GAP_BRIDGED}}, "", ""},
        {"another image's map", {}, "# rate 8000\n# image 16000 12345678\n10 40 lost\n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        TempDir d;
        const std::string in = image_with_map(d, r.gaps, r.other);
        ToolRun t = x1tap({"tap2wav", in, d.file("o.wav")});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(bare(t.err, d), r.err);
        EXPECT_TRUE(exists(d.file("o.wav")));
    }
}
