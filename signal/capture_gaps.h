/*
 * The gaps of the tool's own captures, held as tables of Gap (gapmap.h), and what R
 * and V do with them: the gap map written beside an image, the lost
 * stretches left out of V's comparison, and R's passes of one tape kept
 * and merged.
 *
 * These are the entries of the tool itself, which uses no exceptions:
 * each returns a status and never throws. Where memory runs out the
 * status says so and nothing is half done.
 */
#ifndef MAGNO_SIGNAL_CAPTURE_GAPS_H
#define MAGNO_SIGNAL_CAPTURE_GAPS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "compare_tape.h"
#include "gapmap.h"
#include "merge.h"

enum CaptureMapStatus {
    CAPTURE_MAP_WRITTEN = 0,
    CAPTURE_MAP_NO_MEMORY = 1,
    CAPTURE_MAP_WRITE_ERROR = 2, /* the stream refused the text */
};

/* The gap map of a capture at `rate` with the gaps gaps[0..n) as text
 * on f (the file is left open for the caller to close), bound to the
 * image written from bits[0..bytes): bytes * 8 samples, as the image
 * module counts the payload of an X1EMU image it closes. */
CaptureMapStatus capture_map_write(FILE *f, uint32_t rate, const Gap *gaps, size_t n, const uint8_t *bits,
                                   size_t bytes) noexcept;

/* V with -g: an image on disk against a capture held as a sample bit
 * stream, the capture's lost and disputed stretches gaps[0..n) (in its
 * samples at `rate`) left out; its bridged gaps compared where the change
 * put in each can be told within the tolerance (TapeCompareOptions::
 * loose_bridged). The image is taken as written
 * (TapeCompareOptions::ref_as_written). */
TapeCompareStatus compare_image_with_bits(const char *image, const uint8_t *bits, size_t bytes,
                                          uint64_t samples, uint32_t rate, const Gap *gaps, size_t n,
                                          TapeComparison &out) noexcept;

/* R with -gN: the passes of one tape, each kept as its level changes
 * with its gaps, and the result of merging them. */
struct CapturePasses;

/* An empty set of passes, or nullptr when memory runs out. */
CapturePasses *capture_passes_new(void) noexcept;
void capture_passes_free(CapturePasses *p) noexcept;

/* A pass appended: `bytes` bytes of samples at `rate` (earliest sample in
 * bit 7) and its gaps[0..n). The first pass is the result as it stands.
 * 0, or -1 when memory ran out (nothing appended, the result as it was). */
int capture_passes_add(CapturePasses *p, const uint8_t *bits, size_t bytes, uint32_t rate, const Gap *gaps,
                       size_t n) noexcept;

/* Every pass merged into the result: MERGE_CLEAN or MERGE_LEFT, the
 * result replaced; MERGE_TROUBLE, the last pass is not the tape the
 * others are: it is dropped, the result as it was; MERGE_NO_MEMORY, the
 * result as it was. A lost stretch of the result inside one of its runs
 * (no level change in it: a hold-up in a silence) that a further pass read
 * on time and saw no level change in goes from the result's gaps. */
MergeStatus capture_passes_merge(CapturePasses *p) noexcept;

/* Stretches of the result that are not the tape (lost or disputed). */
uint64_t capture_passes_left(const CapturePasses *p) noexcept;

/* The result's gaps, ascending: the table stays valid until the next
 * add, merge or free. */
const Gap *capture_passes_gaps(const CapturePasses *p, size_t *n) noexcept;

/* The result as a sample bit stream, as an image holds it: valid until
 * the next add, merge or free; nullptr when memory ran out. */
const uint8_t *capture_passes_bits(CapturePasses *p, size_t *bytes) noexcept;

#endif
