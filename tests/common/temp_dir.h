/*
 * A fresh folder for one test's files, and everything in it removed with
 * the object, however the test ends. Names below it may hold folders
 * (a made-up /proc or /sys tree); a leading '/' is of the folder, not of
 * the machine.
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
    /* A file of this text and these permissions, its folders made as
     * needed; false when it cannot be written. */
    bool put(const std::string &name, const std::string &text, int mode = 0644) const;
    /* A folder and those above it. */
    bool make_dir(const std::string &name) const;
    /* A file, or a folder with everything below it, gone. */
    void remove(const std::string &name) const;

  private:
    std::string below(const std::string &name) const;
    std::string path_;
};

} // namespace testkit

#endif
