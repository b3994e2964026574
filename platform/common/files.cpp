/*
 * File questions the tool asks of the operating system.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform_api.h"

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
