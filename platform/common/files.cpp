/*
 * File questions the tool asks of the operating system.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_api.h"
#include "publish.h"

// Answers yes-or-no questions about paths through stat, lstat and access, and hands temporary
// files on to the publish layer. A writer first gets an empty file from plat_temp_beside, fills it
// by name, then publishes, replaces or removes it. The questions change nothing on disk, so an
// answer can be outdated by the time a file is made.
int plat_can_create(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        return access(path, W_OK) == 0;
    }
    // The folder is the text before the last slash: "a/b.img" gives "a", "/b.img" gives "/", and
    // "b.img" gives ".".
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    // A new entry needs both write and search permission on its folder.
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

int plat_path_exists(const char *path)
{
    /* lstat: a link counts as there even when it leads nowhere */
    struct stat st;
    return lstat(path, &st) == 0;
}

int plat_temp_beside(const char *path, char *out, size_t outsize)
{
    // Kept across calls and raised on every try, so after a taken "x.tmp77-0" the next try is
    // "x.tmp77-1".
    static unsigned serial = 0;
    for (int tries = 0; tries < 100; tries++) {
        int n = std::snprintf(out, outsize, "%s.tmp%u-%u", path, static_cast<unsigned>(getpid()), serial++);
        /* a name the list of temporary files could not hold is not made */
        if (n < 0 || static_cast<size_t>(n) >= outsize || n >= PATH_MAX)
            return 0;
        /* never a file that someone else already has */
        int fd = publish_temp_create(out, PUBLISH_TOOL);
        if (fd >= 0) {
            close(fd);
            return 1;
        }
        if (errno != EEXIST)
            return 0;
    }
    return 0;
}

void plat_ignore_file_size_limit(void)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
}

void plat_temp_remove(const char *tmp)
{
    publish_temp_remove(tmp);
}

void plat_temp_remove_on_signal(void)
{
    // The same tag plat_temp_beside passes when it creates a file.
    publish_temps_unlink(PUBLISH_TOOL);
}

int plat_temp_publish(const char *tmp, const char *path)
{
    return publish_temp_commit(tmp, path);
}

int plat_temp_replace(const char *tmp, const char *path)
{
    return publish_temp_replace(tmp, path);
}

int plat_temp_publish_with_map(const char *tmp, const char *path, const char *map_tmp, const char *map_path,
                               const char *kept_map, int *map_r)
{
    // map_r is written unconditionally, so it must not be null even without a map.
    publish_pair r = publish_image_with_map(tmp, path, map_tmp, map_path, kept_map, false);
    *map_r = r.map;
    return r.image;
}

int plat_is_regular_file(const char *path)
{
    struct stat st;
    // stat follows links, so a dangling link gives 0 here but 1 from plat_path_exists.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
