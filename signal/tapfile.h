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

struct TapImage {
    bool ttune = false;
    X1TAP_HEADER hdr{};           /* as the module read it */
    uint64_t payload_samples = 0; /* 8 per payload byte */
    Signal sig;                   /* `datasize` samples; LOW beyond the payload */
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

/* Outputs of x1tap (outfile.h): an existing file is replaced only with
 * --force, temporary files are named OUT.x1tap-PID. `sequential` for a
 * writer that only appends. */
OutFile tap_out(bool force, bool sequential);
/* The destination checked before the work: false with a message. */
bool out_check(const std::string &path, bool force, std::string &err);

/* The most samples an image can hold: its 32-bit count of whole bytes. */
const uint64_t tap_max_samples = 0x1fffffffull * 8;

/* Store a signal as an image of either format. With `keep` (the header of
 * the T-TUNE image the signal came from) a T-TUNE output keeps its name,
 * reserved bytes, protect and format bytes, counts exactly the signal's
 * samples and keeps its position (scaled when the rate differs). */
bool tap_save(const std::string &path, const Signal &sig, bool ttune, bool force, std::string &err,
              const X1TAP_HEADER *keep = nullptr);

#endif
