/*
 * Makes a uniquely named folder under the system's temporary directory and resolves the names
 * given to put, make_dir and remove below it. Failure to create it aborts the test program, so
 * later calls can rely on the path.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testkit
{

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "magno-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        std::abort();
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::below(const std::string &name) const
{
    return !name.empty() && name[0] == '/' ? path_ + name : path_ + "/" + name;
}

bool TempDir::put(const std::string &name, const std::string &text, int mode) const
{
    const std::filesystem::path p = below(name);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        if (!(f << text) || !f.flush())
            return false;
    }
    // Set after the stream has closed, so a mode without write permission cannot hinder the
    // writing, and the umask does not alter it.
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode), ec);
    return !ec;
}

bool TempDir::make_dir(const std::string &name) const
{
    std::error_code ec;
    std::filesystem::create_directories(below(name), ec);
    return !ec;
}

void TempDir::remove(const std::string &name) const
{
    std::error_code ec;
    std::filesystem::remove_all(below(name), ec);
}

} // namespace testkit
