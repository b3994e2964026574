/*
 * A finished file given its name without ever replacing one: the tool's
 * capture (R) and x1tap's and the simulator's outputs written without
 * --force all end this way. Between the check before a long run and its
 * end, someone may have put a file at the name; it stays.
 */
#ifndef MAGNO_PUBLISH_H
#define MAGNO_PUBLISH_H

/* The written file `tmp` on the disk (fsync), then named `path` unless a
 * file is there: 0 done (tmp is gone), 1 the name is taken, -1 another
 * failure with errno (tmp stays in both). */
int publish_new(const char *tmp, const char *path);

#endif
