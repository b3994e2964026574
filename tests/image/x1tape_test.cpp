/*
 * The tape image module: which files are images, the exact bytes of the
 * images it writes, and the payload offsets it hands out.
 */
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "image_files.h"
#include "x1tape.h"

namespace
{

// Bytes 3, 10, 17 and so on, modulo 256. As 7 is odd, no value comes back within 256 bytes, so
// data read from a slightly wrong offset does not compare equal.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

// The length is bounded because a name may fill the whole field and leave no room for a NUL.
std::string name_of(const X1TAP *tap)
{
    return std::string(tap->hdr.name, strnlen(tap->hdr.name, X1TAP_NAME_LEN));
}

TEST(X1tapOpen, RecognisesExactlyTheTwoFormats)
{
    struct Case {
        const char *why;
        Bytes file;
        // Doubles as the verdict: 4 for an X1EMU image, 40 for T-TUNE.
        int hdrsize; /* 0: not an image */
        uint32_t frequency, datasize;
    };
    // A full 40-byte header less its last byte.
    Bytes short_header = ttune_bytes(8000, 0, Bytes(), 0, 1, 0, "X");
    short_header.pop_back();
    // The rate range holds for X1EMU only: the T-TUNE case with rate 0 opens. 0x01001f40 has 8000
    // in its lower bytes, so it is refused only if all four bytes are looked at. The data size is
    // payload x 8 for X1EMU, but the stored field for T-TUNE, even where 3 payload bytes cannot
    // hold that many samples.
    const Case cases[] = {
        {"rate 999 is below the range", x1emu_bytes(999, Bytes(8)), 0, 0, 0},
        {"rate 1000 is the lowest", x1emu_bytes(1000, Bytes(8)), 4, 1000, 64},
        {"rate 200000 is the highest", x1emu_bytes(200000, Bytes(8)), 4, 200000, 64},
        {"rate 200001 is above the range", x1emu_bytes(200001, Bytes(8)), 0, 0, 0},
        {"rate word with its high byte set", x1emu_bytes(0x01001f40), 0, 0, 0},
        {"empty file", {}, 0, 0, 0},
        {"3 bytes cannot hold a rate word", {0x40, 0x1f, 0x00}, 0, 0, 0},
        {"4 bytes: rate and no payload", {0x40, 0x1f, 0x00, 0x00}, 4, 8000, 0},
        {"1000 payload bytes are 8000 samples", x1emu_bytes(8000, Bytes(1000)), 4, 8000, 8000},
        {"\"TAPE\" alone is a short header", {'T', 'A', 'P', 'E'}, 0, 0, 0},
        {"39 bytes of T-TUNE header", short_header, 0, 0, 0},
        {"40 bytes: header and no payload", ttune_bytes(8000, 0, Bytes(), 0, 1, 0, "X"), 40, 8000, 0},
        {"T-TUNE fields taken as stored", ttune_bytes(0, 0xffffffffu, Bytes(3), 0, 9, 5, ""), 40, 0,
         0xffffffffu},
        {"\"TAPF\" is neither", {'T', 'A', 'P', 'F', 0, 0, 0, 0}, 0, 0, 0},
        {"lower-case \"tape\" is neither", {'t', 'a', 'p', 'e', 0, 0, 0, 0}, 0, 0, 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = dir.file("in.tap");
        write_file(path, c.file);
        X1TAP *tap = x1tap_open(path.c_str());
        if (c.hdrsize == 0) {
            EXPECT_EQ(tap, nullptr);
            continue;
        }
        // ASSERT ends the test here, since the lines below use the handle.
        ASSERT_NE(tap, nullptr);
        EXPECT_EQ(tap->hdrsize, c.hdrsize);
        EXPECT_EQ(tap->hdr.frequency, c.frequency);
        EXPECT_EQ(tap->hdr.datasize, c.datasize);
        EXPECT_EQ(x1tap_tell(tap), 0);
        // The length leaves the header out: the file of 1004 bytes counts as 1000.
        EXPECT_EQ(x1tap_filelength(tap), long(c.file.size()) - c.hdrsize);
        x1tap_close(tap);
    }
}

// An X1EMU file holds nothing but a rate and the payload, so the other header fields are filled in
// on opening. Callers can then read hdr without asking for the format.
TEST(X1tapOpen, X1emuHandleLooksLikeAT_tuneHeader)
{
    TempDir dir;
    std::string path = dir.file("a.tap");
    write_file(path, x1emu_bytes(48000, Bytes(2)));
    X1TAP *tap = x1tap_open(path.c_str());
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(name_of(tap), "X1EMU TAPE");
    for (size_t i = strlen("X1EMU TAPE"); i < X1TAP_NAME_LEN; i++)
        EXPECT_EQ(tap->hdr.name[i], 0) << i;
    EXPECT_EQ(tap->hdr.format, 1);
    EXPECT_EQ(tap->hdr.protect, 0);
    EXPECT_EQ(tap->hdr.position, 0u);
    // magic keeps the first four bytes of the file, which here are the rate: 48000 is 0xbb80,
    // least significant byte first.
    const uint8_t rate_word[4] = {0x80, 0xbb, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(tap->hdr.magic, rate_word, 4), 0);
    x1tap_close(tap);
}

TEST(X1tapOpen, FailuresLeaveNoFileOpen)
{
    TempDir dir;
    // One file for each way to be refused: a rate out of range, a T-TUNE header cut short, and too
    // few bytes for a rate word.
    const Bytes rejected[] = {x1emu_bytes(999), Bytes{'T', 'A', 'P', 'E', 1}, Bytes{1, 2}};
    // Counted before the first attempt; the same number at the end shows that no refused open or
    // failed create kept its descriptor.
    int before = open_descriptors();
    for (const Bytes &b : rejected) {
        write_file(dir.file("bad.tap"), b);
        EXPECT_EQ(x1tap_open(dir.file("bad.tap").c_str()), nullptr);
    }
    EXPECT_EQ(x1tap_open(dir.file("missing.tap").c_str()), nullptr);
    EXPECT_EQ(x1tap_create(dir.file("no/such/dir.tap").c_str(), 0), nullptr);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(X1tapOpen, ReadsThePayloadAndCloseLeavesTheFileAlone)
{
    TempDir dir;
    const Bytes files[] = {x1emu_bytes(8000, counting(300)),
                           ttune_bytes(16000, 123, counting(300), 1, 1, 77, "MY TAPE")};
    for (const Bytes &file : files) {
        std::string path = dir.file("ro.tap");
        write_file(path, file);
        X1TAP *tap = x1tap_open(path.c_str());
        ASSERT_NE(tap, nullptr);
        // Room for more than the 300 bytes there are, so the read must stop at the end of the file
        // and return the short count.
        Bytes got(400);
        EXPECT_EQ(x1tap_read(tap, got.data(), got.size()), 300u);
        got.resize(300);
        EXPECT_EQ(got, counting(300));
        EXPECT_EQ(x1tap_read(tap, got.data(), 1), 0u);
        /* what a caller may change must not reach the file */
        tap->hdr.frequency = 44100;
        tap->hdr.datasize = 1;
        x1tap_close(tap);
        // Closing an image opened for reading writes no header back. The T-TUNE case matters most:
        // its stored 123 is below the payload's 2400 bits and must stay as it is.
        EXPECT_EQ(read_bytes(path), file);
    }
}

TEST(X1tapCreate, X1emuImageIsTheRateWordThenThePayload)
{
    struct Case {
        const char *why;
        uint32_t set_rate; /* 0: left at the default */
        size_t payload;
        Bytes head;
    };
    const Case cases[] = {
        {"no payload, default rate", 0, 0, {0x40, 0x1f, 0x00, 0x00}},
        {"rate set before close, least significant byte first", 48000, 0, {0x80, 0xbb, 0x00, 0x00}},
        {"a rate above 16 bits", 200000, 5, {0x40, 0x0d, 0x03, 0x00}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = dir.file("new.tap");
        // Flag 0 makes an X1EMU image, 1 a T-TUNE one. The path is the same for every case, so
        // creating must replace the image left by the case before.
        X1TAP *tap = x1tap_create(path.c_str(), 0);
        ASSERT_NE(tap, nullptr);
        EXPECT_EQ(tap->hdrsize, 4);
        EXPECT_EQ(tap->hdr.frequency, 8000u);
        EXPECT_EQ(name_of(tap), "X1EMU TAPE");
        // The file is read by its name while the handle is still open, so the header must have
        // left the stream's buffer already.
        EXPECT_EQ(read_bytes(path), x1emu_bytes(8000)) << "header stands in the file from the start";
        Bytes payload = counting(c.payload);
        EXPECT_EQ(x1tap_write(tap, payload.data(), payload.size()), payload.size());
        if (c.set_rate)
            tap->hdr.frequency = c.set_rate;
        // The rate set above reaches the file only now, when closing writes the header again:
        // 200000 is 0x030d40, stored as 40 0d 03 00. The payload behind it must stay untouched.
        EXPECT_EQ(x1tap_close(tap), 0);
        Bytes want = c.head;
        want.insert(want.end(), payload.begin(), payload.end());
        EXPECT_EQ(read_bytes(path), want);
    }
}

TEST(X1tapCreate, TtuneImageHeaderBytes)
{
    TempDir dir;
    std::string path = dir.file("new.tap");
    X1TAP *tap = x1tap_create(path.c_str(), 1);
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tap->hdrsize, 40);
    // The data size is still 0 at this point; closing fills in 1000 x 8 = 8000.
    EXPECT_EQ(read_bytes(path), ttune_bytes(8000, 0, Bytes(), 0, 1, 0, "XMIL T-TUNE"));
    Bytes payload = counting(1000);
    EXPECT_EQ(x1tap_write(tap, payload.data(), payload.size()), 1000u);
    EXPECT_EQ(x1tap_close(tap), 0);

    Bytes got = read_bytes(path);
    ASSERT_EQ(got.size(), 1040u);
    EXPECT_EQ(got, ttune_bytes(8000, 8000, payload, 0, 1, 0, "XMIL T-TUNE"));
    /* the name is NUL-padded to its full 17 bytes */
    EXPECT_EQ(Bytes(got.begin() + 15, got.begin() + 21), Bytes(6, 0));
}

TEST(X1tapCreate, TtuneRateAndFieldsSetByTheCallerAreStored)
{
    TempDir dir;
    std::string path = dir.file("new.tap");
    X1TAP *tap = x1tap_create(path.c_str(), 1);
    ASSERT_NE(tap, nullptr);
    // Four different bytes in each value, so a wrong byte order would show. This rate is far above
    // what X1EMU allows, yet a T-TUNE image stores it unchecked.
    tap->hdr.frequency = 0x12345678;
    tap->hdr.position = 0x9abcdef0;
    EXPECT_EQ(x1tap_close(tap), 0);
    EXPECT_EQ(read_bytes(path), ttune_bytes(0x12345678, 0, Bytes(), 0, 1, 0x9abcdef0, "XMIL T-TUNE"));
}

TEST(X1tapClose, DatasizeIsRaisedToThePayloadButNeverLowered)
{
    struct Case {
        const char *why;
        // The 100 payload bytes written below make 800 bits. A smaller count would hide samples
        // that are in the file, so closing raises it; a larger one is the caller's and stays.
        uint32_t set; /* datasize set by the caller before close */
        uint32_t stored;
    };
    const Case cases[] = {
        {"left at zero: the payload's 800 bits", 0, 800},
        {"below the payload: raised", 795, 800},
        {"equal: kept", 800, 800},
        {"above the payload: stored as set", 1234, 1234},
        {"largest 32-bit count: kept", 0xffffffffu, 0xffffffffu},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = dir.file("ds.tap");
        X1TAP *tap = x1tap_create(path.c_str(), 1);
        ASSERT_NE(tap, nullptr);
        Bytes payload = counting(100);
        x1tap_write(tap, payload.data(), payload.size());
        tap->hdr.datasize = c.set;
        EXPECT_EQ(x1tap_close(tap), 0);
        // Opening a T-TUNE image hands out the stored field, so this reads what closing wrote.
        X1TAP *back = x1tap_open(path.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->hdr.datasize, c.stored);
        x1tap_close(back);
    }
}

TEST(X1tapOffsets, CountFromTheEndOfTheHeader)
{
    TempDir dir;
    // The same offsets must hold behind a header of 4 bytes and one of 40.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag ? "T-TUNE" : "X1EMU");
        std::string path = dir.file("off.tap");
        X1TAP *tap = x1tap_create(path.c_str(), flag);
        ASSERT_NE(tap, nullptr);
        EXPECT_EQ(x1tap_tell(tap), 0);
        EXPECT_EQ(x1tap_filelength(tap), 0);
        Bytes payload = counting(50);
        x1tap_write(tap, payload.data(), payload.size());
        EXPECT_EQ(x1tap_tell(tap), 50);
        EXPECT_EQ(x1tap_filelength(tap), 50) << "counts what is still buffered";
        EXPECT_EQ(x1tap_tell(tap), 50) << "asking the length does not move the stream";
        EXPECT_EQ(x1tap_seek(tap, 10), 0);
        EXPECT_EQ(x1tap_tell(tap), 10);
        // Offset -1 would be the last byte of the header, where a write would damage it. The
        // refused seek also leaves the position at 10.
        EXPECT_NE(x1tap_seek(tap, -1), 0) << "the header is not part of the payload";
        EXPECT_EQ(x1tap_tell(tap), 10);
        // Closed with the position at 10 in the middle of the payload; the length of 50 after
        // reopening shows that nothing was cut off there.
        EXPECT_EQ(x1tap_close(tap), 0);

        tap = x1tap_open(path.c_str());
        ASSERT_NE(tap, nullptr);
        EXPECT_EQ(x1tap_filelength(tap), 50);
        uint8_t b[2];
        EXPECT_EQ(x1tap_seek(tap, 20), 0);
        EXPECT_EQ(x1tap_tell(tap), 20);
        ASSERT_EQ(x1tap_read(tap, b, 2), 2u);
        // The byte at offset 20 is 20 x 7 + 3 = 143. An offset counted from the start of the file
        // would give another one.
        EXPECT_EQ(b[0], payload[20]);
        EXPECT_EQ(x1tap_seek(tap, 0), 0);
        ASSERT_EQ(x1tap_read(tap, b, 1), 1u);
        EXPECT_EQ(b[0], payload[0]) << "seek to 0 is the first payload byte";
        x1tap_close(tap);
    }
}

TEST(X1tapLimits, SampleCountsBeyond32Bits)
{
    /* sparse files: the lengths cost no disk */
    TempDir dir;
    std::string path = dir.file("big.tap");
    write_file(path, x1emu_bytes(8000));
    // 0x1fffffff bytes x 8 = 0xfffffff8, which still fits in 32 bits. One byte more makes 2^32,
    // which would be stored as 0 and look like an empty tape.
    ASSERT_EQ(truncate(path.c_str(), 4 + 0x1fffffffL), 0);
    X1TAP *tap = x1tap_open(path.c_str());
    ASSERT_NE(tap, nullptr) << "the longest payload a 32-bit count covers";
    EXPECT_EQ(tap->hdr.datasize, 0xfffffff8u);
    x1tap_close(tap);
    ASSERT_EQ(truncate(path.c_str(), 4 + 0x20000000L), 0);
    EXPECT_EQ(x1tap_open(path.c_str()), nullptr) << "8 x payload would wrap to 0";

    tap = x1tap_create(path.c_str(), 1);
    ASSERT_NE(tap, nullptr);
    // Lengthens the file through the handle's own descriptor, without writing half a gigabyte, so
    // closing finds a payload that it cannot count.
    ASSERT_EQ(ftruncate(fileno(tap->fp), 40 + 0x20000000L), 0);
    EXPECT_EQ(x1tap_close(tap), -1) << "the header cannot describe such a payload";
    tap = x1tap_open(path.c_str());
    ASSERT_NE(tap, nullptr);
    // The count is held at its largest value and not wrapped, and closing still writes it although
    // it returns -1. The file opens again because a T-TUNE count is read from the header and not
    // worked out from the length.
    EXPECT_EQ(tap->hdr.datasize, 0xffffffffu);
    x1tap_close(tap);
}

TEST(X1tapOffsets, FileCutShorterThanItsHeader)
{
    TempDir dir;
    std::string path = dir.file("cut.tap");
    X1TAP *tap = x1tap_create(path.c_str(), 1);
    ASSERT_NE(tap, nullptr);
    // The file shrinks under the open handle, so its length is now less than the header's 40
    // bytes.
    ASSERT_EQ(truncate(path.c_str(), 10), 0);
    // Moves the stream directly, because x1tap_seek refuses places inside the header.
    ASSERT_EQ(std::fseek(tap->fp, 5, SEEK_SET), 0);
    // The plain differences would be 10 - 40 = -30 here and 5 - 40 = -35 for the position. Both
    // are reported as -1, so a caller has one value to check for.
    EXPECT_EQ(x1tap_filelength(tap), -1);
    EXPECT_EQ(x1tap_tell(tap), -1);
    x1tap_close(tap);
}

} // namespace
