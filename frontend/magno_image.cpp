/*
 * The image that W plays and V compares with the tape, opened: a regular
 * file in either format, with a rate to play it at.
 */
#include "magno.h"
#include "platform.h"
#include "x1tape.h"

static void refuse_image(void)
{
    con_printf("ファイル'%s'がオープンできないか、ＴＡＰファイルではありません\n", filename_shown);
}

X1TAP *cmt_open_image(void)
{
    X1TAP *tap = plat_is_regular_file(filename) ? x1tap_open(filename) : nullptr;
    if (!tap) {
        refuse_image();
        return nullptr;
    }
    /* a rate of 0 gives no bit period to play at */
    if (tap->hdr.frequency == 0) {
        x1tap_close(tap);
        refuse_image();
        return nullptr;
    }
    return tap;
}
