/*
 * x1tape: tape image files of the X1 cassette signal.
 *
 * Two layouts carry the same payload, a sample bit stream (one bit per
 * sample, eight samples a byte, the earliest in bit 7, 1 = line HIGH):
 *
 *   X1EMU        4-byte little-endian sample rate, then the payload.
 *   XMIL T-TUNE  40-byte header starting with "TAPE", then the payload.
 *
 * One handle serves both. Its header image always has the T-TUNE field
 * layout; for an X1EMU file only its first four bytes (the rate word, in
 * the place of `magic`) are stored on disk. Callers read the rate from
 * `frequency` and the number of samples from `datasize` whatever the
 * format, and change the stored rate by setting `frequency` before close.
 *
 * Failures are reported by a null handle or -1; nothing here prints.
 */
#ifndef MAGNO_IMAGE_X1TAPE_H
#define MAGNO_IMAGE_X1TAPE_H

#include <cstdint>
#include <cstdio>

#define X1TAP_HDRSIZE_X1EMU 4
#define X1TAP_HDRSIZE_TTUNE 40
#define X1TAP_NAME_LEN      17

/* The 40-byte header image, in file order (all numbers little-endian on
 * disk; the access functions convert, so the host's byte order does not
 * matter). */
struct X1TAP_HEADER {
    uint8_t magic[4];          /* "TAPE", or the X1EMU rate word */
    char name[X1TAP_NAME_LEN]; /* NUL-padded, not necessarily terminated */
    uint8_t reserved[5];
    uint8_t protect;    /* 0 off, anything else on; only shown */
    uint8_t format;     /* only shown */
    uint32_t frequency; /* sample rate, Hz */
    uint32_t datasize;  /* samples (bits) in the payload */
    uint32_t position;  /* bits; carried, never used */
};

/* The sample rates an X1EMU image can carry, and so the rates every
 * program here records, converts or plays at (Hz). */
#define X1TAP_RATE_MIN 1000
#define X1TAP_RATE_MAX 200000

struct X1TAP {
    FILE *fp;        /* owned by the handle, binary mode */
    int32_t hdrsize; /* 40 T-TUNE, 4 X1EMU; never 0 once handed out */
    X1TAP_HEADER hdr;
};

/* Open an existing image read-only. Null when it cannot be opened or is
 * not recognised (X1EMU needs a rate of X1TAP_RATE_MIN..MAX Hz and a payload
 * whose sample count fits 32 bits, T-TUNE its full 40-byte header). The
 * stream stands at payload offset 0. */
X1TAP *x1tap_open(const char *name);

/* Create (or truncate) an image and write its header: flag non-zero for
 * XMIL T-TUNE, zero for X1EMU. The rate stands at 8000 until close. */
X1TAP *x1tap_create(const char *name, int flag);

/* Payload length in bytes (file length less the header), or -1. */
long x1tap_filelength(X1TAP *tap);

/* Move to payload offset pos; 0 on success, non-zero on failure (a
 * negative pos, which would land in the header, fails). */
int x1tap_seek(X1TAP *tap, long pos);

/* Current payload offset, or -1. */
long x1tap_tell(X1TAP *tap);

/* Read / write up to n bytes at the current position; the count moved. */
size_t x1tap_read(X1TAP *tap, void *buf, size_t n);
size_t x1tap_write(X1TAP *tap, const void *buf, size_t n);

/* Raise `datasize` to cover the payload, store the header (X1EMU: the
 * rate word from `frequency`), close and release. 0, or -1 when the
 * header or the buffered payload could not be stored, or the payload
 * holds more samples than a 32-bit count; the handle is gone in every
 * case. Images opened read-only are left unchanged (result 0). */
int x1tap_close(X1TAP *tap);

#endif
