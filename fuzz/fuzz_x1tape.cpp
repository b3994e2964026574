/*
 * Fuzz target of the tape image module: arbitrary bytes are opened as an
 * image, read to the end, summarised and closed; then the same bytes are
 * stored as the payload of a new image of each format and read back,
 * which must give them unchanged.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "magno_tapinfo.h"
#include "x1tape.h"

namespace
{

/* One scratch file per process, removed when it ends. */
std::string scratch_path;

void remove_scratch()
{
    if (!scratch_path.empty())
        unlink(scratch_path.c_str());
}

const char *scratch()
{
    if (scratch_path.empty()) {
        char tmpl[] = "/tmp/fuzz_x1tape-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            abort();
        close(fd);
        scratch_path = tmpl;
        atexit(remove_scratch);
    }
    return scratch_path.c_str();
}

void must(bool ok)
{
    if (!ok)
        abort();
}

void write_all(const char *path, const uint8_t *data, size_t size)
{
    FILE *fp = fopen(path, "wb");
    must(fp != nullptr);
    must(size == 0 || fwrite(data, 1, size, fp) == size);
    must(fclose(fp) == 0);
}

void open_any(const uint8_t *data, size_t size)
{
    write_all(scratch(), data, size);
    X1TAP *tap = x1tap_open(scratch());
    if (!tap)
        return;
    must(tap->hdrsize == X1TAP_HDRSIZE_X1EMU || tap->hdrsize == X1TAP_HDRSIZE_TTUNE);
    must(size >= size_t(tap->hdrsize));
    long length = x1tap_filelength(tap);
    must(length == long(size) - tap->hdrsize);
    must(x1tap_tell(tap) == 0);
    if (tap->hdrsize == X1TAP_HDRSIZE_X1EMU)
        must(tap->hdr.datasize == uint32_t(length) * 8u);

    std::vector<uint8_t> payload;
    uint8_t chunk[997];
    size_t n;
    while ((n = x1tap_read(tap, chunk, sizeof chunk)) > 0)
        payload.insert(payload.end(), chunk, chunk + n);
    must(payload.size() == size_t(length));
    must(length == 0 || std::memcmp(payload.data(), data + tap->hdrsize, payload.size()) == 0);
    must(x1tap_seek(tap, 0) == 0 && x1tap_tell(tap) == 0);

    show_tapfile_info(tap);
    tap->hdr.frequency ^= 1;
    x1tap_close(tap);

    /* an opened image is never written back */
    FILE *fp = fopen(scratch(), "rb");
    must(fp != nullptr);
    std::vector<uint8_t> after(size + 1);
    must(fread(after.data(), 1, after.size(), fp) == size);
    fclose(fp);
    must(size == 0 || std::memcmp(after.data(), data, size) == 0);
}

void store_and_reload(const uint8_t *data, size_t size, int flag)
{
    uint32_t rate = 1000 + (size ? data[0] * 700u : 0);
    X1TAP *tap = x1tap_create(scratch(), flag);
    must(tap != nullptr);
    must(x1tap_write(tap, data, size) == size);
    tap->hdr.frequency = rate;
    must(x1tap_close(tap) == 0);

    tap = x1tap_open(scratch());
    must(tap != nullptr);
    must(tap->hdr.frequency == rate);
    must(tap->hdr.datasize == size * 8);
    must(x1tap_filelength(tap) == long(size));
    std::vector<uint8_t> back(size + 1);
    must(x1tap_read(tap, back.data(), back.size()) == size);
    must(size == 0 || std::memcmp(back.data(), data, size) == 0);
    x1tap_close(tap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    open_any(data, size);
    store_and_reload(data, size, 0);
    store_and_reload(data, size, 1);
    return 0;
}
