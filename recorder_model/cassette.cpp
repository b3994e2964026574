#include "cassette.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "outfile.h"
#include "printable.h"
#include "tapsignal.h"
#include "x1tape.h"
#ifdef MAGNO_MODEL_WAV
#include "wavsig.h"
#endif

namespace recorder_model
{

bool Cassette::level_at(uint64_t p) const
{
    return first_high ^ (next_edge(p) & 1);
}

size_t Cassette::next_edge(uint64_t p) const
{
    return edges.upper_bound(p);
}

uint64_t Cassette::search_forward(uint64_t p) const
{
    /* the first change after p is quiet from p on; every later one from
     * the change before it */
    const size_t i = next_edge(p);
    if (i >= edges.size())
        return length;
    if (edges[i] - p >= search_gap_ns)
        return edges[i] - search_lead_ns;
    const size_t j = edges.next_gap(i + 1, search_gap_ns);
    return j < edges.size() ? edges[j] - search_lead_ns : length;
}

uint64_t Cassette::search_backward(uint64_t p) const
{
    /* program starts (the first change, and every change after a gap)
     * from the nearest one back, until one stops before p */
    for (size_t i = next_edge(p + search_lead_ns); i > 0;) {
        i = edges.prev_gap(i, search_gap_ns);
        uint64_t stop = edges[i] > search_lead_ns ? edges[i] - search_lead_ns : 0;
        if (stop < p)
            return stop;
    }
    return 0;
}

void Cassette::replace(uint64_t from, uint64_t to, bool level, const std::vector<uint64_t> &changes)
{
    replace(from, to, level, EdgeList(changes));
}

void Cassette::replace(uint64_t from, uint64_t to, bool level, EdgeList &&changes)
{
    if (to > length)
        to = length;
    if (from >= to)
        return;
    /* The recorded changes, with changes at the stretch's start folded into
     * its starting level and two changes at one tape time cancelled,
     * filtered where they lie: a long recording is never copied. */
    EdgeList &mid = changes;
    mid.settle(from, to, level);
    bool end_level = level ^ (mid.size() & 1);
    bool after = level_at(to);
    size_t lo = edges.lower_bound(from);
    size_t hi = next_edge(to);
    bool before = first_high ^ (lo & 1);
    bool at_from = false;
    if (from == 0)
        first_high = level;
    else if (before != level)
        at_from = true;
    bool at_to = to < length && end_level != after;

    if (lo == 0 && hi == edges.size() && !at_from) {
        /* the stretch holds every change there was: the recording becomes
         * the list */
        if (at_to)
            mid.push_back(to);
        edges.swap(mid);
        return;
    }
    EdgeList out;
    out.reserve(lo + mid.size() + 2 + (edges.size() - hi));
    for (size_t i = 0; i < lo; i++)
        out.push_back(edges[i]);
    if (at_from)
        out.push_back(from);
    for (size_t i = 0; i < mid.size(); i++)
        out.push_back(mid[i]);
    mid.release();
    if (at_to)
        out.push_back(to);
    for (size_t i = hi; i < edges.size(); i++)
        out.push_back(edges[i]);
    edges.swap(out);
}

namespace
{

bool load_image(const std::string &path, Cassette &c, uint64_t &rec_len, std::string &err)
{
    X1TAP *tap = x1tap_open(path.c_str());
    if (!tap) {
        err = "cassette '" + path + "': cannot be opened or is not a tape image";
        return false;
    }
    uint32_t rate = tap->hdr.frequency;
    uint64_t samples = tap->hdr.datasize;
    std::vector<uint8_t> payload;
    uint8_t chunk[65536];
    size_t n;
    while (payload.size() * 8 < samples && (n = x1tap_read(tap, chunk, sizeof chunk)) > 0)
        payload.insert(payload.end(), chunk, chunk + n);
    x1tap_close(tap);
    if (rate == 0) {
        err = "cassette '" + path + "': the image gives a sample rate of 0";
        return false;
    }
    c.edges.clear();
    c.first_high = samples > 0 && payload.size() > 0 && (payload[0] & 0x80);
    bool level = c.first_high;
    uint64_t have = std::min<uint64_t>(samples, uint64_t(payload.size()) * 8);
    /* sample_time_ns for every change, the division by the rate done by
     * a multiplication with its reciprocal (at most one short) */
    const uint64_t inv = UINT64_MAX / rate;
    auto time_of = [rate, inv](uint64_t k) {
        if (k >= UINT64_MAX / 1000000000ull)
            return sample_time_ns(k, rate);
        uint64_t x = k * 1000000000ull;
        uint64_t q = uint64_t((unsigned __int128)x * inv >> 64);
        if (x - q * rate >= rate)
            q++;
        return q;
    };
    /* 64 samples at a time: a change at k shows as bit k-1 differing
     * from bit k */
    uint64_t prev_last = level ? 1 : 0;
    for (uint64_t base = 0; base < have; base += 64) {
        const unsigned valid = unsigned(std::min<uint64_t>(64, have - base));
        uint64_t w = 0;
        for (unsigned i = 0; i < 8; i++) {
            uint64_t at = base / 8 + i;
            w = w << 8 | (at < payload.size() ? payload[size_t(at)] : 0);
        }
        uint64_t diff = w ^ (w >> 1 | prev_last << 63);
        if (valid < 64)
            diff &= ~(~uint64_t(0) >> valid);
        while (diff) {
            unsigned lead = unsigned(__builtin_clzll(diff));
            c.edges.push_back(time_of(base + lead));
            level = !level;
            diff &= ~(uint64_t(1) << (63 - lead));
        }
        prev_last = (w >> (64 - valid)) & 1;
    }
    /* Samples the header counts beyond the payload are blank (LOW), as
     * the tool's playback pads them, and so is the tape behind the
     * recording. */
    if (level)
        c.edges.push_back(sample_time_ns(have, rate));
    rec_len = sample_time_ns(samples, rate);
    return true;
}

/* A sound recording: the levels come from the tape signal library's WAV
 * reader, which x1tap uses too, so both see the same signal in the same
 * file. */
bool load_wav(const std::string &path, Cassette &c, uint64_t &rec_len, std::string &err)
{
#ifdef MAGNO_MODEL_WAV
    std::vector<uint64_t> edges;
    bool first_high = false;
    uint64_t len = 0;
    std::string why;
    WavReadInfo found;
    if (!wav_read_levels(path.c_str(), edges, first_high, len, why, &found)) {
        err = "cassette '" + path + "': " + why;
        return false;
    }
    const uint64_t non_finite = found.non_finite;
    if (non_finite)
        std::fprintf(stderr,
                     "magno-sim: cassette '%s': warning: %llu %s not a number (NaN or infinite) and held at "
                     "the level before\n",
                     printable_name(path).c_str(), (unsigned long long)non_finite,
                     non_finite == 1 ? "sample was" : "samples were");
    /* keep the list strictly increasing inside the recording: a change at
     * its start sets the first level, two at one time cancel */
    c.first_high = first_high;
    c.edges.clear();
    c.edges.reserve(edges.size() + 1);
    for (uint64_t e : edges) {
        if (e == 0)
            c.first_high = !c.first_high;
        else if (e >= len)
            break;
        else if (!c.edges.empty() && c.edges.back() >= e)
            c.edges.pop_back();
        else
            c.edges.push_back(e);
    }
    if (c.first_high ^ (c.edges.size() & 1))
        c.edges.push_back(len); /* blank tape follows */
    rec_len = len;
    return true;
#else
    (void)c;
    (void)rec_len;
    err = "cassette '" + path + "': this build reads no WAV files";
    return false;
#endif
}

bool is_riff(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    char magic[4] = {0, 0, 0, 0};
    bool riff = std::fread(magic, 1, 4, fp) == 4 && std::memcmp(magic, "RIFF", 4) == 0;
    std::fclose(fp);
    return riff;
}

} // namespace

bool cassette_load(const std::string &path, Cassette &c, uint64_t &rec_len, std::string &err)
{
    /* a FIFO would hold the open until something writes into it, a
     * device never ends */
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err = "cassette '" + path + "': not a regular file";
        return false;
    }
    if (is_riff(path))
        return load_wav(path, c, rec_len, err);
    return load_image(path, c, rec_len, err);
}

