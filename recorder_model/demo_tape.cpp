/*
 * The demo cassette imitates what an X1 writes on tape, closely enough for
 * the capture to be judged by eye and by its edge statistics:
 *
 *   - every bit is one HIGH pulse followed by a LOW of the same width:
 *     250 us for a 0, 500 us for a 1 (so the shortest level lasts two
 *     samples at 8000 Hz);
 *   - a program is a lead-in tone of 0 bits (1 s), a tape mark (40 ones,
 *     40 zeros, one 1), a 32-byte header block, a short tone (0.5 s), a
 *     second tape mark and the data block;
 *   - a byte is a 1 start bit followed by its eight bits, most significant
 *     first; each block ends in a 16-bit sum of its bytes, high byte first;
 *   - the header holds the attribute (2, a BASIC text), the name (13 bytes
 *     padded with CR), the data size and the load and start addresses,
 *     little-endian.
 *
 * The tape starts with 1 s of blank tape, then program 1, 4 s of blank tape,
 * program 2 and 1 s of blank tape; the rest of the cassette is blank.
 */
#include "demo_tape.h"

#include <cstring>
#include <string>
#include <vector>

namespace recorder_model
{

namespace
{

constexpr uint64_t us = 1000;
constexpr uint64_t sec = 1000000000;

const char prog1[] = "10 REM MAGNO DEMO 1\r"
                     "20 FOR I=1 TO 10\r"
                     "30 PRINT \"HELLO, X1 \";I\r"
                     "40 NEXT I\r"
                     "50 END\r";

const char prog2[] = "10 REM MAGNO DEMO 2\r"
                     "20 CLS\r"
                     "30 FOR Y=0 TO 24:LOCATE 0,Y:PRINT STRING$(40,\"*\");:NEXT\r"
                     "40 COLOR 6:LOCATE 14,12:PRINT \"CZ8RL1 TAPE\"\r"
                     "50 A$=INKEY$(1)\r"
                     "60 GOTO 20\r";

class Writer
{
  public:
    explicit Writer(std::vector<uint64_t> &edges, uint64_t at) : edges_(edges), at_(at) {}

    void blank(uint64_t ns) { at_ += ns; }
    void bit(bool one)
    {
        uint64_t w = one ? 500 * us : 250 * us;
        edges_.push_back(at_);     /* up */
        edges_.push_back(at_ + w); /* down */
        at_ += 2 * w;
    }
    void tone(uint64_t ns)
    {
        for (uint64_t end = at_ + ns; at_ < end;)
            bit(false);
    }
    void mark()
    {
        for (int i = 0; i < 40; i++)
            bit(true);
        for (int i = 0; i < 40; i++)
            bit(false);
        bit(true);
    }
    void byte(uint8_t b)
    {
        bit(true);
        for (int i = 7; i >= 0; i--)
            bit((b >> i) & 1);
    }
    void block(const std::vector<uint8_t> &data)
    {
        unsigned sum = 0;
        for (uint8_t b : data) {
            byte(b);
            sum += b;
        }
        byte(uint8_t(sum >> 8));
        byte(uint8_t(sum));
    }
    uint64_t at() const { return at_; }

  private:
    std::vector<uint64_t> &edges_;
    uint64_t at_;
};

void program(Writer &w, const char *name, const char *text)
{
    size_t size = std::strlen(text);
    std::vector<uint8_t> hdr(32, 0);
    hdr[0] = 0x02;
    size_t len = std::strlen(name);
    for (size_t i = 0; i < 13; i++)
        hdr[1 + i] = uint8_t(i < len ? name[i] : 0x0D);
    hdr[16] = uint8_t(size);
    hdr[17] = uint8_t(size >> 8);
    hdr[18] = 0x00; /* load at 0x8000 */
    hdr[19] = 0x80;
    hdr[20] = 0x00; /* start at 0x8000 */
    hdr[21] = 0x80;
    w.tone(1 * sec);
    w.mark();
    w.block(hdr);
    w.tone(sec / 2);
    w.mark();
    w.block(std::vector<uint8_t>(text, text + size));
}

struct Built {
    std::vector<uint64_t> edges;
    DemoLayout layout;
    uint64_t length;
};

Built build()
{
    Built b;
    Writer w(b.edges, 0);
    w.blank(1 * sec);
    b.layout.start[0] = w.at();
    program(w, "DEMO1", prog1);
    b.layout.end[0] = b.edges.back();
    w.blank(4 * sec);
    b.layout.start[1] = w.at();
    program(w, "DEMO2", prog2);
    b.layout.end[1] = b.edges.back();
    w.blank(1 * sec);
    b.length = w.at();
    return b;
}

} // namespace

uint64_t demo_recording(Cassette &c)
{
    Built b = build();
    c.first_high = false;
    c.edges = std::move(b.edges);
    return b.length;
}

DemoLayout demo_layout()
{
    return build().layout;
}

} // namespace recorder_model
