/*
 * The header summary of a tape image, printed on the console before the
 * playback command plays it.
 */
#ifndef MAGNO_FRONTEND_MAGNO_TAPINFO_H
#define MAGNO_FRONTEND_MAGNO_TAPINFO_H

#include "x1tape.h"

/* One header field a line, in the layout of the image's own format. */
void show_tapfile_info(X1TAP *tap);

#endif
