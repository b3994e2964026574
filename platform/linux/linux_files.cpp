/*
 * One open, one read and one close fill the caller's buffer.
 */
#include "linux_files.h"

#include <fcntl.h>
#include <unistd.h>

bool linux_read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Leaves a byte for the NUL, so size must exceed 0.
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}
