/*
 * The built-in demo cassette: two short programs with a few seconds of
 * blank tape between them.
 */
#ifndef MAGNO_RECORDER_MODEL_DEMO_TAPE_H
#define MAGNO_RECORDER_MODEL_DEMO_TAPE_H

#include <cstdint>

#include "cassette.h"

namespace recorder_model
{

/* Fills c.first_high and c.edges (c.length is left alone) and returns the
 * length of the recording. */
uint64_t demo_recording(Cassette &c);

/* Tape times at which the demo's two programs start (their first change)
 * and end (their last change), for tests that look for them. */
struct DemoLayout {
    uint64_t start[2];
    uint64_t end[2];
};
DemoLayout demo_layout();

} // namespace recorder_model

#endif
