/*
 * File questions the tool asks of the operating system.
 */
#include <cerrno>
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

int plat_can_create(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        return access(path, W_OK) == 0;
    }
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
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

int plat_path_exists(const char *path)
{
    /* lstat: a link counts as there even when it leads nowhere */
    struct stat st;
    return lstat(path, &st) == 0;
}

namespace
{
/* The temporary files of a write in progress, removed if a signal ends
 * the program before they got their names: an image and its gap map are
 * written side by side. */
const int partial_slots = 2;
char partial_path[partial_slots][4096];
volatile sig_atomic_t partial_set[partial_slots] = {0, 0};

void partial_forget(const char *tmp)
{
    for (int i = 0; i < partial_slots; i++)
        if (partial_set[i] && std::strcmp(partial_path[i], tmp) == 0)
            partial_set[i] = 0;
}
} // namespace

int plat_temp_beside(const char *path, char *out, size_t outsize)
{
    static unsigned serial = 0;
    int slot = 0;
    while (slot < partial_slots && partial_set[slot])
        slot++;
    /* more writes at once than slots: the oldest is no longer looked after */
    if (slot == partial_slots)
        slot = 0;
    for (int tries = 0; tries < 100; tries++) {
        int n = std::snprintf(out, outsize, "%s.tmp%u-%u", path, static_cast<unsigned>(getpid()), serial++);
        if (n < 0 || static_cast<size_t>(n) >= outsize || static_cast<size_t>(n) >= sizeof partial_path[0])
            return 0;
        /* O_EXCL: never a file that someone else already has */
        int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            partial_set[slot] = 0;
            std::memcpy(partial_path[slot], out, static_cast<size_t>(n) + 1);
            partial_set[slot] = 1;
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
    partial_forget(tmp);
    unlink(tmp);
}

void plat_temp_remove_on_signal(void)
{
    for (int i = 0; i < partial_slots; i++)
        if (partial_set[i])
            unlink(partial_path[i]);
}

int plat_temp_publish(const char *tmp, const char *path)
{
    int r = publish_new(tmp, path);
    if (r == 0)
        partial_forget(tmp);
    return r;
}

int plat_is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
