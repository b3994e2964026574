#include "tapfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* Why a file is no image. An X1EMU header is nothing but the sample
 * rate: where the first four bytes read as a rate a writer could have
 * meant (under 1 MHz: no text does, few other formats do) but outside
 * what an image holds, that is the thing to say, not "not an image". */
std::string not_an_image(const std::string &path)
{
    const std::string plain = "not a tape image (neither X1EMU nor XMIL T-TUNE)";
    unsigned char h[4];
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return plain;
    bool got = std::fread(h, 1, 4, fp) == 4;
    std::fclose(fp);
    if (!got || std::memcmp(h, "TAPE", 4) == 0)
        return plain;
    uint32_t rate = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    if (rate == 0 || rate > 1000000 || (rate >= X1TAP_RATE_MIN && rate <= X1TAP_RATE_MAX))
        return plain;
    return "sample rate " + std::to_string(rate) + " Hz out of range (1000\u2013200000)";
}

/* Open an image for reading: a regular file (a FIFO would block the open
 * until something writes into it, a device never ends) that the image
 * module recognises. */
X1TAP *open_image(const std::string &name, std::string &err)
{
    std::string path;
    if (!in_path(name, path, err))
        return nullptr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        err = "is a directory";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        err = "not a regular file";
        return nullptr;
    }
    /* the module says only "no"; the reason a file cannot be read is
     * worth telling apart from "not an image" */
    if (FILE *probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        err = std::strerror(errno);
        return nullptr;
    }
    X1TAP *tap = x1tap_open(path.c_str());
    if (!tap)
        err = not_an_image(path);
    return tap;
}

uint32_t scaled(uint32_t n, uint32_t from_rate, uint32_t to_rate)
{
    uint64_t v = uint64_t(((unsigned __int128)n * to_rate + from_rate / 2) / from_rate);
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

/* CRC-32 of zip and PNG (reflected, polynomial 0xEDB88320), eight bytes
 * a step: an image of hundreds of megabytes takes a fraction of a second
 * on top of reading it. */
struct CrcTables {
    uint32_t t[8][256];
};

CrcTables make_crc_tables()
{
    CrcTables c{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v >> 1) ^ (0xEDB88320u & (0u - (v & 1u)));
        c.t[0][i] = v;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 8; k++)
            c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xff];
    return c;
}

const CrcTables &crc_tables() noexcept
{
    static const CrcTables tables = make_crc_tables();
    return tables;
}

uint32_t crc_update(uint32_t crc, const uint8_t *p, size_t n) noexcept
{
    const CrcTables &c = crc_tables();
    while (n >= 8) {
        uint32_t lo =
            crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        crc = c.t[7][lo & 0xff] ^ c.t[6][(lo >> 8) & 0xff] ^ c.t[5][(lo >> 16) & 0xff] ^ c.t[4][lo >> 24] ^
              c.t[3][hi & 0xff] ^ c.t[2][(hi >> 8) & 0xff] ^ c.t[1][(hi >> 16) & 0xff] ^ c.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = (crc >> 8) ^ c.t[0][(crc ^ *p++) & 0xff];
    return crc;
}

} // namespace

void image_digest_begin(ImageDigest &d, uint64_t samples) noexcept
{
    d.samples = samples;
    d.bytes = 0;
    d.crc = 0xffffffffu;
}

void image_digest_add(ImageDigest &d, const uint8_t *p, size_t n) noexcept
{
    const uint64_t wanted = (d.samples + 7) / 8;
    if (d.bytes >= wanted)
        return;
    size_t take = size_t(std::min<uint64_t>(n, wanted - d.bytes));
    const unsigned used = unsigned(d.samples % 8);
    if (d.bytes + take == wanted && used != 0 && take > 0) {
        /* the byte of the last sample: the bits behind it are no samples */
        d.crc = crc_update(d.crc, p, take - 1);
        const uint8_t last = uint8_t(p[take - 1] & uint8_t(0xff << (8 - used)));
        d.crc = crc_update(d.crc, &last, 1);
    } else {
        d.crc = crc_update(d.crc, p, take);
    }
    d.bytes += take;
}

