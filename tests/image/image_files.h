/*
 * Helpers of the image tests: the shared test kit's folders and image
 * bytes, and the files this process holds open.
 */
#ifndef MAGNO_TESTS_IMAGE_FILES_H
#define MAGNO_TESTS_IMAGE_FILES_H

#include "image_bytes.h"
#include "temp_dir.h"

using testkit::read_bytes;
using testkit::TempDir;
using testkit::ttune_bytes;
using testkit::write_file;
using testkit::x1emu_bytes;

/* Files this process holds open (Linux /proc). */
int open_descriptors();

#endif
