/*
 * Converts between a packed sample bit stream and a list of level-change indices, and tidies such
 * lists. Reading goes through one shared word scan, which either lists the changes or only counts
 * them; the level of the last sample is carried on by reference, so that a stream can be scanned
 * in consecutive pieces. Writing goes the other way, filling the HIGH runs between changes.
 * Indices and times are converted in rounded integer arithmetic.
 */
#include "tapsignal.h"

#include <algorithm>
#include <cstring>

namespace
{

// The product is formed in 128 bits because n * 1000000000 soon outgrows 64; adding c / 2 rounds
// to nearest. 187500 ns at 8000 Hz is 1.5 samples and gives index 2. c must not be 0.
uint64_t mul_div_round(uint64_t a, uint64_t b, uint64_t c)
{
    unsigned __int128 x = (unsigned __int128)a * b + c / 2;
    return uint64_t(x / c);
}

} // namespace

uint64_t signal_index_ns(uint64_t n, uint32_t rate)
{
    return mul_div_round(n, 1000000000u, rate);
}

uint64_t signal_ns_index(uint64_t ns, uint32_t rate)
{
    return mul_div_round(ns, rate, 1000000000u);
}

Signal signal_from_bits(const uint8_t *bits, size_t bytes, uint64_t samples, uint32_t rate)
{
    Signal sig;
    sig.rate = rate;
    sig.samples = samples;
    if (samples == 0)
        return sig;
    uint64_t have = std::min<uint64_t>(samples, uint64_t(bytes) * 8);
    sig.first_high = have > 0 && (bits[0] & 0x80);
    // Seeded with sample 0's own level, so that the scan cannot report a change at index 0.
    uint64_t prev_last = sig.first_high ? 1 : 0;
    sig.edges.reserve(size_t(std::min<uint64_t>(have / 4, 1u << 20)));
    signal_scan_changes(bits, bytes, have, 0, prev_last, sig.edges);
    /* samples the payload does not hold are LOW */
    if (have < samples && prev_last)
        sig.edges.push_back(have);
    return sig;
}

namespace
{

/* Each 64 samples of a sample bit stream as the changes among them: a
 * change at index k shows as bit k-1 differing from bit k; the word's top
 * bit is compared with the last bit of the word before. `found` is told
 * the index of a word's first sample and its mask of changes (bit 63 the
 * first sample), where it has any. */
template <class Found>
void scan_words(const uint8_t *bits, size_t bytes, uint64_t n, uint64_t base, uint64_t &prev, Found found)
{
    for (uint64_t w = 0; w * 64 < n; w++) {
        const unsigned valid = unsigned(std::min<uint64_t>(64, n - w * 64));
        uint64_t x;
        if (w * 8 + 8 <= bytes) {
            x = signal_load_word(bits + w * 8);
        } else {
            // With n within bytes * 8 at least one byte is left to copy; the zeros only pad the
            // word.
            uint8_t word[8] = {};
            std::memcpy(word, bits + w * 8, size_t(bytes - w * 8));
            x = signal_load_word(word);
        }
        // Leading samples 0110 after a LOW one: 0110 ^ 0011 = 0101, changes at 1 and 3.
        uint64_t diff = x ^ (x >> 1 | prev << 63);
        if (valid < 64)
            diff &= ~(~uint64_t(0) >> valid);
        if (diff)
            found(base + w * 64, diff);
        // The last valid sample, which in a short word is not bit 0.
        prev = (x >> (64 - valid)) & 1;
    }
}

} // namespace

void signal_scan_changes(const uint8_t *bits, size_t bytes, uint64_t n, uint64_t base, uint64_t &prev,
                         std::vector<uint64_t> &out)
{
    scan_words(bits, bytes, n, base, prev, [&](uint64_t at, uint64_t diff) {
        while (diff) {
            const unsigned lead = unsigned(__builtin_clzll(diff));
            out.push_back(at + lead);
            diff &= ~(uint64_t(1) << (63 - lead));
        }
    });
}

uint64_t signal_count_changes(const uint8_t *bits, size_t bytes, uint64_t n, uint64_t base, uint64_t &prev,
                              uint64_t &first, uint64_t &last)
{
    uint64_t count = 0;
    scan_words(bits, bytes, n, base, prev, [&](uint64_t at, uint64_t diff) {
        if (count == 0)
            first = at + unsigned(__builtin_clzll(diff));
        // Bit 0 is the word's sample 63, so the lowest set bit is the latest change.
        last = at + 63 - unsigned(__builtin_ctzll(diff));
        count += uint64_t(__builtin_popcountll(diff));
    });
    return count;
}

void signal_fill_high(uint8_t *bits, uint64_t a, uint64_t b)
{
    if (a >= b)
        return;
    uint64_t first_byte = a / 8, last_byte = (b - 1) / 8;
    uint8_t head = uint8_t(0xff >> (a % 8));
    uint8_t tail = uint8_t(0xff << (7 - (b - 1) % 8));
    // Within one byte both masks apply: samples 3 to 5 give 0x1f & 0xfc = 0x1c.
    if (first_byte == last_byte) {
        bits[first_byte] |= head & tail;
        return;
    }
    bits[first_byte] |= head;
    std::memset(bits + first_byte + 1, 0xff, last_byte - first_byte - 1);
    bits[last_byte] |= tail;
}

std::vector<uint8_t> signal_to_bits(const Signal &sig)
{
    uint64_t bytes = (sig.samples + 7) / 8;
    std::vector<uint8_t> bits(size_t(bytes), 0);
    bool level = sig.first_high;
    uint64_t start = 0;
    for (uint64_t e : sig.edges) {
        // Edges must ascend and stay within the sample count, as the fill checks no bounds.
        if (level)
            signal_fill_high(bits.data(), start, e);
        level = !level;
        start = e;
    }
    if (level)
        signal_fill_high(bits.data(), start, bytes * 8);
    return bits;
}

uint64_t signal_settle(Signal &sig, std::vector<uint64_t> &&positions)
{
    uint64_t lost = 0;
    std::vector<uint64_t> out;
    out.reserve(positions.size());
    for (uint64_t m : positions) {
        if (m >= sig.samples) {
            lost++;
            continue;
        }
        if (m == 0) {
            /* the run before it had no sample at all */
            sig.first_high = !sig.first_high;
            lost++;
            continue;
        }
        // Ascending input lets a comparison with the last kept position suffice: 5, 5, 5 keeps one
        // 5 and counts one lost run.
        if (!out.empty() && out.back() == m) {
            out.pop_back();
            lost++;
            continue;
        }
        out.push_back(m);
    }
    sig.edges.swap(out);
    return lost;
}
