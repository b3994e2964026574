#include "tapfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

bool tap_load(const std::string &path, TapImage &img, std::string &err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        err = "is a directory";
        return false;
    }
    /* the module says only "no"; the reason a file cannot be read is
     * worth telling apart from "not an image" */
    if (FILE *probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        err = std::strerror(errno);
        return false;
    }
    X1TAP *tap = x1tap_open(path.c_str());
    if (!tap) {
        err = "not a tape image (neither X1EMU nor XMIL T-TUNE)";
        return false;
    }
    long len = x1tap_filelength(tap);
    std::vector<uint8_t> payload(len > 0 ? size_t(len) : 0);
    size_t got = payload.empty() ? 0 : x1tap_read(tap, payload.data(), payload.size());
    img.ttune = tap->hdrsize == X1TAP_HDRSIZE_TTUNE;
    img.hdr = tap->hdr;
    x1tap_close(tap);
    if (len < 0 || got != payload.size()) {
        err = "cannot read the payload";
        return false;
    }
    if (img.hdr.frequency == 0) {
        err = "the header gives a sample rate of 0";
        return false;
    }
    img.payload_samples = uint64_t(payload.size()) * 8;
    img.sig = signal_from_bits(payload.data(), payload.size(), img.hdr.datasize, img.hdr.frequency);
    return true;
}

bool out_check(const std::string &path, bool force, std::string &err)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = "is a directory";
            return false;
        }
        if (!force) {
            err = "already exists (use --force to overwrite it)";
            return false;
        }
    }
    return true;
}

OutFile out_begin(const std::string &path)
{
    return OutFile{path, path + ".x1tap-" + std::to_string(getpid())};
}

bool out_commit(const OutFile &f, bool ok, bool force, std::string &err)
{
    if (!ok) {
        unlink(f.temp.c_str());
        return false;
    }
    /* without --force, link() refuses a file that appeared meanwhile;
     * file systems without hard links (FAT on a USB stick) get the check
     * made before the run and a rename */
    int r, e = 0;
    if (force) {
        r = rename(f.temp.c_str(), f.path.c_str());
    } else {
        r = link(f.temp.c_str(), f.path.c_str());
        if (r == 0) {
            unlink(f.temp.c_str());
        } else if (errno != EEXIST) {
            struct stat st;
            if (stat(f.path.c_str(), &st) == 0) {
                errno = EEXIST;
            } else {
                r = rename(f.temp.c_str(), f.path.c_str());
            }
        }
    }
    e = errno;
    if (r != 0)
        unlink(f.temp.c_str());
    if (r != 0) {
        err = e == EEXIST ? "already exists (use --force to overwrite it)" : std::strerror(e);
        return false;
    }
    return true;
}

bool tap_save(const std::string &path, const Signal &sig, bool ttune, bool force, std::string &err)
{
    if (!out_check(path, force, err))
        return false;
    OutFile f = out_begin(path);
    std::vector<uint8_t> bits = signal_to_bits(sig);
    if (bits.size() > 0x1fffffffu) {
        err = "too long for a tape image (more than 2^32 samples)";
        return false;
    }
    X1TAP *tap = x1tap_create(f.temp.c_str(), ttune ? 1 : 0);
    if (!tap) {
        err = std::string("cannot create: ") + std::strerror(errno);
        unlink(f.temp.c_str());
        return false;
    }
    bool ok = bits.empty() || x1tap_write(tap, bits.data(), bits.size()) == bits.size();
    tap->hdr.frequency = sig.rate;
    tap->hdr.datasize = uint32_t(bits.size() * 8);
    ok = x1tap_close(tap) == 0 && ok;
    if (!ok)
        err = "cannot write (disk full?)";
    return out_commit(f, ok, force, err) && ok;
}
