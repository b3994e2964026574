#include "publish.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int publish_new(const char *tmp, const char *path)
{
    /* the data on the disk before the name points at it */
    int fd = open(tmp, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int synced = fsync(fd);
    int e = errno;
    close(fd);
    if (synced != 0 && e != EINVAL && e != EROFS) {
        errno = e;
        return -1;
    }
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno == EEXIST)
        return 1;
#endif
    /* a file system without that rename: a second link never replaces */
    if (link(tmp, path) == 0) {
        unlink(tmp);
        return 0;
    }
    if (errno == EEXIST)
        return 1;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS)
        return -1;
    /* nor links (FAT): the narrow window between the test and the move
     * is all that remains */
    struct stat st;
    if (lstat(path, &st) == 0)
        return 1;
    return rename(tmp, path) == 0 ? 0 : -1;
}

namespace
{

/* The temporary files under way: a name is complete before its slot is
 * marked used, and the mark goes before the name is given up, so that a
 * signal handler reading the list never sees half a name. More writes at
 * once than slots: the ones beyond are not looked after. */
struct TempSlot {
    volatile sig_atomic_t used; /* its group; 0: free */
    char name[PATH_MAX];
};
TempSlot temp_slots[8];

void slot_add(const char *name, int group)
{
    size_t n = std::strlen(name);
    if (n >= PATH_MAX)
        return;
    for (TempSlot &s : temp_slots) {
        if (!s.used) {
            std::memcpy(s.name, name, n + 1);
            s.used = group;
            return;
        }
    }
}

} // namespace

void publish_hold_stops(sigset_t *before)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, before);
}

void publish_temp_list(const char *tmp, int group)
{
    slot_add(tmp, group);
}

int publish_temp_create(const char *tmp, int group)
{
    sigset_t before;
    publish_hold_stops(&before);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int e = errno;
    if (fd >= 0)
        slot_add(tmp, group);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = e;
    return fd;
}

void publish_temp_forget(const char *tmp)
{
    for (TempSlot &s : temp_slots)
        if (s.used && std::strcmp(s.name, tmp) == 0)
            s.used = 0;
}

int publish_temp_commit(const char *tmp, const char *path)
{
    int r = publish_new(tmp, path);
    if (r == 0)
        publish_temp_forget(tmp);
    return r;
}

int publish_temp_replace(const char *tmp, const char *path)
{
    /* the old file goes for good with the rename: the new one is on the
     * disk first */
    int fd = open(tmp, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fsync(fd);
    close(fd);
    if (rename(tmp, path) != 0)
        return -1;
    publish_temp_forget(tmp);
    return 0;
}

namespace
{

int temp_name(const char *tmp, const char *path, bool replace)
{
    return replace ? publish_temp_replace(tmp, path) : publish_temp_commit(tmp, path);
}

} // namespace

publish_pair publish_image_with_map(const char *image_tmp, const char *image_path, const char *map_tmp,
                                    const char *map_path, const char *kept_map, bool replace)
{
    sigset_t before;
    publish_hold_stops(&before);
    publish_pair r = {0, 2};
    if (map_tmp) {
        r.map = temp_name(map_tmp, map_path, replace);
        if (r.map != 0) {
            int e = errno;
            if (!kept_map || publish_temp_commit(map_tmp, kept_map) != 0)
                publish_temp_remove(map_tmp);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            errno = e;
            return r;
        }
    }
    r.image = temp_name(image_tmp, image_path, replace);
    int e = errno;
    if (r.image != 0 && map_tmp && kept_map)
        publish_new(map_path, kept_map);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = e;
    return r;
}

void publish_temp_remove(const char *tmp)
{
    unlink(tmp);
    publish_temp_forget(tmp);
}

void publish_temps_unlink(int groups)
{
    for (TempSlot &s : temp_slots)
        if (s.used & groups)
            unlink(s.name);
}
