/*
 * Names as the terminal may be shown them. A file name comes from the
 * user or from a file (the name field of a T-TUNE header), and either may
 * hold control bytes: an ESC starts an escape sequence that moves the
 * cursor or retitles the window, a BEL rings. Every printed name goes
 * through here, with each byte below 0x20 and the DEL byte 0x7F shown as
 * '?'. Other bytes pass unchanged, so that a name in UTF-8, Shift-JIS or
 * EUC-JP still reads as it was written.
 */
#ifndef MAGNO_TEXT_PRINTABLE_H
#define MAGNO_TEXT_PRINTABLE_H

#include <cstddef>
#include <string>

std::string printable_name(const std::string &name);

/* The same into buf (cut to size - 1 bytes, always ended); returns buf. */
const char *printable_cstr(const char *name, char *buf, size_t size);

#endif
