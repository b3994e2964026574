/*
 * The header summary of a tape image. The 32-bit fields are printed as
 * the unsigned numbers they are, through unsigned long, which holds them
 * whatever the width of long; the name is bounded by its 17 bytes, since
 * a full name carries no terminating NUL.
 */
#include "magno_tapinfo.h"

#include <cstring>

#include "platform_api.h"
#include "printable.h"

void show_tapfile_info(X1TAP *tap)
{
    const X1TAP_HEADER &h = tap->hdr;
    if (tap->hdrsize == X1TAP_HDRSIZE_TTUNE) {
        con_printf("type     :XMilleniumT-tune\n");
        /* the name comes from the file: a control byte in it would act on
         * the terminal (ESC starts an escape sequence), so it shows as '?' */
        char raw[X1TAP_NAME_LEN + 1], name[X1TAP_NAME_LEN + 1];
        std::memcpy(raw, h.name, X1TAP_NAME_LEN);
        raw[X1TAP_NAME_LEN] = '\0';
        con_printf("name     :%s\n", printable_cstr(raw, name, sizeof name));
        con_printf("protect  :%s\n", h.protect ? "on" : "off");
        con_printf("format   :%02x\n", unsigned(h.format));
        con_printf("frequency:%lu Hz\n", static_cast<unsigned long>(h.frequency));
        con_printf("data size:%lu bits\n", static_cast<unsigned long>(h.datasize));
        con_printf("position :%lu bits\n", static_cast<unsigned long>(h.position));
    } else {
        con_printf("type     :X1EMU\n");
        con_printf("frequency:%lu Hz\n", static_cast<unsigned long>(h.frequency));
        con_printf("data size:%08lu bits\n", static_cast<unsigned long>(h.datasize));
    }
}
