/*
 * An image and its gap map put in place together: the map first, never
 * over a file that appeared meanwhile unless forced, and nothing of ours
 * left where either could not take its name.
 */
#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "outfile.h"
#include "publish.h"
#include "temp_dir.h"

namespace
{

std::string holds(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(OutFile, ImageAndMapTakeTheirNamesTogether)
{
    struct Case {
        const char *why;
        bool force;
        bool there_before;  /* both names held at the check (only --force gets past it) */
        bool map_appears;   /* a file appears at the map's name while the work runs */
        bool image_appears; /* one appears at the image's */
        bool written;       /* the work succeeded */
        bool ok, map_failed;
        const char *image, *map; /* what each name holds after, "" nothing */
    } cases[] = {
        {"both names free", false, false, false, false, true, true, false, "image", "map"},
        {"the map's name taken meanwhile", false, false, true, false, true, false, true, "", "theirs"},
        {"the image's name taken meanwhile", false, false, false, true, true, false, false, "theirs", ""},
        {"both taken meanwhile", false, false, true, true, true, false, true, "theirs", "theirs"},
        {"forced over files there before", true, true, false, false, true, true, false, "image", "map"},
        {"forced over a file that appeared", true, false, true, true, true, true, false, "image", "map"},
        {"the work failed", false, false, false, false, false, false, false, "", ""},
        {"the work failed, forced", true, true, false, false, false, false, false, "theirs", "theirs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const testkit::TempDir d;
        const std::string image_path = d.file("out.tap"), map_path = d.file("out.tap.gaps");
        if (c.there_before) {
            put(image_path, "theirs");
            put(map_path, "theirs");
        }
        OutFile image, map;
        image.force = map.force = c.force;
        map.sequential = true;
        std::string err;
        ASSERT_TRUE(out_prepare(image, image_path, err) && out_begin(image, err)) << err;
        ASSERT_TRUE(out_prepare(map, map_path, err) && out_begin(map, err)) << err;
        put(out_path(image), "image");
        put(out_path(map), "map");
        if (c.map_appears)
            put(map_path, "theirs");
        if (c.image_appears)
            put(image_path, "theirs");
        bool map_failed = !c.map_failed;
        EXPECT_EQ(out_commit_with_map(image, map, c.written, err, map_failed), c.ok) << err;
        if (c.written) {
            EXPECT_EQ(map_failed, c.map_failed);
            if (!c.ok) {
                EXPECT_EQ(err, "already exists (use --force to overwrite it)");
            }
        }
        EXPECT_EQ(holds(image_path), c.image);
        EXPECT_EQ(holds(map_path), c.map);
        std::set<std::string> want;
        if (*c.image)
            want.insert("out.tap");
        if (*c.map)
            want.insert("out.tap.gaps");
        EXPECT_EQ(names_in(d.path()), want) << "a temporary file, or a map of no image, was left";
    }
}

/* A stop signal while both are under way takes both temporary files. */
TEST(OutFile, ASignalTakesTheImageAndTheMapUnderWay)
{
    const testkit::TempDir d;
    OutFile image, map;
    map.sequential = true;
    std::string err;
    ASSERT_TRUE(out_prepare(image, d.file("out.tap"), err) && out_begin(image, err)) << err;
    ASSERT_TRUE(out_prepare(map, d.file("out.tap.gaps"), err) && out_begin(map, err)) << err;
    EXPECT_EQ(names_in(d.path()).size(), 2u);
    publish_temps_unlink(PUBLISH_OUTPUT); /* what the handler does */
    EXPECT_TRUE(names_in(d.path()).empty());
    bool map_failed = false;
    EXPECT_FALSE(out_commit_with_map(image, map, true, err, map_failed));
    EXPECT_TRUE(names_in(d.path()).empty());
}

} // namespace
