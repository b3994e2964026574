/*
 * The gap map of a capture: where the sampling loop was held up.
 *
 * A PC that is not real-time sometimes holds the capture loop up for
 * longer than a sample period. With -g the loop keeps sampling and
 * records each hold-up as a gap, in samples of the image it captured:
 *   bridged  - a hold-up of at most three quarters of a sample period:
 *              a level change across it was placed mid-gap, within
 *              three eighths of a period of where it was;
 *   lost     - anything else: from the first missed sample to the first
 *              level change after the hold-up, the image is not the tape;
 *   disputed - (merge) captures that had the stretch clean disagree, the
 *              majority's runs were taken.
 * The map is a text file beside the image, IMAGE.gaps:
 *   # rate HZ
 *   # image SAMPLES CRC
 *   START LENGTH CLASS
 *   ...
 * one line per gap, ascending START, START and LENGTH in samples. The
 * image line names the image the map describes (ImageId: its sample count
 * and the CRC-32 of its payload, eight hex digits), so that a map left
 * beside another image, or beside an image written anew over the one it
 * described, is told from its own. Maps written before the line existed
 * have none: they are read, their rows checked against the image, and
 * said to be unbound. Readers that know nothing of the line take it for a
 * comment.
 */
#ifndef MAGNO_SIGNAL_GAPMAP_H
#define MAGNO_SIGNAL_GAPMAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tapfile.h"

enum GapClass { GAP_BRIDGED, GAP_LOST, GAP_DISPUTED };

struct Gap {
    uint64_t start = 0;  /* first sample of the stretch */
    uint64_t length = 0; /* samples */
    GapClass cls = GAP_LOST;
};

struct GapMap {
    uint32_t rate = 0;
    bool bound = false; /* the image line was there (read) or is to be written */
    ImageId image;      /* what it names, when bound */
    std::vector<Gap> gaps;
};

/* The word of a class as the map writes it. */
const char *gapmap_class_name(GapClass cls);

/* The map's file name beside an image. */
std::string gapmap_name(const std::string &image);
/* The same into out[0..size): 1, or 0 when it does not fit (out is then
 * empty). Never throws. */
int gapmap_name_of(const char *image, char *out, size_t size) noexcept;

/* The map as text, its rate line first, then (bound) its image line. */
std::string gapmap_text(const GapMap &map);

/* Read a map's text: false with the reason (and its line) in err. The
 * rate line comes first and only once, the image line at most once; gaps
 * must ascend and must not overlap. */
bool gapmap_parse(const std::string &text, GapMap &map, std::string &err);

/* Read the map beside an image: 1 read, 0 there is none (nothing was
 * lost), -1 unreadable or malformed, with the reason in err. */
int gapmap_load(const std::string &image, GapMap &map, std::string &err);

/* Whether the map can describe an image of `rate` and `samples` (from
 * its header): the rates equal, every stretch inside the image, and a
 * bound map's sample count the image's. False with the reason in err. */
bool gapmap_fits(const GapMap &map, uint32_t rate, uint64_t samples, std::string &err);

/* Whether a bound map names the image of identity `id`: false with the
 * reason in err. An unbound map is not refused here (nothing to check). */
bool gapmap_matches(const GapMap &map, const ImageId &id, std::string &err);

/* Both checks at once, for a reader that has the image's identity. */
bool gapmap_check(const GapMap &map, uint32_t rate, const ImageId &id, std::string &err);

/* The warning for a map without its image line. */
extern const char gapmap_unbound_warning[];

/* The map of an image of `from_samples` samples converted to the rate
 * `to` (to_samples samples): every stretch widened outward to whole
 * samples of the new rate, its start rounded down and its end up, so that
 * it covers at least the time it covered (a change moves by less than a
 * sample when an image is converted, and never out of its stretch); one
 * that reached the image's end reaches the new image's end; stretches
 * that come to overlap are joined, the more damaged class kept (lost over
 * disputed over bridged); one that would start at or beyond the new end
 * is dropped. Unbound (the caller names the new image). */
GapMap gapmap_rescale(const GapMap &map, uint32_t to, uint64_t from_samples, uint64_t to_samples);

/* How many of gaps[0..n) are not the tape (lost, or disputed): what a
 * bridged gap holds is as right as a capture on time. */
size_t gap_damage(const Gap *gaps, size_t n) noexcept;

/* True when the map holds a stretch that is not the tape. */
bool gapmap_has_damage(const GapMap &map);

#endif
