/*
 * A small entry of /proc or /sys read whole into the caller's buffer
 * (linux_files.cpp): no allocation, so that the progress thread and the
 * search for the parallel-port devices can both use it. Beneath the
 * ports, the devices and the progress line.
 */
#ifndef MAGNO_LINUX_FILES_H
#define MAGNO_LINUX_FILES_H

#include <cstddef>

/* Read a small text file (a /proc or /sys entry) into buf, NUL-ended;
 * false when it cannot be opened or read. */
bool linux_read_small_file(const char *path, char *buf, size_t size);

#endif
