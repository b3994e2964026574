/*
 * x1tap merge on captures the simulated recorder made of its demo
 * cassette, damaged the way a held-up capture loop damages them: the
 * changes under the hold-up missed, the stretch listed as lost in the
 * image's map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "gapmap.h"
#include "merge_campaign.h"
#include "tapfile.h"
#include "temp_dir.h"
#include "x1tap_fixtures.h"

namespace
{

int sim(const std::string &args)
{
    std::string cmd = std::string(MAGNO_SIM_PATH) + " " + args + " >/dev/null 2>&1";
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string read_text(const std::string &path)
{
    Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

/* The capture held up for `secs` at `at` seconds: the level changes under
 * the hold-up missed, the level seen after it at its end, the stretch up
 * to the first change seen on time written to its map; `spike` instead
 * puts in a pulse of 0.3 ms there and no map (a dropout's click). */
void damage(const std::string &path, double at, double secs, bool spike = false)
{
    TapImage img;
    std::string err;
    ASSERT_TRUE(tap_load(path, img, err)) << err;
    Signal &s = img.sig;
    const uint64_t g0 = uint64_t(at * s.rate), g1 = uint64_t((at + secs) * s.rate);
    std::vector<uint64_t> pos;
    size_t dropped = 0;
    for (uint64_t e : s.edges)
        if (!spike && e >= g0 && e <= g1)
            dropped++;
        else
            pos.push_back(e);
    if (spike) {
        pos.push_back(g0);
        pos.push_back(g0 + uint64_t(0.0003 * s.rate));
    }
    if (dropped % 2)
        pos.push_back(g1 + 1);
    std::sort(pos.begin(), pos.end());
    signal_settle(s, std::move(pos));
    ASSERT_TRUE(tap_save(path, s, false, true, err)) << err;
    if (spike)
        return;
    uint64_t end = s.samples;
    for (uint64_t e : s.edges)
        if (e > g1 + 1) {
            end = e;
            break;
        }
    GapMap m;
    m.rate = s.rate;
    m.gaps.push_back(Gap{g0, end - g0, GAP_LOST});
    /* named by the image beside it, as the tool writes its maps */
    m.bound = true;
    ASSERT_TRUE(tap_identity(path, m.image, err)) << err;
    const std::string text = gapmap_text(m);
    write_file(gapmap_name(path), Bytes(text.begin(), text.end()));
}

/* How often `part` stands in `text`. */
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

/* Captures of the demo cassette, made once for every test. */
class Captures : public ::testing::Test
{
  protected:
    static TempDir *dir;
    static std::string f(const std::string &name) { return dir->file(name); }
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        ASSERT_EQ(sim("R -s8000 " + f("clean.tap")), 0);
        /* begun 0.3 s further on, at 44100 Hz, every edge moved a little */
        ASSERT_EQ(sim("--position 0.3 --jitter-us 8 R -s44100 " + f("late.tap")), 0);
        ASSERT_EQ(sim("--position 0.3 R -s44100 " + f("late-clean.tap")), 0);
        /* the demo played 2 % fast: its recording at a rate 2 % above what
         * it was stored at */
        ASSERT_EQ(sim("--save-tape " + f("demo.tap") + " C 81"), 0);
        Bytes demo = read_bytes(f("demo.tap"));
        ASSERT_GE(demo.size(), 4u);
        const uint32_t fast = 48000 * 102 / 100;
        for (int i = 0; i < 4; i++)
            demo[size_t(i)] = uint8_t(fast >> (8 * i));
        write_file(f("fast-tape.tap"), demo);
        ASSERT_EQ(sim("--tape " + f("fast-tape.tap") + " R -s8000 " + f("fast.tap")), 0);
        /* another cassette */
        write_file(f("other-tape.tap"), x1emu_bytes(8000, random_pulses(40000, 7, 8000)));
        ASSERT_EQ(sim("--tape " + f("other-tape.tap") + " R -s8000 " + f("other.tap")), 0);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    /* a text with the folder of these files taken out of the names */
    static std::string bare(std::string s, const TempDir &in)
    {
        const std::string d = in.file("");
        for (size_t at; (at = s.find(d)) != std::string::npos;)
            s.erase(at, d.size());
        return s;
    }
    /* a fresh copy of a capture in `into` */
    static std::string copy(const TempDir &into, const std::string &from, const std::string &to)
    {
        write_file(into.file(to), read_bytes(f(from)));
        return into.file(to);
    }
    /* this test's own files: copies of the captures, and the outputs */
    TempDir work;
    std::string copy(const std::string &from, const std::string &to) { return copy(work, from, to); }
};
TempDir *Captures::dir = nullptr;

} // namespace

