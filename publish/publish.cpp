#include "publish.h"

#include <cerrno>
#include <cstdio>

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
