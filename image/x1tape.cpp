/*
 * x1tape: tape image files of the X1 cassette signal, X1EMU and XMIL
 * T-TUNE. Plain stdio only: the simulator and x1tap use this module too,
 * so it must not lean on the platform layer.
 */
#include "x1tape.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace
{

/* The handle as allocated: the public record first, so that a pointer to
 * it and a pointer to the whole block are the same address, followed by
 * what only this module needs to know. */
struct tap_block {
    X1TAP tap;
    bool writable; /* created; an opened image is never written back */
};

static_assert(offsetof(tap_block, tap) == 0, "the public record must come first");

tap_block *block_of(X1TAP *tap)
{
    return reinterpret_cast<tap_block *>(tap);
}

const char ttune_magic[4] = {'T', 'A', 'P', 'E'};
const char ttune_name[] = "XMIL T-TUNE";
const char x1emu_name[] = "X1EMU TAPE";

/* Payloads longer than this have more samples than a 32-bit count holds. */
const long max_payload_bytes = 0x1fffffffL;

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

/* The header image in file order, numbers little-endian. */
void header_to_bytes(const X1TAP_HEADER &h, uint8_t out[X1TAP_HDRSIZE_TTUNE])
{
    std::memcpy(out, h.magic, 4);
    std::memcpy(out + 4, h.name, X1TAP_NAME_LEN);
    std::memcpy(out + 21, h.reserved, 5);
    out[26] = h.protect;
    out[27] = h.format;
    put_le32(out + 28, h.frequency);
    put_le32(out + 32, h.datasize);
    put_le32(out + 36, h.position);
}

void header_from_bytes(const uint8_t in[X1TAP_HDRSIZE_TTUNE], X1TAP_HEADER &h)
{
    std::memcpy(h.magic, in, 4);
    std::memcpy(h.name, in + 4, X1TAP_NAME_LEN);
    std::memcpy(h.reserved, in + 21, 5);
    h.protect = in[26];
    h.format = in[27];
    h.frequency = get_le32(in + 28);
    h.datasize = get_le32(in + 32);
    h.position = get_le32(in + 36);
}

void set_name(X1TAP_HEADER &h, const char *name)
{
    std::memset(h.name, 0, X1TAP_NAME_LEN);
    std::memcpy(h.name, name, std::strlen(name));
}

/* Length of the whole file, counting what is still in the stream's
 * buffer; the stream position is kept. */
long file_length(FILE *fp)
{
    long here = std::ftell(fp);
    if (here < 0)
        return -1;
    if (std::fseek(fp, 0, SEEK_END) != 0)
        return -1;
    long end = std::ftell(fp);
    if (std::fseek(fp, here, SEEK_SET) != 0)
        return -1;
    return end;
}

tap_block *new_block(FILE *fp, bool writable)
{
    tap_block *b = static_cast<tap_block *>(std::calloc(1, sizeof(tap_block)));
    if (!b)
        return nullptr;
    b->tap.fp = fp;
    b->writable = writable;
    return b;
}

/* Decide the format of a freshly opened file; false: not an image. The
 * stream is left at the first payload byte. */
bool recognise(X1TAP &t)
{
    uint8_t raw[X1TAP_HDRSIZE_TTUNE];
    if (std::fread(raw, 1, 4, t.fp) != 4)
        return false;
    if (std::memcmp(raw, ttune_magic, 4) == 0) {
        /* a short T-TUNE header is not tried as X1EMU */
        if (std::fread(raw + 4, 1, X1TAP_HDRSIZE_TTUNE - 4, t.fp) != X1TAP_HDRSIZE_TTUNE - 4)
            return false;
        header_from_bytes(raw, t.hdr);
        t.hdrsize = X1TAP_HDRSIZE_TTUNE;
        return true;
    }
    uint32_t rate = get_le32(raw);
    /* a rate word outside the range is not an X1EMU image */
    if (rate < X1TAP_RATE_MIN || rate > X1TAP_RATE_MAX)
        return false;
    long len = file_length(t.fp);
    if (len < X1TAP_HDRSIZE_X1EMU || len - X1TAP_HDRSIZE_X1EMU > max_payload_bytes)
        return false;
    std::memcpy(t.hdr.magic, raw, 4);
    set_name(t.hdr, x1emu_name);
    t.hdr.format = 1;
    t.hdr.frequency = rate;
    t.hdr.datasize = uint32_t(len - X1TAP_HDRSIZE_X1EMU) * 8u;
    t.hdrsize = X1TAP_HDRSIZE_X1EMU;
    return true;
}

} // namespace