TEST_F(Captures, MergeFillsWhatOneCaptureLost)
{
    /* data lies from 0.8 to 3.1 s and from 7.1 to 9.9 s of the clean
     * capture; `late` is 0.3 s behind it, `fast` 2 % ahead */
    struct Row {
        const char *why;
        std::string first, second;
        double a_at, a_secs, b_at, b_secs; /* where and how long each lost, seconds of its own */
        int status;
        const char *line; /* the first line of the report */
        const char *map;  /* OUT.gaps, or null: none */
    } rows[] = {
        {"lost at different places", "clean.tap", "clean.tap", 1.5, 0.004, 2.5, 0.004, 0,
         "a.tap: 1 lost, filled from b.tap; 0 left", nullptr},
        {"other start, rate and jitter", "clean.tap", "late.tap", 1.5, 0.004, 8.0, 0.004, 0,
         "a.tap: 1 lost, filled from b.tap; 0 left", nullptr},
        {"second played 2 % fast", "clean.tap", "fast.tap", 7.5, 0.004, 2.0, 0.004, 0,
         "a.tap: 1 lost, filled from b.tap; 0 left", nullptr},
        /* the tone the late capture begins in is found all along the
         * other's tone, and where it truly is the other is damaged */
        {"first began later, the second lost at its tone's start", "late.tap", "clean.tap", 1.5, 0.004, 0.805,
         0.004, 0, "a.tap: 1 lost, filled from b.tap; 0 left", nullptr},
        /* behind 4 s of silence the tone is picked up at the right cycle,
         * though a speed off by 0.1 % is off by 5 ms there */
        {"lost from the silence into the tone behind it", "clean.tap", "late.tap", 6.8, 0.31, 2.0, 0.004, 0,
         "a.tap: 1 lost, filled from b.tap; 0 left", nullptr},
        {"the second lost from the silence into the tone", "late.tap", "clean.tap", 1.5, 0.004, 6.8, 0.31, 0,
         "a.tap: 1 lost, filled from b.tap; 0 left", nullptr},
        {"lost at the same place", "clean.tap", "clean.tap", 1.5, 0.004, 1.5, 0.004, 1,
         "a.tap: 1 lost, none filled; 1 left", "lost"},
    };
    for (const Row &r : rows) {
        const TempDir row;
        const std::string a = copy(row, r.first, "a.tap"), b = copy(row, r.second, "b.tap"),
                          out = row.file("out.tap");
        damage(a, r.a_at, r.a_secs);
        damage(b, r.b_at, r.b_secs);
        ToolRun m = x1tap({"merge", a, b, out});
        EXPECT_EQ(m.status, r.status) << r.why << "\n" << m.out << m.err;
        EXPECT_EQ(bare(m.out.substr(0, m.out.find('\n')), row), r.line) << r.why;
        ASSERT_TRUE(exists(out)) << r.why;
        if (r.map) {
            ASSERT_TRUE(exists(gapmap_name(out))) << r.why;
            GapMap back;
            std::string err;
            ASSERT_TRUE(gapmap_parse(read_text(gapmap_name(out)), back, err)) << err;
            EXPECT_EQ(back.rate, r.first == "late.tap" ? 44100u : 8000u) << r.why;
            ASSERT_EQ(back.gaps.size(), 1u) << r.why;
            EXPECT_STREQ(gapmap_class_name(back.gaps[0].cls), r.map) << r.why;
        } else {
            EXPECT_FALSE(exists(gapmap_name(out))) << r.why;
            const std::string clean = r.first == "late.tap" ? "late-clean.tap" : "clean.tap";
            EXPECT_EQ(x1tap({"compare", f(clean), out, "--tolerance"}).status, 0) << r.why;
        }
    }
}

