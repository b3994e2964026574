/*
 * The folders of the programs stand in layers, and a file includes only
 * what lies below it (the README's layout section draws the same table):
 * the recorder model never reaches into the tool it tests, the tool's
 * modules never into a backend's implementation. This reads every
 * #include "..." of the programs' sources and fails on one that runs back
 * up. Tests, benchmarks and the fuzzer may use anything and are not read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

/* Each folder and the folders its files may include. "interface" is what
 * the tool asks of the machine: platform/common's platform_api.h and each
 * backend's platform.h (the inline counter and port read of the timed
 * loops), chosen by include path. */
const std::map<std::string, std::set<std::string>> may_use = {
    {"image", {}},
    {"text", {}},
    {"wire", {}},
    {"publish", {}},
    {"cmdline", {}},
    {"platform/common", {"publish", "interface"}},
    {"interface", {"interface"}},
    {"signal", {"image", "publish"}},
    {"timebase", {"interface"}},
    {"recorder", {"recorder_model", "wire", "timebase", "interface"}},
    {"frontend",
     {"recorder", "recorder_model", "wire", "timebase", "signal", "image", "text", "cmdline",
      "platform/common", "interface"}},
    {"recorder_model", {"wire", "signal", "image", "text"}},
    {"sim", {"recorder_model", "wire", "signal", "image", "text", "cmdline"}},
    {"platform/linux", {"platform/common", "interface"}},
    {"platform/sim", {"sim", "recorder_model", "signal", "text", "platform/common", "interface"}},
    {"doctor",
     {"platform/linux", "recorder", "wire", "timebase", "signal", "image", "text", "platform/common",
      "interface"}},
    {"tools/x1tap", {"signal", "image", "text"}},
    {"tools/rig", {"sim", "recorder_model", "wire"}},
};

std::string folder_of(const std::string &path)
{
    if (path == "platform/common/platform_api.h" || path == "platform/linux/platform.h" ||
        path == "platform/sim/platform.h")
        return "interface";
    for (const auto &[folder, uses] : may_use)
        if (path.compare(0, folder.size() + 1, folder + "/") == 0)
            return folder;
    return "";
}

/* The name of an #include "..." line, or empty. */
std::string quoted_include(const std::string &line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#')
        return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0)
        return "";
    size_t open = line.find_first_not_of(" \t", i + 7);
    if (open == std::string::npos || line[open] != '"')
        return "";
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos)
        return "";
    return line.substr(open + 1, close - open - 1);
}

TEST(Layout, NoIncludeRunsBackUpTheLayers)
{
    const std::string root = MAGNO_SOURCE_DIR;
    std::vector<std::string> files;
    std::map<std::string, std::vector<std::string>> by_name; /* "x1tape.h" -> its paths */
    for (const auto &[folder, uses] : may_use) {
        if (folder == "interface" || !fs::is_directory(fs::path(root) / folder))
            continue;
        for (const auto &e : fs::recursive_directory_iterator(fs::path(root) / folder)) {
            std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                continue;
            std::string rel = fs::relative(e.path(), root).generic_string();
            files.push_back(rel);
            by_name[e.path().filename().string()].push_back(rel);
        }
    }
    ASSERT_GT(files.size(), 50u) << "the sources were not found under " << root;

    std::string wrong;
    size_t seen = 0;
    for (const std::string &file : files) {
        std::string from = folder_of(file);
        std::ifstream in(fs::path(root) / file);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            number++;
            std::string included = quoted_include(line);
            if (included.empty())
                continue;
            std::string name = fs::path(included).filename().string();
            /* a header beside the file first; platform.h is the backend's
             * interface wherever it is included */
            std::string beside = (fs::path(file).parent_path() / name).generic_string();
            std::string target;
            if (name == "platform.h")
                target = "platform/common/platform_api.h";
            else if (fs::exists(fs::path(root) / beside))
                target = beside;
            else if (by_name.count(name) && by_name[name].size() == 1)
                target = by_name[name][0];
            else
                continue; /* the system's, or generated */
            seen++;
            std::string to = folder_of(target);
            if (to != from && !may_use.at(from).count(to))
                wrong += "  " + file + ":" + std::to_string(number) + " (" + from + ") includes " + target +
                         " (" + to + ")\n";
        }
    }
    EXPECT_GT(seen, 100u) << "the includes were not read";
    EXPECT_EQ(wrong, "") << "includes that run back up the layers:\n" << wrong;
}

} // namespace
