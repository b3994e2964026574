#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testkit
{

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "magno-test-XXXXXX").string();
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

} // namespace testkit
