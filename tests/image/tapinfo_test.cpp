/*
 * The header summary shown before a playback.
 */
#include <gtest/gtest.h>

#include "con_capture.h"
#include "image_files.h"
#include "magno_tapinfo.h"
#include "x1tape.h"

namespace
{

// Takes the bytes through a real file and x1tap_open, as a playback would. A refused image comes
// back as a text of its own, so the case fails on the comparison and no null handle is used.
std::string summary_of(const Bytes &file)
{
    TempDir dir;
    write_file(dir.file("s.tap"), file);
    X1TAP *tap = x1tap_open(dir.file("s.tap").c_str());
    if (!tap)
        return "(not an image)";
    // con_text only grows, so without this the summary would begin with that of the case before.
    con_text.clear();
    show_tapfile_info(tap);
    x1tap_close(tap);
    return con_text;
}

TEST(ShowTapfileInfo, PrintsEachFormatsLines)
{
    struct Case {
        const char *why;
        Bytes file;
        const char *text;
    };
    const char full_name[] = "ABCDEFGHIJKLMNOPQ"; /* 17 bytes, no NUL inside the field */
    // An X1EMU size is worked out from the payload, 1000 bytes x 8 = 8000 bits, and padded to
    // eight digits. A T-TUNE size is the header's field without padding: 123 is printed although
    // that image has no payload. The name that fills its field must end at 17 characters without a
    // NUL to stop it.
    const Case cases[] = {
        {"X1EMU: data size with leading zeros", x1emu_bytes(8000, Bytes(1000)),
         "type     :X1EMU\n"
         "frequency:8000 Hz\n"
         "data size:00008000 bits\n"},
        {"X1EMU without payload", x1emu_bytes(200000),
         "type     :X1EMU\n"
         "frequency:200000 Hz\n"
         "data size:00000000 bits\n"},
        {"T-TUNE as written by this tool", ttune_bytes(8000, 8000, Bytes(1000), 0, 1, 0, "XMIL T-TUNE"),
         "type     :XMilleniumT-tune\n"
         "name     :XMIL T-TUNE\n"
         "protect  :off\n"
         "format   :01\n"
         "frequency:8000 Hz\n"
         "data size:8000 bits\n"
         "position :0 bits\n"},
        {"T-TUNE: any protect byte is on, format in hex, full-length name",
         ttune_bytes(44100, 123, Bytes(), 0x80, 2, 45, full_name),
         "type     :XMilleniumT-tune\n"
         "name     :ABCDEFGHIJKLMNOPQ\n"
         "protect  :on\n"
         "format   :02\n"
         "frequency:44100 Hz\n"
         "data size:123 bits\n"
         "position :45 bits\n"},
        {"T-TUNE: 32-bit fields above 2^31 are unsigned",
         ttune_bytes(0xffffffffu, 0x80000000u, Bytes(), 1, 0xab, 0xfffffffeu, ""),
         "type     :XMilleniumT-tune\n"
         "name     :\n"
         "protect  :on\n"
         "format   :ab\n"
         "frequency:4294967295 Hz\n"
         "data size:2147483648 bits\n"
         "position :4294967294 bits\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(summary_of(c.file), c.text);
    }
}

} // namespace
