/*
 * Output files that never spoil what was there before.
 *
 * A regular output is written under a temporary name beside the file it
 * replaces and renamed onto it only once every byte is in: a full disk,
 * a failed write or a stop half-way leaves an existing file byte for byte
 * and no half-written one in its place. Symbolic links are followed, so
 * the file they point to is replaced and the link stays. A FIFO or a
 * character device (a pipe, /dev/stdout, /dev/null) is never replaced:
 * it is written into. Folders, block devices and sockets are refused.
 *
 * The destination is checked before any work (out_prepare), so that a
 * long run is not made only to find out that its result has nowhere to
 * go.
 */
#ifndef MAGNO_OUTFILE_H
#define MAGNO_OUTFILE_H

#include <string>

struct OutFile {
    /* set by the caller before out_prepare */
    bool force = false;                   /* an existing regular file may be replaced */
    const char *force_option = "--force"; /* named when an existing file is refused */
    const char *tag = "tmp";              /* temporary names are TARGET.TAG-PID-N */
    /* The writer only appends (a text stream): a FIFO or device takes it
     * as it is written. A writer that goes back to fill in a header after
     * the data gets a temporary file in the temp folder instead, copied
     * into the FIFO or device when it is complete. */
    bool sequential = false;
    /* "-" names standard output (the writer still gets a temporary file,
     * copied into standard output when it is complete) */
    bool dash_is_stdout = false;
    int stdout_fd = 1; /* where standard output is, for a program that moved its own */

    /* found by out_prepare and out_begin */
    std::string name;       /* as given */
    std::string target;     /* name with symbolic links followed */
    std::string temp;       /* where the data goes until out_commit; empty: the target itself */
    bool special = false;   /* target is a FIFO or character device */
    bool to_stdout = false; /* target is standard output, written through descriptor 1 */
    bool existed = false;   /* target was a regular file at out_prepare */
    unsigned mode = 0;      /* its permission bits */
};

/* Check the destination: false with the reason in err ("already exists
 * (use --force to overwrite it)", "is a directory", strerror text). */
bool out_prepare(OutFile &f, const std::string &name, std::string &err);

/* Make the file to write into: a fresh, empty temporary file, or the
 * FIFO or device itself for a sequential writer. False with err. */
bool out_begin(OutFile &f, std::string &err);

/* Whether an output of this name lands on standard output ("-" where the
 * writer takes it so, /dev/stdout, or any name of the file or pipe that
 * standard output is): text meant for standard output then goes
 * elsewhere, so as not to run into the file. */
bool out_is_stdout(const std::string &name, bool dash_is_stdout);

/* The name the writer opens after out_begin. */
inline const std::string &out_path(const OutFile &f)
{
    return f.temp.empty() ? f.target : f.temp;
}

/* ok: put the written file in place (without force, a file that appeared
 * at the name meanwhile is not replaced). Not ok: remove the temporary
 * file. False with err when the file could not be put in place. */
bool out_commit(OutFile &f, bool ok, std::string &err);

/* An image and its gap map, each begun (out_begin) and written, put in
 * place together by one publish: the map first, so that the image never
 * stands without it, then the image; where the image cannot take its
 * name, the map that took its own is removed again, and where the map
 * cannot, neither is put in place. Not ok: both temporary files removed.
 * False with err when they could not be put in place; map_failed says
 * whether it was the map. */
bool out_commit_with_map(OutFile &image, OutFile &map, bool ok, std::string &err, bool &map_failed);

/* Remove the temporary files of outputs under way when SIGINT, SIGTERM,
 * SIGHUP or SIGPIPE (the reader of a pipe went away) ends the program;
 * the signal then ends it as before. A signal ignored when the program
 * started stays ignored (nohup; a parent that ignores SIGPIPE gets EPIPE,
 * a failed write, which the writer reports and cleans up after). A write
 * beyond the file-size limit (ulimit -f) then fails as a write (EFBIG)
 * instead of ending the program with SIGXFSZ, which would leave the
 * temporary file behind and say nothing. */
void out_remove_on_signals(void);

/* The file to open for an input named `name`: the name itself, or for
 * "-" standard input. Standard input that is a regular file is opened
 * again through /dev/fd/0; a pipe or terminal is first read to its end
 * into a temporary file, which is unlinked at once (it lives as long as
 * the program holds it) and opened through /dev/fd/N, so that readers
 * that seek or read twice work and nothing is ever left behind. Read
 * once; a second "-" gets the same data. False with err. */
bool in_path(const std::string &name, std::string &path, std::string &err);

#endif
