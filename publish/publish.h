/*
 * A finished file given its name without ever replacing one: the tool's
 * capture (R) and x1tap's and the simulator's outputs written without
 * --force all end this way. Between the check before a long run and its
 * end, someone may have put a file at the name; it stays.
 *
 * The file is written first under a temporary name of its own beside
 * the name it is to take. Every temporary file under way is listed here,
 * for all the programs alike, so that a signal that ends a program
 * removes what it was still writing (publish_temps_unlink).
 *
 * The list keeps two groups apart: the tool's own images, and the
 * outputs of the programs around it. In the simulator both live in one
 * process, and a run of the tool ended by a signal the simulator sends it
 * loses its image while the simulator still saves its trace and cassette.
 */
#ifndef MAGNO_PUBLISH_H
#define MAGNO_PUBLISH_H

#include <signal.h>

/* The written file `tmp` on the disk (fsync), then named `path` unless a
 * file is there: 0 done (tmp is gone), 1 the name is taken, -1 another
 * failure with errno (tmp stays in both). */
int publish_new(const char *tmp, const char *path);

/* Hold the stop signals (INT, TERM, HUP, PIPE) until the mask left in
 * `before` is put back (sigprocmask SIG_SETMASK). */
void publish_hold_stops(sigset_t *before);

enum {
    PUBLISH_TOOL = 1,   /* the tool's images and their maps */
    PUBLISH_OUTPUT = 2, /* the outputs of x1tap and the simulator */
};

/* Create the new, empty file `tmp` (never one that exists: O_EXCL) and
 * list it among the temporary files under way; the stop signals wait
 * meanwhile, so that none comes between the file and its listing. The
 * open descriptor (write-only), or -1 with errno. */
int publish_temp_create(const char *tmp, int group);

/* List a temporary file the caller made itself (mkstemp), with the stop
 * signals held since before it was made. A name of PATH_MAX or longer is
 * not listed. */
void publish_temp_list(const char *tmp, int group);

/* publish_new for a listed temporary file: taken off the list once it
 * has its name. */
int publish_temp_commit(const char *tmp, const char *path);

/* A listed temporary file named `path` whatever is there (a --force, or
 * an image written anew over the one it was made from): on the disk
 * before the rename, which takes the old file for good, then off the
 * list. 0 done, -1 with errno (tmp stays, still listed). */
int publish_temp_replace(const char *tmp, const char *path);

/* An image and its gap map, each finished under a listed temporary name
 * (map_tmp nullptr: an image without a map), given their names: the map
 * first, since an image must never stand without the map that says what
 * of it was lost. Where the map's name is taken, neither is named, and
 * the map goes beside the image's temporary file under kept_map (the
 * matching name; nullptr: the map is removed). Where the image's name is
 * taken once the map has its own, the map moves to kept_map, never over
 * a file there. With `replace` (a --force) each takes its name whatever
 * is there, and a name is never "taken". The stop signals wait until both
 * are done: a signal comes before both names or after them, never
 * between. What became of each: 0 named, 1 the name taken, -1 another
 * failure with errno; the image 2 when it was not tried. */
struct publish_pair {
    int map;
    int image;
};
publish_pair publish_image_with_map(const char *image_tmp, const char *image_path, const char *map_tmp,
                                    const char *map_path, const char *kept_map, bool replace);

/* Off the list: it was named some other way, or is left on purpose. */
void publish_temp_forget(const char *tmp);

/* Off the list and removed. */
void publish_temp_remove(const char *tmp);

/* For the signal handlers: remove every listed temporary file of the
 * groups (PUBLISH_* bits). Async-signal-safe. */
void publish_temps_unlink(int groups);

#endif
