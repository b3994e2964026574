/*
 * Tape images read into signals and signals stored as images, through
 * the image module.
 */
#ifndef MAGNO_SIGNAL_TAPFILE_H
#define MAGNO_SIGNAL_TAPFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tapsignal.h"
#include "x1tape.h"

struct TapImage {
    bool ttune = false;
    X1TAP_HEADER hdr{};           /* as the module read it */
    uint64_t payload_samples = 0; /* 8 per payload byte */
    Signal sig;                   /* `datasize` samples; LOW beyond the payload */
};

/* Read a whole image. False with a message when it cannot be read. */
bool tap_load(const std::string &path, TapImage &img, std::string &err);

/* An output file is first written under a temporary name beside it and
 * only then put in place, so that a failed run leaves nothing behind and
 * never spoils an existing file. */
struct OutFile {
    std::string path, temp;
};
/* False with a message when the output exists and `force` is not given. */
bool out_check(const std::string &path, bool force, std::string &err);
OutFile out_begin(const std::string &path);
/* Put the temporary file in place (or remove it when ok is false). */
bool out_commit(const OutFile &f, bool ok, bool force, std::string &err);

/* Store a signal as an image of either format. */
bool tap_save(const std::string &path, const Signal &sig, bool ttune, bool force, std::string &err);

#endif
