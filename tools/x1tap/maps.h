/*
 * The gap maps of x1tap's inputs and outputs: a map read beside an input
 * is checked against that image (its rate, its rows inside the image, the
 * image it names), a map written beside an output names that output, and
 * no output lands on an input or an input's map.
 */
#ifndef X1TAP_MAPS_H
#define X1TAP_MAPS_H

#include <string>
#include <vector>

#include "cli.h"
#include "gapmap.h"

/* The map beside input `image` (none for standard input), checked against
 * what its header says (rate, samples): 1 read and fitting (an unbound one
 * with its warning on standard error), 0 none, -1 refused with one line
 * naming the map. */
int input_map(Io &io, const std::string &image, uint32_t rate, uint64_t samples, GapMap &map);

/* Once the input's payload was read: whether the map names it (the
 * refusal printed, naming the map, when not). */
bool input_map_matches(Io &io, const std::string &image, const GapMap &map, const ImageId &id);

/* No output is an input or the map of one, whatever --force says: false
 * with the refusal printed (naming the output) when one would be. The
 * outputs are OUT and, where it is written, OUT.gaps; "-" is no file. */
bool outputs_apart(Io &io, const std::vector<std::string> &inputs, const std::vector<std::string> &outputs);

#endif