TEST_F(Captures, ThreeCapturesTakeTheMajorityAndListTheDispute)
{
    const std::string a = copy("clean.tap", "a.tap"), b = copy("late.tap", "b.tap"),
                      c = copy("fast.tap", "c.tap");
    const std::string out = work.file("out3.tap");
    damage(a, 2.0, 0.030);
    /* c clicks where a lost: b and c disagree there, b is the earlier
     * (c's time: the capture began 200 ms after PLAY, on a tape 2 % fast) */
    damage(c, (2.015 + 0.2 - 0.2 * 1.02) / 1.02, 0, true);
    ToolRun m = x1tap({"merge", a, b, c, out});
    EXPECT_EQ(m.status, 1) << m.out << m.err;
    EXPECT_NE(m.out.find("1 disputed"), std::string::npos) << m.out;
    GapMap back;
    std::string err;
    ASSERT_TRUE(gapmap_parse(read_text(gapmap_name(out)), back, err)) << err;
    ASSERT_EQ(back.gaps.size(), 1u);
    EXPECT_EQ(back.gaps[0].cls, GAP_DISPUTED);
    /* the majority's runs are the tape's: the image alone, without the map
     * that has the comparison leave the disputed stretch out, matches */
    const std::string alone = work.file("alone.tap");
    write_file(alone, read_bytes(out));
    EXPECT_EQ(x1tap({"compare", f("clean.tap"), alone, "--tolerance"}).status, 0);
    EXPECT_EQ(x1tap({"compare", f("clean.tap"), out, "--tolerance"}).status, 3);
}

TEST_F(Captures, TroubleWritesNothing)
{
    const std::string a = copy("clean.tap", "a.tap"), t = work.file("t.tap");
    damage(a, 1.5, 0.004);
    struct Row {
        const char *why;
        std::vector<std::string> args;
        const char *err; /* part of the message */
    } rows[] = {
        {"another tape", {a, f("other.tap"), t}, "is not the same tape"},
        {"an input that is not there", {a, f("none.tap"), t}, "none.tap"},
    };
    for (const Row &r : rows) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        ToolRun m = x1tap(args);
        EXPECT_EQ(m.status, 2) << r.why;
        EXPECT_NE(m.err.find(r.err), std::string::npos) << r.why << ": " << m.err;
        EXPECT_FALSE(exists(t)) << r.why;
        EXPECT_FALSE(exists(gapmap_name(t))) << r.why;
    }
    /* a map that cannot be read */
    const std::string b = copy("clean.tap", "b.tap");
    write_file(gapmap_name(b), Bytes{'1', '0', '\n'});
    ToolRun m = x1tap({"merge", a, b, t});
    EXPECT_EQ(m.status, 2);
    EXPECT_NE(m.err.find("b.tap.gaps"), std::string::npos) << m.err;
    EXPECT_FALSE(exists(t));

    /* runs of the other that vanish on the first's grid, found as the
     * result is made: no image, and nothing on standard output either */
    const std::string s = copy("clean.tap", "s.tap"), f48 = work.file("f48.tap");
    damage(s, 0.0, 0.35);
    ASSERT_EQ(sim("R -s48000 " + f48), 0);
    TapImage img;
    std::string err;
    ASSERT_TRUE(tap_load(f48, img, err)) << err;
    std::vector<uint64_t> pos = img.sig.edges;
    for (int q = 0; q < 6; q++) /* pulses of 30 us in the silence before the tone */
        for (double x : {0.05 + 0.01 * q, 0.05 + 0.01 * q + 30e-6})
            pos.push_back(uint64_t(x * 48000));
    std::sort(pos.begin(), pos.end());
    signal_settle(img.sig, std::move(pos));
    ASSERT_TRUE(tap_save(f48, img.sig, false, true, err)) << err;
    ToolRun v = x1tap({"merge", s, f48, t});
    EXPECT_EQ(v.status, 2);
    EXPECT_NE(v.err.find("too short for 8000 Hz"), std::string::npos) << v.err;
    EXPECT_FALSE(exists(t));
    const std::string piped = work.file("piped");
    const int r = std::system(
        (std::string(X1TAP_PATH) + " merge " + s + " " + f48 + " - >" + piped + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(r) && WEXITSTATUS(r) == 2);
    EXPECT_TRUE(read_bytes(piped).empty());
}

