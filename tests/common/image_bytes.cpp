/*
 * Builds tape images, packed level streams and WAV files in memory, and moves whole files to and
 * from disk. Private templates hold the logic once for both byte containers, and the exported
 * overloads choose the container or the sample type. Header words go through put_le32 and so do
 * not depend on the byte order of the host, while samples_le copies samples as they lie in memory.
 * The tape image fields are written as passed, so a header can disagree with its payload.
 */
#include "image_bytes.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace testkit
{

namespace
{

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
template <class B> void put_le32(B &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<typename B::value_type>((v >> (8 * i)) & 0xFF));
}

template <class B> B x1emu(uint32_t rate, const B &payload)
{
    B b;
    put_le32(b, rate);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

/* "TAPE", the name in 17 bytes, 5 reserved, protect, format, then the
 * rate, the count of samples and the position, each little-endian */
template <class B>
B ttune(uint32_t rate, uint32_t datasize, const B &payload, uint8_t protect, uint8_t format,
        uint32_t position, const char *name)
{
    // The bytes not listed start as zero, which pads a short name and fills the reserved bytes 21
    // to 25. A name of 17 bytes or more fills its field with no terminator.
    uint8_t h[28] = {'T', 'A', 'P', 'E'};
    std::memcpy(h + 4, name, std::min<size_t>(std::strlen(name), 17));
    h[26] = protect;
    h[27] = format;
    B b(h, h + sizeof h);
    put_le32(b, rate);
    put_le32(b, datasize);
    put_le32(b, position);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Bits fill each byte from the top, and a new zero byte is added at every eighth sample, so spare
// bits at the end stay 0. Widths 3, 2, 4 starting HIGH give 11100111 1, that is 0xE7 0x80. A run
// of width 0 adds no sample but still flips the level.
template <class B, class W> B bits(bool first_high, const std::vector<W> &widths)
{
    B b;
    uint64_t bit = 0;
    bool level = first_high;
    for (W w : widths) {
        for (W i = 0; i < w; i++, bit++) {
            if (bit % 8 == 0)
                b.push_back(0);
            if (level)
                b.back() = static_cast<typename B::value_type>(b.back() | (0x80 >> (bit % 8)));
        }
        level = !level;
    }
    return b;
}

template <class T> std::string samples_le(const std::vector<T> &samples)
{
    std::string data(samples.size() * sizeof(T), '\0');
    // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
    if (!data.empty())
        std::memcpy(&data[0], samples.data(), data.size()); /* the machine is little-endian */
    return data;
}

template <class B> void write_whole(const std::string &path, const B &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

template <class B> B read_whole(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // The stream buffer iterators take every byte, whitespace included. A file that cannot be
    // opened gives an empty container, just as an empty file does.
    return B(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

std::string x1emu_bytes(uint32_t rate, const std::string &payload)
{
    return x1emu(rate, payload);
}

Bytes x1emu_bytes(uint32_t rate, const Bytes &payload)
{
    return x1emu(rate, payload);
}

std::string ttune_bytes(uint32_t rate, uint32_t datasize, const std::string &payload, uint8_t protect,
                        uint8_t format, uint32_t position, const char *name)
{
    return ttune(rate, datasize, payload, protect, format, position, name);
}

Bytes ttune_bytes(uint32_t rate, uint32_t datasize, const Bytes &payload, uint8_t protect, uint8_t format,
                  uint32_t position, const char *name)
{
    return ttune(rate, datasize, payload, protect, format, position, name);
}

std::string bits_from_runs(const std::vector<uint32_t> &runs)
{
    return bits<std::string>(false, runs);
}

Bytes bits_of_runs(bool first_high, const std::vector<unsigned> &widths)
{
    return bits<Bytes>(first_high, widths);
}

std::string wav_bytes(uint32_t rate, unsigned channels, unsigned bits, bool is_float, const std::string &data)
{
    const unsigned frame = channels * bits / 8;
    std::string f = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 8 + 16 for the format chunk
    // and 8 for the data chunk's header make 36.
    put_le32(f, uint32_t(36 + data.size()));
    f += "WAVEfmt ";
    put_le32(f, 16);
    // Two 16-bit fields share one word, the low half coming first in the file: stereo PCM is
    // 0x00020001, written 01 00 02 00.
    put_le32(f, (is_float ? 3u : 1u) | channels << 16); /* format tag, channels */
    put_le32(f, rate);
    put_le32(f, rate * frame);
    put_le32(f, frame | bits << 16); /* block align, bits per sample */
    f += "data";
    put_le32(f, uint32_t(data.size()));
    return f + data;
}

std::string wav_bytes(uint32_t rate, const std::vector<int16_t> &samples)
{
    return wav_bytes(rate, 1, 16, false, samples_le(samples));
}

std::string wav_bytes(uint32_t rate, const std::vector<float> &samples)
{
    return wav_bytes(rate, 1, 32, true, samples_le(samples));
}

std::string wav_bytes(uint32_t rate, const std::vector<double> &samples)
{
    return wav_bytes(rate, 1, 64, true, samples_le(samples));
}

void write_file(const std::string &path, const std::string &bytes)
{
    write_whole(path, bytes);
}

void write_file(const std::string &path, const Bytes &bytes)
{
    write_whole(path, bytes);
}

std::string read_file(const std::string &path)
{
    return read_whole<std::string>(path);
}

Bytes read_bytes(const std::string &path)
{
    return read_whole<Bytes>(path);
}

} // namespace testkit
