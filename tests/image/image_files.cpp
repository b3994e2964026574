/*
 * Counts the entries of /proc/self/fd; the listing's own descriptor is among them, so only
 * differences between two counts mean anything.
 */
#include "image_files.h"

#include <filesystem>

int open_descriptors()
{
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}