X1TAP *x1tap_open(const char *name)
{
    if (!name)
        return nullptr;
    FILE *fp = std::fopen(name, "rb");
    if (!fp)
        return nullptr;
    tap_block *b = new_block(fp, false);
    if (!b) {
        std::fclose(fp);
        return nullptr;
    }
    if (!recognise(b->tap)) {
        std::fclose(fp);
        std::free(b);
        return nullptr;
    }
    return &b->tap;
}

X1TAP *x1tap_create(const char *name, int flag)
{
    if (!name)
        return nullptr;
    FILE *fp = std::fopen(name, "wb");
    if (!fp)
        return nullptr;
    tap_block *b = new_block(fp, true);
    if (!b) {
        std::fclose(fp);
        return nullptr;
    }
    X1TAP &t = b->tap;
    if (flag) {
        t.hdrsize = X1TAP_HDRSIZE_TTUNE;
        std::memcpy(t.hdr.magic, ttune_magic, 4);
        set_name(t.hdr, ttune_name);
    } else {
        t.hdrsize = X1TAP_HDRSIZE_X1EMU;
        put_le32(t.hdr.magic, 8000);
        set_name(t.hdr, x1emu_name);
    }
    t.hdr.format = 1;
    t.hdr.frequency = 8000;

    uint8_t raw[X1TAP_HDRSIZE_TTUNE];
    header_to_bytes(t.hdr, raw);
    /* flushed at once, so that a file that cannot take even its header is
     * refused here rather than at close */
    if (std::fwrite(raw, 1, size_t(t.hdrsize), fp) != size_t(t.hdrsize) || std::fflush(fp) != 0) {
        std::fclose(fp);
        std::free(b);
        return nullptr;
    }
    return &t;
}

long x1tap_filelength(X1TAP *tap)
{
    if (!tap || !tap->fp)
        return -1;
    long len = file_length(tap->fp);
    if (len < tap->hdrsize)
        return -1;
    return len - tap->hdrsize;
}

int x1tap_seek(X1TAP *tap, long pos)
{
    /* a payload offset is never negative: it would land in the header */
    if (!tap || !tap->fp || pos < 0 || pos > LONG_MAX - tap->hdrsize)
        return -1;
    return std::fseek(tap->fp, tap->hdrsize + pos, SEEK_SET);
}

long x1tap_tell(X1TAP *tap)
{
    if (!tap || !tap->fp)
        return -1;
    long at = std::ftell(tap->fp);
    if (at < tap->hdrsize)
        return -1;
    return at - tap->hdrsize;
}

size_t x1tap_read(X1TAP *tap, void *buf, size_t n)
{
    if (!tap || !tap->fp || !buf)
        return 0;
    return std::fread(buf, 1, n, tap->fp);
}

size_t x1tap_write(X1TAP *tap, const void *buf, size_t n)
{
    if (!tap || !tap->fp || !buf)
        return 0;
    return std::fwrite(buf, 1, n, tap->fp);
}

int x1tap_close(X1TAP *tap)
{
    if (!tap)
        return -1;
    tap_block *b = block_of(tap);
    int result = 0;
    if (b->writable) {
        /* the payload still in the stream's buffer must reach the file
         * first: once a failed flush has dropped it, every later step
         * would succeed and the loss would go unreported */
        if (std::fflush(tap->fp) != 0 || std::ferror(tap->fp))
            result = -1;
        long len = x1tap_filelength(tap);
        if (len > max_payload_bytes) {
            /* more samples than the header can count: store what it can
             * hold, and say that the image does not describe its payload */
            tap->hdr.datasize = UINT32_MAX;
            result = -1;
        } else if (len >= 0 && uint32_t(len) * 8u > tap->hdr.datasize) {
            tap->hdr.datasize = uint32_t(len) * 8u;
        }
        if (tap->hdrsize == X1TAP_HDRSIZE_X1EMU)
            put_le32(tap->hdr.magic, tap->hdr.frequency);

        uint8_t raw[X1TAP_HDRSIZE_TTUNE];
        header_to_bytes(tap->hdr, raw);
        if (std::fseek(tap->fp, 0, SEEK_SET) != 0 ||
            std::fwrite(raw, 1, size_t(tap->hdrsize), tap->fp) != size_t(tap->hdrsize))
            result = -1;
        /* the payload still in the stream's buffer is stored here */
        if (std::fclose(tap->fp) != 0)
            result = -1;
    } else {
        std::fclose(tap->fp);
    }
    std::free(b);
    return result;
}
