/*
 * Keys and the terminal (linux_keys.cpp).
 */
#ifndef MAGNO_LINUX_KEYS_H
#define MAGNO_LINUX_KEYS_H

/* One key from fd: without echo and without waiting for a line end when
 * fd is a terminal (its settings restored before returning), as it comes
 * otherwise. Returns the byte (0..255), or -1 at end of input or on a
 * read error. */
int linux_read_key(int fd);

/* Put terminal fd into single-key mode, remembering its settings; false
 * when fd is not a terminal (nothing changed). */
bool linux_term_single_key(int fd);
/* Give the remembered terminal its settings back, dropping what was
 * typed and not read yet. Async-signal-safe. */
void linux_term_restore(void);
/* For a stop of the process (Ctrl-Z): the terminal's own settings back,
 * single-key mode still remembered; false when it was not on. Then, once
 * continued, single-key mode again (not while the process is a background
 * job of the terminal, where the shell owns its settings). Both
 * async-signal-safe. */
bool linux_term_pause(void);
void linux_term_resume(void);

#endif
