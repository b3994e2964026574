/*
 * Carries an output from the first check to its final name: out_prepare settles in the OutFile
 * what the destination is, out_begin makes the file to write into, the caller fills it, and
 * out_commit renames it, copies it or throws it away. The calls must come in that order on one
 * OutFile, since each acts on fields the one before left: special chooses copying over renaming,
 * and an empty temp means nothing is waiting to be put in place. Temporary outputs are also listed
 * with the publish functions, through which the handler set by out_remove_on_signals removes them.
 * in_path stands apart: it turns standard input into a path that can be opened repeatedly,
 * remembered for the whole run.
 */
#include "outfile.h"

#include "publish.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

extern "C" void remove_temps_and_end(int sig)
{
    publish_temps_unlink(PUBLISH_OUTPUT);
    // The signal being handled is blocked until the handler returns, so the raised one stays
    // pending and then meets the default action: the parent sees a death by that signal, not an
    // exit code.
    signal(sig, SIG_DFL);
    raise(sig);
}

// "a/b.tap" gives "a" and "b.tap" gives "."; "/b.tap" needs its own case, because cutting at
// position 0 would leave an empty name.
std::string dir_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

/* The name with every symbolic link at its end followed: the file that
 * an output through the link replaces. The target need not exist yet. */
bool follow_links(const std::string &name, std::string &out, std::string &err)
{
    std::string p = name;
    // The bound ends a circle of links (a to b, b to a), which is then reported as ELOOP.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        // A failed lstat also ends the walk with success: a missing name is a valid target, and
        // out_prepare's own stat finds the reason for other failures.
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;
        }
        char buf[PATH_MAX];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n < 0) {
            err = std::strerror(errno);
            return false;
        }
        // readlink writes no terminating zero, so the length comes from n.
        std::string link(buf, size_t(n));
        // A relative link counts from the folder that holds it: "out/a.tap" pointing to "b.tap"
        // becomes "out/b.tap". An absolute link, or one found in the current folder, is usable as
        // it stands.
        if (link[0] == '/' || p.find('/') == std::string::npos)
            p = link;
        else
            p = dir_of(p) + "/" + link;
    }
    err = std::strerror(ELOOP);
    return false;
}

/* /dev/full fails every write, which would be found only once the work
 * is done: it is refused at the check, as a full disk would fail. */
bool takes_no_data(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 7;
}

// One write may take only part of the data, so it goes on from where the last one stopped. A write
// of 0 bytes counts as failure, as repeating it might never end.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

/* A finished file into a FIFO or device (or, for an empty `to`, into the
 * open descriptor `fd`), front to back. */
bool copy_into(const std::string &from, const std::string &to, int fd, std::string &err)
{
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0) {
        err = std::strerror(errno);
        return false;
    }
    // A descriptor passed in belongs to the caller and is left open; only one opened here is
    // closed below.
    int out = to.empty() ? fd : open(to.c_str(), O_WRONLY);
    if (out < 0) {
        err = std::strerror(errno);
        close(in);
        return false;
    }
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !write_all(out, buf, size_t(n)))) {
            err = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
    }
    // close can report a write error that came late. It stands before ok in the condition so that
    // it also runs after a failed copy, whose error text is then kept.
    if (!to.empty() && close(out) != 0 && ok) {
        err = std::strerror(errno);
        ok = false;
    }
    close(in);
    return ok;
}

std::string taken(const OutFile &f)
{
    return std::string("already exists (use ") + f.force_option + " to overwrite it)";
}

} // namespace