TEST_F(Captures, OutputsAreReplacedOnlyWithForce)
{
    const std::string a = copy("clean.tap", "a.tap"), b = copy("clean.tap", "b.tap");
    const std::string out = work.file("o.tap"), map = gapmap_name(out);
    damage(a, 1.5, 0.004);
    damage(b, 1.5, 0.004);
    /* OUT or its map there: refused, both left as they were */
    for (const std::string &there : {out, map}) {
        std::remove(out.c_str());
        std::remove(map.c_str());
        write_file(there, Bytes{'x'});
        ToolRun m = x1tap({"merge", a, b, out});
        EXPECT_EQ(m.status, 2) << there;
        EXPECT_NE(m.err.find("already exists"), std::string::npos) << m.err;
        EXPECT_EQ(read_bytes(there), Bytes{'x'}) << there;
        EXPECT_EQ(exists(out) + exists(map), 1) << there;
    }
    /* with --force: replaced, and a map of the earlier image removed when
     * nothing is left */
    EXPECT_EQ(x1tap({"merge", a, b, out, "--force"}).status, 1);
    EXPECT_NE(read_text(map).find(" lost\n"), std::string::npos);
    std::remove(gapmap_name(b).c_str());
    write_file(b, read_bytes(f("clean.tap")));
    EXPECT_EQ(x1tap({"merge", a, b, out, "--force"}).status, 0);
    EXPECT_FALSE(exists(map));
    EXPECT_EQ(x1tap({"compare", f("clean.tap"), out, "--tolerance"}).status, 0);
    /* two file names are not enough */
    EXPECT_EQ(x1tap({"merge", a, out}).status, 2);
}

/* A map is taken only beside the image it describes: one left beside an
 * image written anew, one copied beside another capture, rows beyond the
 * image's end, a second rate line, another rate are refused, naming the
 * map once, and nothing is written; a map from before maps named their
 * image is read, its rows checked, with a warning. */
TEST_F(Captures, MapsThatAreNotTheImagesAreRefused)
{
    struct Row {
        const char *why;
        void (*make)(const std::string &a, const std::string &b); /* a damaged, its map beside it */
        int status;
        const char *err; /* part of the message; "" none */
    } rows[] = {
        {"its own map", [](const std::string &, const std::string &) {}, 0, ""},
        {"both lost the same stretch: the output's map names the output",
         [](const std::string &, const std::string &b) { damage(b, 1.5, 0.004); }, 1, ""},
        {"the image written anew, the map left",
         [](const std::string &a, const std::string &) { write_file(a, read_bytes(f("clean.tap"))); }, 2,
         "not the map of this image"},
        {"another capture's map copied beside it",
         [](const std::string &a, const std::string &b) {
             damage(b, 2.5, 0.004);
             write_file(gapmap_name(a), read_bytes(gapmap_name(b)));
         },
         2, "not the map of this image"},
        {"a row beyond the image's end",
         [](const std::string &a, const std::string &) {
             Bytes m = read_bytes(gapmap_name(a));
             const std::string more = "900000000 5 lost\n";
             m.insert(m.end(), more.begin(), more.end());
             write_file(gapmap_name(a), m);
         },
         2, "beyond the image's end"},
        {"a second rate line",
         [](const std::string &a, const std::string &) {
             Bytes m = read_bytes(gapmap_name(a));
             const std::string more = "# rate 8000\n";
             m.insert(m.end(), more.begin(), more.end());
             write_file(gapmap_name(a), m);
         },
         2, "a second '# rate' line"},
        {"another rate",
         [](const std::string &a, const std::string &) {
             std::string m = read_text(gapmap_name(a));
             m.replace(0, m.find('\n'), "# rate 44100");
             write_file(gapmap_name(a), Bytes(m.begin(), m.end()));
         },
         2, "made at 44100 Hz"},
        {"an older map without its image line",
         [](const std::string &a, const std::string &) {
             std::string m = read_text(gapmap_name(a));
             const size_t at = m.find("# image ");
             m.erase(at, m.find('\n', at) + 1 - at);
             write_file(gapmap_name(a), Bytes(m.begin(), m.end()));
         },
         0, "names no image"},
    };
    for (const Row &r : rows) {
        TempDir w;
        const std::string a = copy(w, "clean.tap", "a.tap"), b = copy(w, "clean.tap", "b.tap");
        const std::string out = w.file("o.tap");
        damage(a, 1.5, 0.004);
        r.make(a, b);
        ToolRun m = x1tap({"merge", a, b, out});
        EXPECT_EQ(m.status, r.status) << r.why << ": " << m.err;
        if (*r.err) {
            EXPECT_NE(m.err.find(r.err), std::string::npos) << r.why << ": " << m.err;
            EXPECT_EQ(count_of(m.err, "a.tap.gaps"), 1u) << r.why << ": " << m.err;
        } else {
            EXPECT_EQ(m.err, "") << r.why;
        }
        if (r.status != 1) {
            EXPECT_EQ(exists(out), r.status == 0) << r.why;
            EXPECT_FALSE(exists(gapmap_name(out))) << r.why;
        } else {
            /* the map of the output names the output */
            GapMap back;
            std::string err;
            ASSERT_TRUE(gapmap_parse(read_text(gapmap_name(out)), back, err)) << r.why << ": " << err;
            ImageId id;
            ASSERT_TRUE(tap_identity(out, id, err)) << err;
            EXPECT_TRUE(back.bound) << r.why;
            EXPECT_TRUE(gapmap_check(back, 8000, id, err)) << r.why << ": " << err;
        }
    }
}

