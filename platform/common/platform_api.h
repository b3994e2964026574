/*
 * What the tool needs from the machine under it. Each backend
 * (platform/linux, platform/sim) provides these, and its own platform.h
 * adds, as inline functions, what the timed loops call on every pass:
 * plat_rdtsc() (the time-stamp counter) and plat_inb() (one byte from an
 * I/O port); and the steps by which a virtual processor crosses quiet
 * stretches at once, which do nothing on a real one: plat_pass_deadline()
 * (the sampling loop's next deadline), plat_pass_limit() and
 * plat_pass_seen() (its rule for a pass on time, and the last pass on
 * time when passes were crossed for it), plat_quiet_periods() (sample
 * periods that would all see the same byte), plat_repeat_periods() and
 * plat_repeat_done() (playback bits that would write the same byte again).
 */
#ifndef MAGNO_PLATFORM_API_H
#define MAGNO_PLATFORM_API_H

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Gain access to the two ports of the cable, and learn the output byte
 * that leaves every line at rest (written back if the tool is stopped by
 * a signal). On a machine where the ports cannot be had, this explains
 * why and ends the program with exit status 1 before anything is
 * driven. */
void plat_io_setup(uint16_t out_port, uint16_t in_port, uint8_t idle_byte);

/* A stop asked for by the user (the first Ctrl-C, SIGTERM or SIGHUP)
 * while a capture or playback loop runs. The loop sets plat_loop_running
 * around itself; the backend's signal handling sets plat_break_request
 * instead of ending the program while it is set, and the loop tests
 * plat_break_request once per pass and ends as if the recorder had
 * stopped. Both are cleared by the loop before it starts. */
extern volatile sig_atomic_t plat_break_request;
extern volatile sig_atomic_t plat_loop_running;

/* Byte output at a 16-bit I/O port address. */
void plat_outb(uint16_t port, uint8_t value);

/* 1 when the processor reports a time-stamp counter (CPUID leaf 1, EDX
 * bit 4), else 0. */
int plat_has_tsc(void);

/* The gate around a timed stretch (plat_cli opens it, plat_sti closes it).
 * Linux: the first opening pins the process, locks its memory and sets its
 * scheduling; every opening marks the stretch, inside which Ctrl-Z is
 * refused. No interrupt is masked. Simulator: the virtual processor records the
 * stretch (trace events cli and sti) and warns of what is done inside it
 * that a masked real machine could not do. */
void plat_cli(void);
void plat_sti(void);

/* A monotonic clock of 1,193,180 counts per second (calibration only). */
int64_t plat_uclock(void);

/* The counter's rate in ticks per second, measured by the backend's own
 * means into *rate: 1, or 0 where the backend leaves it to a window of
 * plat_uclock. */
int plat_counter_rate(uint64_t *rate);

/* Once the rate in use (measured or given) is on the console: the
 * backend may add a line about it. */
void plat_rate_shown(uint64_t rate);

/* Called by busy-waits before they spin towards a counter value. Real
 * hardware ignores it; the virtual processor may use it to cross a pure
 * spin in one step. */
void plat_spin_hint(uint64_t deadline);

/* One key press, without echo. Returns the key, or -1 at end of input
 * (which counts as a key). */
int plat_getkey(void);

/* While a session of the emulation runs: a key pressed on the terminal
 * sets plat_break_request, as Ctrl-C does (nothing is watched where
 * standard input is no terminal). The loop never reads the terminal
 * itself. */
void plat_key_watch_begin(void);
void plat_key_watch_end(void);

/* Console text: UTF-8 in the source, converted where the locale asks. */
void con_vprintf(const char *fmt, va_list ap);
void con_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void con_puts(const char *text); /* plain text, no format, no line end added */
void con_flush(void);
/* The same on standard error, for what is said about the command line
 * beside the usage text. */
void con_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Backend hook run before any console output or key read (the simulator
 * notes text printed while the gate is masked). */
void plat_console_hook(const char *what);

/* 1 when a file of this name could be created or overwritten (its folder
 * is writable, or it exists and is a writable non-folder), found out
 * without creating or truncating anything; else 0. */
int plat_can_create(const char *path);