namespace
{

/* Samples of the recording at `rate` a second, each the level at the
 * sample's start, produced run by run: the first sample a change reaches
 * is the first whose start is not before it. */
class SampleRuns
{
  public:
    SampleRuns(const Cassette &c, uint32_t rate)
        : c_(c), rate_(rate), fit_(rate ? UINT64_MAX / rate - 999999999u : 0), level_(c.first_high)
    {
        next_ = reach();
    }

    /* Samples [from, to) into out (zeroed, bit 7 the earliest of a byte,
     * `from` a multiple of 8); calls continue where the last one ended. */
    void fill(uint8_t *out, uint64_t from, uint64_t to)
    {
        for (uint64_t k = from; k < to;) {
            while (next_ <= k) {
                level_ = !level_;
                i_++;
                next_ = reach();
            }
            uint64_t end = next_ < to ? next_ : to;
            if (level_)
                signal_fill_high(out, k - from, end - from);
            k = end;
        }
    }

  private:
    uint64_t reach() const
    {
        if (i_ >= c_.edges.size())
            return UINT64_MAX;
        uint64_t e = c_.edges[i_];
        if (e < fit_)
            return (e * rate_ + 999999999u) / 1000000000u;
        unsigned __int128 p = static_cast<unsigned __int128>(e) * rate_;
        return static_cast<uint64_t>((p + 999999999u) / 1000000000u);
    }
    const Cassette &c_;
    const uint64_t rate_;
    const uint64_t fit_; /* times below this round up in 64 bits */
    bool level_;
    size_t i_ = 0;
    uint64_t next_;
};

} // namespace

