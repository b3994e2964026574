/*
 * A fresh folder for one test's files, and everything in it removed with
 * the object, however the test ends.
 */
#ifndef MAGNO_TESTS_TEMP_DIR_H
#define MAGNO_TESTS_TEMP_DIR_H

#include <string>

namespace testkit
{

class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace testkit

#endif