ImageId image_digest_end(ImageDigest &d) noexcept
{
    static const uint8_t zeros[4096] = {};
    const uint64_t wanted = (d.samples + 7) / 8;
    while (d.bytes < wanted) {
        size_t n = size_t(std::min<uint64_t>(sizeof zeros, wanted - d.bytes));
        d.crc = crc_update(d.crc, zeros, n);
        d.bytes += n;
    }
    ImageId id;
    id.samples = d.samples;
    id.crc = d.crc ^ 0xffffffffu;
    return id;
}

ImageId image_id_of(const uint8_t *payload, size_t bytes, uint64_t samples) noexcept
{
    ImageDigest d;
    image_digest_begin(d, samples);
    image_digest_add(d, payload, bytes);
    return image_digest_end(d);
}

X1TAP *tap_open_image(const std::string &path, std::string &err)
{
    return open_image(path, err);
}

bool tap_take_header(X1TAP *tap, long len, TapImage &img, std::string &err)
{
    img.ttune = tap->hdrsize == X1TAP_HDRSIZE_TTUNE;
    img.hdr = tap->hdr;
    if (len < 0) {
        err = "cannot read the payload";
        return false;
    }
    if (img.hdr.frequency == 0) {
        err = "the header gives a sample rate of 0";
        return false;
    }
    img.payload_samples = uint64_t(len) * 8;
    img.sig = Signal();
    img.sig.rate = img.hdr.frequency;
    return true;
}

bool tap_load_header(const std::string &path, TapImage &img, std::string &err)
{
    X1TAP *tap = open_image(path, err);
    if (!tap)
        return false;
    bool ok = tap_take_header(tap, x1tap_filelength(tap), img, err);
    x1tap_close(tap);
    return ok;
}

bool tap_load(const std::string &path, TapImage &img, std::string &err)
{
    X1TAP *tap = open_image(path, err);
    if (!tap)
        return false;
    long len = x1tap_filelength(tap);
    /* only the bytes that hold the counted samples are read: a payload
     * far longer than its header says takes no memory */
    uint64_t wanted = (uint64_t(tap->hdr.datasize) + 7) / 8;
    size_t n = len > 0 ? size_t(std::min<uint64_t>(uint64_t(len), wanted)) : 0;
    std::vector<uint8_t> payload(n);
    size_t got = payload.empty() ? 0 : x1tap_read(tap, payload.data(), payload.size());
    bool ok = tap_take_header(tap, got == payload.size() ? len : -1, img, err);
    x1tap_close(tap);
    if (!ok)
        return false;
    img.sig = signal_from_bits(payload.data(), payload.size(), img.hdr.datasize, img.hdr.frequency);
    img.id = image_id_of(payload.data(), payload.size(), img.hdr.datasize);
    return true;
}

bool tap_identity(const std::string &path, ImageId &id, std::string &err)
{
    X1TAP *tap = open_image(path, err);
    if (!tap)
        return false;
    TapImage img;
    long len = x1tap_filelength(tap);
    if (!tap_take_header(tap, len, img, err)) {
        x1tap_close(tap);
        return false;
    }
    ImageDigest d;
    image_digest_begin(d, img.hdr.datasize);
    uint64_t left = std::min<uint64_t>(uint64_t(len), (uint64_t(img.hdr.datasize) + 7) / 8);
    std::vector<uint8_t> buf(size_t(1) << 16);
    while (left > 0) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), left));
        if (x1tap_read(tap, buf.data(), want) != want) {
            x1tap_close(tap);
            err = "cannot read the payload";
            return false;
        }
        image_digest_add(d, buf.data(), want);
        left -= want;
    }
    x1tap_close(tap);
    id = image_digest_end(d);
    return true;
}

namespace
{

/* A map's text under its temporary name, not yet put in place. */
bool write_map_temp(OutFile &f, const std::string &path, const std::string &text, std::string &err)
{
    if (!out_prepare(f, path, err) || !out_begin(f, err))
        return false;
    FILE *o = std::fopen(out_path(f).c_str(), "wb");
    if (!o) {
        err = std::string("cannot create: ") + std::strerror(errno);
        out_commit(f, false, err);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), o) == text.size();
    ok = std::fclose(o) == 0 && ok;
    if (!ok) {
        err = "cannot write";
        std::string why;
        out_commit(f, false, why);
    }
    return ok;
}

} // namespace