uint64_t cassette_sample_count(const Cassette &c, uint32_t rate)
{
    return uint64_t((unsigned __int128)c.length * rate / 1000000000ull);
}

void cassette_fill(const Cassette &c, uint32_t rate, uint8_t *out, uint64_t n)
{
    SampleRuns(c, rate).fill(out, 0, n);
}

std::vector<uint8_t> cassette_samples(const Cassette &c, uint32_t rate)
{
    uint64_t n = cassette_sample_count(c, rate);
    std::vector<uint8_t> out((n + 7) / 8, 0);
    SampleRuns(c, rate).fill(out.data(), 0, n);
    return out;
}

namespace
{

/* An X1EMU image counts its samples in 32 bits, whole bytes of them. */
const uint64_t max_image_samples = 0x1fffffffull * 8;

OutFile save_target(bool force, int stdout_fd)
{
    OutFile f;
    f.dash_is_stdout = true;
    f.stdout_fd = stdout_fd;
    f.force = force;
    f.force_option = "--force-save";
    f.tag = "magno-sim";
    return f;
}

} // namespace

bool cassette_save_check(const Cassette &c, const std::string &path, uint32_t rate, bool force,
                         std::string &err, int stdout_fd)
{
    if (rate == 0) {
        err = "--save-tape: a sample rate of 0";
        return false;
    }
    if (cassette_sample_count(c, rate) > max_image_samples) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "--save-tape: a tape of %llu s at %u Hz has more samples than an image can count "
                      "(use a lower --save-rate or a shorter --length)",
                      (unsigned long long)(c.length / 1000000000ull), unsigned(rate));
        err = buf;
        return false;
    }
    OutFile f = save_target(force, stdout_fd);
    std::string why;
    if (!out_prepare(f, path, why)) {
        err = "--save-tape: '" + path + "': " + why;
        return false;
    }
    return true;
}

bool cassette_save(const Cassette &c, const std::string &path, uint32_t rate, bool force, std::string &err,
                   int stdout_fd)
{
    if (!cassette_save_check(c, path, rate, force, err, stdout_fd))
        return false;
    OutFile f = save_target(force, stdout_fd);
    std::string why;
    if (!out_prepare(f, path, why) || !out_begin(f, why)) {
        err = "--save-tape: '" + path + "': " + why;
        return false;
    }
    X1TAP *tap = x1tap_create(out_path(f).c_str(), 0);
    if (!tap) {
        err = "--save-tape: '" + path + "' cannot be created: " + std::strerror(errno);
        out_commit(f, false, why);
        return false;
    }
    tap->hdr.frequency = rate;
    errno = 0;
    /* the image is written a block at a time, never held whole */
    const uint64_t n = cassette_sample_count(c, rate);
    const uint64_t block = 1u << 19; /* samples */
    std::vector<uint8_t> bits(block / 8);
    SampleRuns runs(c, rate);
    bool ok = true;
    for (uint64_t k = 0; k < n && ok; k += block) {
        uint64_t to = n - k < block ? n : k + block;
        size_t bytes = static_cast<size_t>((to - k + 7) / 8);
        std::memset(bits.data(), 0, bytes);
        runs.fill(bits.data(), k, to);
        ok = x1tap_write(tap, bits.data(), bytes) == bytes;
    }
    ok = x1tap_close(tap) == 0 && ok;
    if (!ok) {
        /* the old file, if any, is still there as it was */
        err = "--save-tape: '" + path + "' could not be written: " + std::strerror(errno ? errno : EIO);
        out_commit(f, false, why);
        return false;
    }
    if (!out_commit(f, true, why)) {
        err = "--save-tape: '" + path + "': " + why;
        return false;
    }
    return true;
}

} // namespace recorder_model