/* No output lands on an input or an input's map, whatever --force says:
 * refused before anything is written, every input as it was. */
TEST_F(Captures, OutputsNeverReplaceAnInputOrItsMap)
{
    struct Row {
        const char *why;
        std::vector<std::string> files; /* in the test's folder; the last is OUT */
        const char *err;
    } rows[] = {
        {"OUT is the first input", {"a.tap", "b.tap", "a.tap"}, "a.tap: is an input"},
        {"OUT is the second input", {"a.tap", "b.tap", "b.tap"}, "b.tap: is an input"},
        {"OUT is the first input's map", {"a.tap", "b.tap", "a.tap.gaps"}, "is the gap map of the input"},
        {"OUT is the first input by another name", {"a.tap", "b.tap", "./sub/../a.tap"}, "is the input"},
        {"OUT is a link to an input", {"a.tap", "b.tap", "link.tap"}, "is the input"},
        {"OUT's map is an input", {"a.tap", "o.tap.gaps", "o.tap"}, "o.tap.gaps: is an input"},
        {"OUT is the map of an input that has none",
         {"a.tap", "b.tap", "b.tap.gaps"},
         "is the gap map of the input"},
    };
    for (const Row &r : rows) {
        TempDir w;
        const std::string a = copy(w, "clean.tap", "a.tap");
        copy(w, "clean.tap", "b.tap");
        copy(w, "clean.tap", "o.tap.gaps");
        damage(a, 1.5, 0.004);
        mkdir(w.file("sub").c_str(), 0755);
        ASSERT_EQ(symlink("a.tap", w.file("link.tap").c_str()), 0);
        const std::vector<std::string> names = {"a.tap", "a.tap.gaps", "b.tap", "o.tap.gaps"};
        std::vector<Bytes> before;
        for (const std::string &n : names)
            before.push_back(read_bytes(w.file(n)));
        std::vector<std::string> args = {"merge", "--force"};
        for (const std::string &n : r.files)
            args.push_back(w.file(n));
        ToolRun m = x1tap(args);
        EXPECT_EQ(m.status, 2) << r.why;
        EXPECT_NE(m.err.find(r.err), std::string::npos) << r.why << ": " << m.err;
        EXPECT_NE(m.err.find("not even with --force"), std::string::npos) << r.why << ": " << m.err;
        for (size_t k = 0; k < names.size(); k++)
            EXPECT_EQ(read_bytes(w.file(names[k])), before[k]) << r.why << ": " << names[k];
        EXPECT_FALSE(exists(w.file("b.tap.gaps"))) << r.why;
    }
}

/* Captures made with -g by the tool itself, the capture loop held up by
 * the simulator at a known time (skipped by a tool without -g). */
