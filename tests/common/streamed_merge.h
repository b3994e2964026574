/*
 * The merge of captures held whole, run as x1tap runs it: each written as
 * an image and read back through its time line a window at a time, the
 * result's changes handed out as they are made. With blocks and a window
 * far smaller than the captures, every change is read again several
 * times, so that a result that depends on where a window ends shows; and
 * the fills but the first few are made again as the result is written.
 */
#ifndef MAGNO_TESTS_STREAMED_MERGE_H
#define MAGNO_TESTS_STREAMED_MERGE_H

#include <string>
#include <vector>

#include "merge.h"

struct StreamedMerge {
    bool ran = false; /* false: the images could not be written or read (why) */
    std::string why;
    MergeStatus status = MERGE_TROUBLE;
    MergeResult result; /* its changes in result.signal */
};

/* The merge of `in` through images in `dir` (a folder that exists), read
 * `block_bytes` at a time into windows of `window` changes. */
StreamedMerge merge_streamed(const std::vector<MergeInput> &in, const std::string &dir, size_t block_bytes,
                             size_t window);

/* Where the streamed merge differs from the one of the signals held whole
 * (status, report, map, result), or "" where it does not. */
std::string streamed_difference(const StreamedMerge &s, MergeStatus st, const MergeResult &r);

#endif