/* 1 when something of this name exists (a file, a folder, a device, a
 * link even when it leads nowhere), else 0. */
int plat_path_exists(const char *path);

/* A new, empty file beside `path` (same folder, so that it can later be
 * moved there without copying), its name put into out: 1, or 0 when none
 * could be made. Until it is published or removed, a signal that ends the
 * program removes it (plat_temp_remove_on_signal). */
int plat_temp_beside(const char *path, char *out, size_t outsize);
/* Give the finished temporary file the name `path`, never replacing a
 * file that has appeared there: 0 done, 1 the name is taken (tmp stays),
 * -1 another failure (tmp stays). */
int plat_temp_publish(const char *tmp, const char *path);
/* The same, replacing whatever is at `path` (an image written anew over
 * the one it was made from): the new file on the disk first. 0 done, -1
 * a failure (tmp stays). */
int plat_temp_replace(const char *tmp, const char *path);
/* An image and its gap map, each finished under its temporary name
 * (map_tmp nullptr: no map), given their names, the map first: where the
 * map's name is taken, neither is named and the map goes beside the
 * image's temporary file under kept_map (nullptr: it is removed); where
 * the image's name is taken, the map moves to kept_map too, never over a
 * file. *map_r and the result as plat_temp_publish's for the map and the
 * image; the image 2 when it was not tried. */
int plat_temp_publish_with_map(const char *tmp, const char *path, const char *map_tmp, const char *map_path,
                               const char *kept_map, int *map_r);
/* A write beyond the file-size limit (ulimit -f) fails as a write (EFBIG),
 * reported as any failed write is, instead of SIGXFSZ ending the program
 * with the temporary file left and nothing said. Both backends call it at
 * their start. */
void plat_ignore_file_size_limit(void);
/* Remove the temporary file. */
void plat_temp_remove(const char *tmp);
/* For the signal handlers: remove the temporary files of writes still in
 * progress (such as an image and its gap map). Async-signal-safe. */
void plat_temp_remove_on_signal(void);

/* 1 when path names a regular file (symbolic links followed), else 0: a
 * folder, a device or a FIFO is no image, and opening a FIFO would wait
 * for a writer forever. */
int plat_is_regular_file(const char *path);

/* A buffer that a timed loop is going to walk (the capture's, the
 * playback's), just allocated and not yet touched: the real machine keeps
 * it in small pages, locks it where the lock limit allows and faults it
 * in now, so that no page fault or page move lands inside the loop;
 * nothing on the virtual processor. */
void plat_buffer_ready(void *buf, size_t size);

/* Length in bytes of an open file, or -1. */
long plat_filelength(FILE *fp);

/* The status line of a long capture or playback. The frontend calls
 * plat_progress_begin just before the loop and plat_progress_end just
 * after it, never inside: the loop itself only publishes how far it is,
 * with one store per byte into *progress (bytes of samples done in the
 * low 32 bits, level changes in the high 32 bits; cz8rl1_progress). While
 * standard error is a terminal the backend shows,
 * once a second, one rewritten line with the tape time done, the whole
 * time (total_bytes of samples at rate Hz: the longest capture, or the
 * whole recording) and, for a capture, the level changes seen; end clears
 * it again. Elsewhere both do nothing. */
enum { PLAT_PROGRESS_CAPTURE = 0, PLAT_PROGRESS_PLAYBACK = 1 };
void plat_progress_begin(int kind, const volatile uint64_t *progress, uint32_t total_bytes, uint32_t rate);
void plat_progress_end(void);

/* The text of that line (no carriage return, no line end) for the loop's
 * published position; returns its length. Shared by both backends. */
int plat_progress_format(char *buf, size_t size, int kind, uint64_t progress, uint32_t total_bytes,
                         uint32_t rate);
/* Put that line on the terminal fd over the one shown before (*shown:
 * the widest so far, 0 at first), or wipe it off again. */
void plat_progress_show(int fd, const char *line, int len, int *shown);
void plat_progress_wipe(int fd, int *shown);

/* Entry of the tool: the backend's main() prepares the machine and calls
 * it with the tool's own command line (argv[0] the program name). */
int magno_main(int argc, char **argv);

#endif
