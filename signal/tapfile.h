/*
 * Tape images read into signals and signals stored as images, through
 * the image module.
 */
#ifndef MAGNO_SIGNAL_TAPFILE_H
#define MAGNO_SIGNAL_TAPFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "outfile.h"
#include "tapsignal.h"
#include "x1tape.h"

/* What identifies the signal of an image: the samples its header counts
 * and the CRC-32 (the one of zip and PNG) of the payload bytes that hold
 * them as a reader takes them: bytes the payload lacks count as 0 (LOW
 * samples), bits beyond the count in the last byte as 0. The format, the
 * header's other fields and bytes beyond the counted samples do not count:
 * an image converted to the other format at its own rate keeps its
 * identity. A gap map names the image it describes by it. */
struct ImageId {
    uint64_t samples = 0;
    uint32_t crc = 0;
};

/* The identity computed as the payload streams past, in pieces of any
 * size. Never throws. */
struct ImageDigest {
    uint64_t samples = 0; /* counted by the header */
    uint64_t bytes = 0;   /* taken so far */
    uint32_t crc = 0;
};
void image_digest_begin(ImageDigest &d, uint64_t samples) noexcept;
/* The next payload bytes; those beyond the counted samples are not taken. */
void image_digest_add(ImageDigest &d, const uint8_t *p, size_t n) noexcept;
/* Bytes the payload did not hold taken as 0, the identity. */
ImageId image_digest_end(ImageDigest &d) noexcept;
/* The identity of a payload held whole. */
ImageId image_id_of(const uint8_t *payload, size_t bytes, uint64_t samples) noexcept;

/* The identity of the image at `path`, its payload read a block at a
 * time. False with the reason. */
bool tap_identity(const std::string &path, ImageId &id, std::string &err);

struct TapImage {
    bool ttune = false;
    X1TAP_HEADER hdr{};           /* as the module read it */
    uint64_t payload_samples = 0; /* 8 per payload byte */
    Signal sig;                   /* `datasize` samples; LOW beyond the payload */
    ImageId id;                   /* tap_load: the signal's identity */
};

/* Read a whole image: the samples its header counts (bytes of the
 * payload beyond them are not read). False with a message when it cannot
 * be read. */
bool tap_load(const std::string &path, TapImage &img, std::string &err);
/* Only the header and the payload's length; `sig` stays empty. */
bool tap_load_header(const std::string &path, TapImage &img, std::string &err);

/* Open an image for reading (a regular file the image module
 * recognises), or null with the reason. */
X1TAP *tap_open_image(const std::string &path, std::string &err);

/* What every reader takes from an opened image before its payload: the
 * format, the header, the payload's length `len` (x1tap_filelength) in
 * samples, and `sig` emptied at the image's rate. False with the reason
 * when the payload cannot be read or the rate is 0. */
bool tap_take_header(X1TAP *tap, long len, TapImage &img, std::string &err);

/* Outputs of x1tap (outfile.h): an existing file is replaced only with
 * --force, temporary files are named OUT.x1tap-PID. `sequential` for a
 * writer that only appends. */
OutFile tap_out(bool force, bool sequential);
/* The destination checked before the work: false with a message. */
bool out_check(const std::string &path, bool force, std::string &err);

/* The most samples an image can hold: its 32-bit count of whole bytes. */
const uint64_t tap_max_samples = 0x1fffffffull * 8;

/* The gap map written beside an image, once the image is complete: told
 * the identity of the image as every reader will find it (the finished
 * file read back), `text` gives the map's text, or false with the reason
 * in err (nothing is then put in place). The map is written under a
 * temporary name of its own at `path` and both are put in place together
 * (out_commit_with_map); map_failed is set where it was the map that could
 * not be written or named. */
struct TapBeside {
    const std::string *path;
    bool (*text)(const ImageId &id, void *arg, std::string &text, std::string &err);
    void *arg;
    bool *map_failed;
};

/* Store a signal as an image of either format. With `keep` (the header of
 * the T-TUNE image the signal came from) a T-TUNE output keeps its name,
 * reserved bytes, protect and format bytes, counts exactly the signal's
 * samples and keeps its position (scaled when the rate differs). */
bool tap_save(const std::string &path, const Signal &sig, bool ttune, bool force, std::string &err,
              const X1TAP_HEADER *keep = nullptr, const TapBeside *beside = nullptr);

/* The two ends of writing an image of `samples` samples through f: the
 * output checked and the image created (null with the reason, also for
 * more samples than an image holds), then, once the payload is written
 * (`ok` false when a write failed), the header as tap_save describes it
 * stored, the image closed, `beside` written and the output put in place. */
X1TAP *tap_start_image(OutFile &f, const std::string &path, uint64_t samples, bool ttune, std::string &err);
bool tap_finish_image(X1TAP *tap, OutFile &f, uint32_t rate, uint64_t samples, bool ttune,
                      const X1TAP_HEADER *keep, bool ok, std::string &err, const TapBeside *beside = nullptr);

#endif