TEST_F(Captures, HeldUpCapturesOfTheToolMerge)
{
    const std::string usage = std::string(MAGNO_SIM_PATH) + " 2>&1";
    FILE *p = popen(usage.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    pclose(p);
    if (text.find("-g[passes]") == std::string::npos)
        GTEST_SKIP() << "the tool has no -g";
    struct Row {
        const char *why;
        const char *a, *b; /* simulator and tool options of each capture */
        int status;
        const char *map; /* OUT.gaps' class, or null: none, OUT compares with the clean capture */
    } rows[] = {
        {"held up at different places", "--stall 2000:6000 R -g -s8000", "--stall 8000:6000 R -g -s8000", 0,
         nullptr},
        /* the first change seen behind the silence may be a cycle or
         * more into the second program's tone, the other's pairing there
         * a guess that its own hold-up further in the tone cuts off
         * before the tone's end tells the cycle: left lost (it was filled
         * as if the first had lost no cycle of the tone) */
        {"several hold-ups, one across the silence between the programs",
         "--stall 1000:3000 --stall 3000:8000 --stall 7500:2000 R -g -s8000",
         "--stall 1800:300 --stall 8100:5000 R -g -s8000", 1, "lost"},
        /* at 8000 Hz a run of a tone stored as 2 samples may have been
         * anything from 1.5 to 2.5 periods of tape, while across a
         * hold-up the loop counts samples in true time: over 6 ms of the
         * tone the time lines may part by more than a cycle, and the
         * stretch is left lost, not filled by the nearest cycle */
        {"the other at 44100 Hz, begun later", "--stall 2000:6000 R -g -s8000",
         "--position 0.2 --stall 1500:900 R -g -s44100", 1, "lost"},
        /* the capture's time line behind the hold-up is off by about a
         * cycle of the tone before it: the pairing from behind must not
         * take the tone a cycle off, though it is followed to the tape's
         * start without a difference of runs */
        {"held up 200 ms just behind the leading tone, at 44100 Hz", "--stall 2377.5:200000 R -g -s44100",
         "R -s44100", 0, nullptr},
        /* ... and the other held up in that tone too: a trial that picks
         * up behind damage is no judge of the cycle, and behind 100 and
         * 200 ms the time lines may be a cycle apart: the stretch is left
         * lost rather than filled by a guess */
        {"both held up in the leading tone, the other begun later", "--stall 1971.5:100000 R -g -s44100",
         "--position 0.3 --stall 1381.9:200000 R -g -s8000", 1, "lost"},
        /* a fill between partners guessed a cycle off put a pulse too many
         * into the image, with "0 left" and exit 0 */
        {"held up 200 ms in the tone, the other later and 1 % fast at 8000 Hz",
         "--stall 1895.3:200000 --stall 7914.6:1000 --stall 11871.7:300 R -g -s44100",
         "--position 0.5 --speed 1 --stall 1223.3:300 --stall 9177.2:300 R -g -s8000", 1, "lost"},
        {"held up 100 ms in the tone among shorter hold-ups, the other 3 % slow at 48000 Hz",
         "--stall 1667.9:5000 --stall 2434.8:100000 --stall 4374.8:1000 --stall 4724.5:5000 R -g -s44100",
         "--speed -3 --stall 2395.6:5000 R -g -s48000", 1, "lost"},
        {"held up at the same place", "--stall 2000:6000 R -g -s8000", "--stall 2000:6000 R -g -s8000", 1,
         "lost"},
    };
    for (const Row &r : rows) {
        const TempDir row;
        const std::string a = row.file("ga.tap"), b = row.file("gb.tap"), out = row.file("gout.tap");
        ASSERT_EQ(sim(std::string(r.a) + " " + a), 4) << r.why;
        ASSERT_TRUE(exists(gapmap_name(a))) << r.why;
        sim(std::string(r.b) + " " + b);
        ToolRun m = x1tap({"merge", a, b, out});
        EXPECT_EQ(m.status, r.status) << r.why << "\n" << m.out << m.err;
        if (r.map) {
            EXPECT_NE(read_text(gapmap_name(out)).find(std::string(" ") + r.map + "\n"), std::string::npos)
                << r.why;
        } else {
            EXPECT_FALSE(exists(gapmap_name(out))) << r.why;
            EXPECT_EQ(x1tap({"compare", f("clean.tap"), out, "--tolerance"}).status, 0) << r.why;
        }
    }
}

TEST(MergeCampaign, ReadAgainRightOrSaySo)
{
    /* the campaign's R -g3 alone, for seeds where it was wrong: 156
     * (22050 Hz) filled the blank between the programs, lost twice in the
     * first pass, from the second paired a tone cycle off behind it, and
     * put a pulse into the blank with "完了！", exit 0 */
    const testkit::TempDir dir;
    CampaignTools tools{MAGNO_SIM_PATH, X1TAP_PATH, dir.path()};
    for (unsigned seed : {156u}) {
        const TrialResult t = campaign_trial(tools, seed, false, true, false);
        ASSERT_FALSE(t.skipped) << seed << ": " << t.why_skipped;
        ASSERT_FALSE(t.merges.empty());
        const MergeVerdict &v = t.merges.back();
        ASSERT_EQ(v.what, "R -g3");
        EXPECT_FALSE(v.zero_left_wrong) << seed << " " << t.options << ": " << v.detail;
        EXPECT_EQ(v.wrong_outside, 0u) << seed << " " << t.options << ": " << v.detail;
    }
}

namespace
{

/* A seed of the merge campaign: its trial (with R -g3 where `passes`, a
 * capture of another tape where `other`) judged against the clean
 * capture. */
void expect_campaign_right(const CampaignTools &tools, unsigned seed, bool passes, bool other)
{
    const TrialResult t = campaign_trial(tools, seed, true, passes, other);
    ASSERT_FALSE(t.skipped) << seed << ": " << t.why_skipped;
    for (const MergeVerdict &v : t.merges) {
        if (v.different) {
            /* refused, or (where the swapped bits lie in what the first
             * lost, and nothing tells the tapes apart) nothing of the
             * other tape's data filled in */
            EXPECT_TRUE(v.refused || (!v.zero_left_wrong && v.wrong_outside == 0))
                << seed << " " << v.what << " " << t.options << ": " << v.detail;
            continue;
        }
        EXPECT_FALSE(v.zero_left_wrong) << seed << " " << v.what << " " << t.options << ": " << v.detail;
        EXPECT_EQ(v.wrong_outside, 0u) << seed << " " << v.what << " " << t.options << ": " << v.detail;
        EXPECT_FALSE(v.refused) << seed << " " << v.what << " " << t.options << ": " << v.detail;
    }
}

} // namespace

TEST(MergeCampaign, HeldUpCapturesAgainstACleanOne)
{
    /* a fixed set of the campaign's seeds (bench_merge_campaign runs
     * more): each the simulated cassette captured clean and three times
     * held up at random, at one of five rates with speed, wow and jitter;
     * the merges of two and three captures and R -g3 never say nothing
     * is left for an image the clean capture disagrees with, are never
     * wrong outside the map they leave, and take the captures for one
     * tape; and refuse a capture of another tape (two bits of data
     * swapped). Seeds 16, 85 and 209 (22050 Hz, 10 us of jitter) are
     * fills across a tone whose runs came out up to 40 % off with "0
     * left"; 14 and 776 were called another tape (behind a long hold-up
     * in a tone picked up cycles off; behind the other's long hold-up in
     * data a lone neighbour of the partner taken). Three of them also take
     * a capture of another tape */
    const testkit::TempDir dir;
    CampaignTools tools{MAGNO_SIM_PATH, X1TAP_PATH, dir.path()};
    for (unsigned seed : {1u, 3u, 4u, 7u, 14u, 16u, 33u, 85u, 209u, 776u})
        expect_campaign_right(tools, seed, true, seed == 1 || seed == 33 || seed == 85);
}

TEST(MergeCampaign, HeldUpCapturesMergedAlone)
{
    /* the merges of the campaign (no R -g3) for seeds whose captures were
     * called another tape, or merged wrong with "0 left": 184 (8000 Hz; behind the other's hold-up at
     * the end of the first program's data, across the blank, the partner
     * looked for where the rounded runs of data put it, 33 ms off), 222
     * (22050 Hz; in a tone of 5.5-sample runs one capture rounded most
     * runs up and the other down, and runs of 5 and 6 were judged at
     * their time lines' ratio, 7 % off the tape's), 245 and 302 (22050
     * Hz; behind the other's hold-up in a tone the partner lay in it and
     * a candidate a cycle off was taken, sure, until the tone's end), 1429
     * (44100 Hz; across the blank the partner looked for at the ratio of
     * the time lines in the tone before it, 8 % off the tape's), 1053
     * (22050 Hz; a fill between a pick-up a cycle off, tentative and
     * never told in a tone that went on into the first's hold-up, and a
     * right one behind it: a pulse missing, "0 left") */
    const testkit::TempDir dir;
    CampaignTools tools{MAGNO_SIM_PATH, X1TAP_PATH, dir.path()};
    for (unsigned seed : {184u, 222u, 245u, 302u, 1053u, 1429u})
        expect_campaign_right(tools, seed, false, false);
}