OutFile tap_out(bool force, bool sequential)
{
    OutFile f;
    f.force = force;
    f.force_option = "--force";
    f.tag = "x1tap";
    f.sequential = sequential;
    f.dash_is_stdout = true;
    return f;
}

bool out_check(const std::string &path, bool force, std::string &err)
{
    OutFile f = tap_out(force, false);
    return out_prepare(f, path, err);
}

bool tap_save(const std::string &path, const Signal &sig, bool ttune, bool force, std::string &err,
              const X1TAP_HEADER *keep, const TapBeside *beside)
{
    OutFile f = tap_out(force, false);
    /* refused before the bit stream is made, which would take an eighth
     * of a byte per sample */
    X1TAP *tap = tap_start_image(f, path, sig.samples, ttune, err);
    if (!tap)
        return false;
    std::vector<uint8_t> bits = signal_to_bits(sig);
    bool ok = bits.empty() || x1tap_write(tap, bits.data(), bits.size()) == bits.size();
    return tap_finish_image(tap, f, sig.rate, sig.samples, ttune, keep, ok, err, beside);
}

X1TAP *tap_start_image(OutFile &f, const std::string &path, uint64_t samples, bool ttune, std::string &err)
{
    if (samples > tap_max_samples) {
        /* the header counts the payload's bytes, not its samples */
        err = "too long for a tape image (" + std::to_string(samples) + " samples; an image holds at most " +
              std::to_string(tap_max_samples) + ")";
        return nullptr;
    }
    if (!out_prepare(f, path, err) || !out_begin(f, err))
        return nullptr;
    X1TAP *tap = x1tap_create(out_path(f).c_str(), ttune ? 1 : 0);
    if (!tap) {
        err = std::string("cannot create: ") + std::strerror(errno);
        out_commit(f, false, err);
    }
    return tap;
}

bool tap_finish_image(X1TAP *tap, OutFile &f, uint32_t rate, uint64_t samples, bool ttune,
                      const X1TAP_HEADER *keep, bool ok, std::string &err, const TapBeside *beside)
{
    const uint64_t bytes = (samples + 7) / 8;
    tap->hdr.frequency = rate;
    tap->hdr.datasize = uint32_t(bytes * 8);
    if (ttune && keep) {
        /* the samples of the source image (scaled with the rate), not its
         * padding to whole bytes */
        tap->hdr.datasize = uint32_t(samples);
        std::memcpy(tap->hdr.name, keep->name, sizeof tap->hdr.name);
        std::memcpy(tap->hdr.reserved, keep->reserved, sizeof tap->hdr.reserved);
        tap->hdr.protect = keep->protect;
        tap->hdr.format = keep->format;
        tap->hdr.position =
            keep->frequency == rate ? keep->position : scaled(keep->position, keep->frequency, rate);
    }
    uint32_t datasize = tap->hdr.datasize;
    ok = x1tap_close(tap) == 0 && ok;
    /* the image module raises the count to whole payload bytes when it
     * closes; a T-TUNE header may count fewer, and says so exactly */
    if (ok && ttune && datasize < bytes * 8) {
        FILE *fp = std::fopen(out_path(f).c_str(), "r+b");
        uint8_t le[4];
        put_le32(le, datasize);
        ok = fp && std::fseek(fp, 32, SEEK_SET) == 0 && std::fwrite(le, 1, 4, fp) == 4;
        if (fp && std::fclose(fp) != 0)
            ok = false;
    }
    if (!ok)
        err = "cannot write (disk full?)";
    if (!ok || !beside)
        return out_commit(f, ok, err) && ok;
    ImageId id;
    std::string text;
    if (!tap_identity(out_path(f), id, err) || !beside->text(id, beside->arg, text, err)) {
        std::string why;
        out_commit(f, false, why);
        return false;
    }
    OutFile map = tap_out(f.force, true);
    bool map_failed = !write_map_temp(map, *beside->path, text, err);
    if (map_failed) {
        std::string why;
        out_commit(f, false, why);
    } else if (out_commit_with_map(f, map, true, err, map_failed)) {
        return true;
    }
    *beside->map_failed = map_failed;
    return false;
}