// Creates nothing. What an earlier use found is reset first, while the caller's settings, such as
// force and tag, are kept.
bool out_prepare(OutFile &f, const std::string &name, std::string &err)
{
    f.name = name;
    f.target.clear();
    f.temp.clear();
    f.special = f.existed = f.to_stdout = false;
    f.mode = 0;
    if (name.empty()) {
        err = std::strerror(ENOENT);
        return false;
    }
    struct stat st;
    if (f.dash_is_stdout && (name == "-" || out_is_stdout(name, false))) {
        int fl = fcntl(f.stdout_fd, F_GETFL);
        // A closed descriptor fails in fcntl with its own errno; one open only for reading does
        // not fail there, so EBADF is supplied.
        if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) {
            err = std::strerror(fl < 0 ? errno : EBADF);
            return false;
        }
        if (fstat(f.stdout_fd, &st) == 0 && takes_no_data(st)) {
            err = std::strerror(ENOSPC);
            return false;
        }
        f.target = name;
        f.special = f.to_stdout = true;
        return true;
    }
    /* a FIFO or device is opened by the name given: the links to it may
     * be the kernel's own (/dev/stdout leads to /proc/self/fd/1, which
     * names no path) */
    if (stat(name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        if (takes_no_data(st)) {
            err = std::strerror(ENOSPC);
            return false;
        }
        if (access(name.c_str(), W_OK) != 0) {
            err = std::strerror(errno);
            return false;
        }
        f.target = name;
        f.special = true;
        return true;
    }
    if (!follow_links(name, f.target, err))
        return false;
    if (stat(f.target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = "is a directory";
            return false;
        }
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            if (takes_no_data(st)) {
                err = std::strerror(ENOSPC);
                return false;
            }
            if (access(f.target.c_str(), W_OK) != 0) {
                err = std::strerror(errno);
                return false;
            }
            f.special = true;
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            err = "is not a regular file, a FIFO or a character device";
            return false;
        }
        f.existed = true;
        // Kept for out_begin, which gives the temporary file these bits before it takes the old
        // file's place.
        f.mode = unsigned(st.st_mode & 07777);
        if (!f.force) {
            err = taken(f);
            return false;
        }
    } else if (errno != ENOENT) {
        // Only a missing target may go on to the folder checks; another failure, such as a folder
        // on the way that cannot be searched, ends here.
        err = std::strerror(errno);
        return false;
    }
    /* the temporary file is made in the target's folder, so that the
     * rename stays within one file system */
    std::string dir = dir_of(f.target);
    if (stat(dir.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = std::strerror(ENOTDIR);
        return false;
    }
    // Creating and renaming need write and search permission on the folder, not on the file
    // replaced.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

// Compares device and inode, so another path or a hard link to the same file matches too; a name
// that does not exist yet does not.
bool out_is_stdout(const std::string &name, bool dash_is_stdout)
{
    if (dash_is_stdout && name == "-")
        return true;
    struct stat a, b;
    return stat(name.c_str(), &a) == 0 && fstat(1, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool out_begin(OutFile &f, std::string &err)
{
    f.temp.clear();
    // temp stays empty, so out_path yields the target itself and out_commit has nothing to move.
    // Standard output is left out because its target may be a bare "-", which is no path to open.
    if (f.special && f.sequential && !f.to_stdout)
        return true;
    int fd = -1;
    std::string temp;
    if (f.special) {
        /* a stop signal between the file's creation and its listing would
         * leave it behind: it waits until the name is listed */
        sigset_t before;
        publish_hold_stops(&before);
        const char *dir = std::getenv("TMPDIR");
        temp = std::string(dir && *dir ? dir : "/tmp") + "/" + f.tag + "-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable copy with its
        // terminating zero.
        std::vector<char> tmpl(temp.begin(), temp.end());
        tmpl.push_back('\0');
        fd = mkstemp(tmpl.data());
        // Listing the name and restoring the signal mask may change errno, which is still needed
        // for err below.
        int e = errno;
        temp = tmpl.data();
        if (fd >= 0)
            publish_temp_list(temp.c_str(), PUBLISH_OUTPUT);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = e;
    } else {
        std::string base = f.target + "." + f.tag + "-" + std::to_string(getpid());
        // For target "a.tap", tag "tmp" and process 812 the names tried are "a.tap.tmp-812",
        // "a.tap.tmp-812-1" and so on up to "-99"; an error other than EEXIST ends the search.
        for (int n = 0; n < 100; n++) {
            temp = n ? base + "-" + std::to_string(n) : base;
            fd = publish_temp_create(temp.c_str(), PUBLISH_OUTPUT);
            if (fd >= 0 || errno != EEXIST)
                break;
        }
    }
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    /* a replaced file keeps its permissions */
    if (f.existed)
        fchmod(fd, mode_t(f.mode));
    // The writer opens the file again by name, through out_path.
    close(fd);
    f.temp = temp;
    return true;
}

bool out_commit(OutFile &f, bool ok, std::string &err)
{
    if (f.temp.empty())
        return ok;
    std::string temp = f.temp;
    // Cleared before anything is done, so a second commit finds nothing to do.
    f.temp.clear();
    if (!ok) {
        publish_temp_remove(temp.c_str());
        return false;
    }
    int r = 0, e = 0;
    if (f.special) {
        r = copy_into(temp, f.to_stdout ? std::string() : f.target, f.stdout_fd, err) ? 0 : -1;
        publish_temp_remove(temp.c_str());
        return r == 0;
    }
    if (f.force) {
        if (f.existed) {
            /* the old file goes for good with the rename: the new one must
             * be on the disk first */
            int fd = open(temp.c_str(), O_RDONLY);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        }
        r = rename(temp.c_str(), f.target.c_str());
        e = errno;
    } else {
        /* a file that appeared at the name meanwhile is not replaced */
        int p = publish_new(temp.c_str(), f.target.c_str());
        // A result of 1 means the name is already taken and is turned into EEXIST, so that the
        // message below names the force option.
        e = p == 1 ? EEXIST : errno;
        r = p == 0 ? 0 : -1;
    }
    if (r != 0) {
        unlink(temp.c_str());
        err = e == EEXIST ? taken(f) : std::strerror(e);
    }
    // Unlisted only once the temporary name has been renamed or unlinked, so a stop signal before
    // that still finds it in the list.
    publish_temp_forget(temp.c_str());
    return r == 0;
}

bool out_commit_with_map(OutFile &image, OutFile &map, bool ok, std::string &err, bool &map_failed)
{
    map_failed = false;
    if (!ok) {
        // The reasons of these clean-up calls are dropped.
        std::string why;
        out_commit(map, false, why);
        out_commit(image, false, why);
        return false;
    }
    if (image.temp.empty() || map.temp.empty() || image.special || map.special) {
        /* a FIFO or device is written into, not named: one after the
         * other, the map first */
        if (!out_commit(map, true, err)) {
            map_failed = true;
            std::string why;
            out_commit(image, false, why);
            return false;
        }
        if (out_commit(image, true, err))
            return true;
        // A map already written into a FIFO or device cannot be taken back; one that took a name
        // can.
        if (!map.special)
            unlink(map.target.c_str());
        return false;
    }
    const std::string image_temp = image.temp, map_temp = map.temp;
    image.temp.clear();
    map.temp.clear();
    publish_pair r = publish_image_with_map(image_temp.c_str(), image.target.c_str(), map_temp.c_str(),
                                            map.target.c_str(), nullptr, image.force);
    // Saved at once, before the string work below can change it.
    int e = errno;
    if (r.map == 0 && r.image == 0)
        return true;
    map_failed = r.map != 0;
    const OutFile &failed = map_failed ? map : image;
    err = (map_failed ? r.map : r.image) == 1 ? taken(failed) : std::strerror(e);
    publish_temp_remove(image_temp.c_str());
    /* the map of an image that did not take its name would describe
     * whatever stands there */
    if (!map_failed)
        unlink(map.target.c_str());
    return false;
}

void out_remove_on_signals(void)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // With no new action given, this only reads the current one.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue; /* nohup: stays ignored */
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temps_and_end;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace
{

/* Standard input as a file to open: learnt once, kept open to the end. */
std::string stdin_path;

} // namespace

bool in_path(const std::string &name, std::string &path, std::string &err)
{
    if (name != "-") {
        path = name;
        return true;
    }
    if (!stdin_path.empty()) {
        path = stdin_path;
        return true;
    }
    struct stat st;
    if (fstat(0, &st) != 0) {
        err = std::string("standard input: ") + std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // On Linux, opening this path opens the file anew from its start, with a position of its
        // own.
        path = stdin_path = "/dev/fd/0";
        return true;
    }
    const char *dir = std::getenv("TMPDIR");
    std::string temp = std::string(dir && *dir ? dir : "/tmp") + "/x1tap-in-XXXXXX";
    std::vector<char> tmpl(temp.begin(), temp.end());
    tmpl.push_back('\0');
    sigset_t before;
    // This file is never listed for the signal handler, so stop signals wait until its name is
    // gone.
    publish_hold_stops(&before);
    int fd = mkstemp(tmpl.data());
    int e = errno;
    if (fd >= 0)
        unlink(tmpl.data());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        err = std::string("cannot keep standard input: ") + std::strerror(e);
        return false;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = std::string("standard input: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (!write_all(fd, buf, size_t(n))) {
            err = std::string("cannot keep standard input: ") + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    // The descriptor stays open on purpose: it alone keeps the unlinked file alive, and the path
    // works only while it is open. It is remembered only after a complete read.
    path = stdin_path = "/dev/fd/" + std::to_string(fd);
    return true;
}
