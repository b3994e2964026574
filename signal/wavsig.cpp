#include "wavsig.h"

#if X1TAP_HAVE_SNDFILE

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sndfile.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

/* Amplitude statistics of the first pass. */
const int hist_bins = 8192;
/* The extremes are read where this share of the samples lies beyond
 * them, so that clicks and dropouts do not set the scale. */
const double extreme_share = 0.001;
/* Hysteresis as a share of the half swing, and its floor (about -48 dB
 * of full scale) below which a recording counts as silent. */
const double hysteresis_share = 0.25;
const double hysteresis_floor = 1.0 / 256;

const size_t chunk_frames = 65536;

class SndFile
{
  public:
    SndFile(const char *path, int mode, SF_INFO &info) : f_(sf_open(path, mode, &info)) {}
    ~SndFile()
    {
        if (f_)
            sf_close(f_);
    }
    SndFile(const SndFile &) = delete;
    SndFile &operator=(const SndFile &) = delete;
    SNDFILE *get() const { return f_; }

  private:
    SNDFILE *f_;
};

/* One pass over the recording, chunk by chunk, mixed to mono, in double:
 * a float64 recording may hold finite samples far beyond what a float
 * holds (1e39), which are samples like any other. A float recording may
 * also hold samples that are no number (NaN, infinities: a broken
 * converter, a damaged file); each is taken as the sample before it, so
 * that it makes no level change, and counted. */
struct MonoReader {
    SNDFILE *f;
    int channels;
    double sign; /* -1 turns the polarity over */
    std::vector<double> raw, mono;
    double held = 0; /* the last sample that was a number */
    uint64_t non_finite = 0;

    MonoReader(SNDFILE *file, int ch, bool invert)
        : f(file), channels(ch), sign(invert ? -1.0 : 1.0), raw(ch > 1 ? chunk_frames * size_t(ch) : 0),
          mono(chunk_frames)
    {
    }

    /* The next chunk into mono; the frames read. */
    sf_count_t next()
    {
        if (channels == 1) {
            /* mono already: read in place */
            sf_count_t n = sf_readf_double(f, mono.data(), sf_count_t(chunk_frames));
            if (n <= 0)
                return 0;
            /* a chunk of numbers, as nearly every one is, in one sweep:
             * a sample whose exponent bits are all ones (NaN, infinity)
             * carries into the top bit when one is added to its exponent;
             * in integers, so that the compiler does two at a time */
            double *m = mono.data();
            uint64_t odd = 0;
            for (sf_count_t i = 0; i < n; i++) {
                m[i] = sign * m[i];
                uint64_t bits;
                std::memcpy(&bits, &m[i], sizeof bits);
                odd |= (bits & 0x7ff0000000000000u) + 0x0010000000000000u;
            }
            if (!(odd >> 63)) {
                held = m[n - 1];
                return n;
            }
            for (sf_count_t i = 0; i < n; i++) {
                if (std::isfinite(m[i])) {
                    held = m[i];
                } else {
                    m[i] = held;
                    non_finite++;
                }
            }
            return n;
        }
        sf_count_t n = sf_readf_double(f, raw.data(), sf_count_t(chunk_frames));
        if (n <= 0)
            return 0;
        const double scale = sign / double(channels);
        for (sf_count_t i = 0; i < n; i++) {
            double s = 0;
            for (int c = 0; c < channels; c++)
                s += raw[size_t(i * channels + c)];
            s *= scale;
            if (std::isfinite(s)) {
                held = s;
            } else {
                s = held;
                non_finite++;
            }
            mono[size_t(i)] = s;
        }
        return n;
    }
};

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* A RIFF WAVE file whose data chunk claims more bytes than the file
 * holds lost its end (libsndfile reads what is there without failing).
 * A size of 0xffffffff is the mark of a writer that could not know. */
bool wav_truncated(const char *path)
{
    FILE *fp = std::fopen(path, "rb");
    if (!fp)
        return false;
    bool truncated = false;
    unsigned char h[12];
    if (std::fread(h, 1, 12, fp) == 12 && std::memcmp(h, "RIFF", 4) == 0 &&
        std::memcmp(h + 8, "WAVE", 4) == 0 && std::fseek(fp, 0, SEEK_END) == 0) {
        long length = std::ftell(fp);
        long at = 12;
        unsigned char c[8];
        while (at + 8 <= length && std::fseek(fp, at, SEEK_SET) == 0 && std::fread(c, 1, 8, fp) == 8) {
            uint32_t size = le32(c + 4);
            if (std::memcmp(c, "data", 4) == 0) {
                truncated = size != 0xffffffffu && uint64_t(at) + 8 + size > uint64_t(length);
                break;
            }
            at += 8 + long(size) + long(size & 1);
        }
    }
    std::fclose(fp);
    return truncated;
}

int bin_of(double x)
{
    /* clamped before the conversion: a sample far beyond full scale does
     * not fit an int */
    double b = std::clamp((x + 1.0) * (hist_bins / 2), 0.0, double(hist_bins - 1));
    return int(b);
}

/* The bin being counted and what it holds so far. */
struct BinRun {
    size_t bin;
    uint64_t count;
    double sum;
    double lowest, highest; /* the extremes of every sample so far */
};

/* The smallest and the largest of n samples (numbers all), into lo and
 * hi. Two at a time where the processor has SSE2: the compiler leaves a
 * floating-point minimum scalar, one dependent step per sample. */
void extremes(const double *m, size_t n, double &lo, double &hi)
{
    size_t i = 0;
#if defined(__SSE2__)
    __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
    for (; i + 2 <= n; i += 2) {
        __m128d x = _mm_loadu_pd(m + i);
        l = _mm_min_pd(l, x);
        h = _mm_max_pd(h, x);
    }
    double two[2];
    _mm_storeu_pd(two, l);
    lo = std::min(two[0], two[1]);
    _mm_storeu_pd(two, h);
    hi = std::max(two[0], two[1]);
#endif
    for (; i < n; i++) {
        lo = m[i] < lo ? m[i] : lo;
        hi = m[i] > hi ? m[i] : hi;
    }
}

/* One chunk into the histogram, and the extremes; kept apart from the
 * reader's loop (never inlined into it) so that the running sum stays in
 * a register: inlined, it lived on the stack, a store and a load on
 * every sample's chain. */
__attribute__((noinline)) void count_bins(const double *m, size_t n, std::vector<uint64_t> &hist,
                                          std::vector<double> &sums, BinRun &run)
{
    size_t rb = run.bin;
    uint64_t rc = run.count;
    double rs = run.sum;
    for (size_t i = 0; i < n; i++) {
        size_t b = size_t(bin_of(m[i]));
        if (b != rb) {
            hist[rb] = rc;
            sums[rb] = rs;
            rb = b;
            rc = hist[b];
            rs = sums[b];
        }
        rc++;
        rs += m[i];
    }
    run.bin = rb;
    run.count = rc;
    run.sum = rs;
    extremes(m, n, run.lowest, run.highest);
}

} // namespace

bool wav_read_levels(const char *path, std::vector<uint64_t> &edges_ns, bool &first_high, uint64_t &length_ns,
                     std::string &err, WavReadInfo *read)
{
    edges_ns.clear();
    return wav_read_levels(
        path, [&edges_ns](uint64_t ns) { edges_ns.push_back(ns); }, first_high, length_ns, err, read);
}

bool wav_read_levels(const char *path, const std::function<void(uint64_t)> &edge_ns, bool &first_high,
                     uint64_t &length_ns, std::string &err, WavReadInfo *read)
{
    first_high = false;
    length_ns = 0;
    WavReadInfo none;
    WavReadInfo &found = read ? *read : none;
    found.non_finite = 0;
    found.peak = found.threshold = 0;
    /* a FIFO would hold the open until something writes into it, a
     * device never ends */
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        return false;
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SndFile f(path, SFM_READ, info);
    if (!f.get()) {
        err = std::string("not a sound file that can be read: ") + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        err = "the sound file gives no channels or no sample rate";
        return false;
    }
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && wav_truncated(path)) {
        err = "the sound file is truncated (its data chunk runs past the end)";
        return false;
    }
    const int channels = info.channels;
    const uint64_t rate = uint64_t(info.samplerate);
    MonoReader in(f.get(), channels, found.invert);
    const std::vector<double> &mono = in.mono;

    /* first pass: where the signal swings */
    std::vector<uint64_t> hist(hist_bins, 0);
    std::vector<double> sums(hist_bins, 0.0); /* the mean of a bin, not its middle, is the level */
    uint64_t frames = 0;
    /* a square wave stays in one bin for many samples: a run of them is
     * counted and summed in registers, the additions in the same order */
    BinRun run{0, hist[0], sums[0], HUGE_VAL, -HUGE_VAL};
    for (sf_count_t n; (n = in.next()) > 0;) {
        count_bins(mono.data(), size_t(n), hist, sums, run);
        frames += uint64_t(n);
    }
    hist[run.bin] = run.count;
    sums[run.bin] = run.sum;
    found.non_finite = in.non_finite;
    if (sf_error(f.get()) != SF_ERR_NO_ERROR) {
        err = std::string("cannot read the sound file: ") + sf_strerror(f.get());
        return false;
    }
    if (info.frames >= 0 && frames < uint64_t(info.frames)) {
        err = "the sound file is truncated";
        return false;
    }
    length_ns = frames * 1000000000u / rate;
    if (frames == 0)
        return true;
    uint64_t cut = uint64_t(double(frames) * extreme_share), seen = 0;
    int lo = 0, hi = hist_bins - 1;
    while (lo < hist_bins - 1 && seen + hist[size_t(lo)] <= cut)
        seen += hist[size_t(lo++)];
    seen = 0;
    while (hi > 0 && seen + hist[size_t(hi)] <= cut)
        seen += hist[size_t(hi--)];
    /* the bins found are never empty */
    while (hist[size_t(lo)] == 0 && lo < hi)
        lo++;
    while (hist[size_t(hi)] == 0 && hi > lo)
        hi--;
    const double low_level = sums[size_t(lo)] / double(hist[size_t(lo)]);
    const double high_level = sums[size_t(hi)] / double(hist[size_t(hi)]);
    const double centre = (low_level + high_level) / 2;
    const double h = std::max(hysteresis_share * (high_level - low_level) / 2, hysteresis_floor);
    const double up = centre + h, down = centre - h;
    found.threshold = h;
    /* the farthest sample from the centre is one of the two extremes (a
     * difference rounds the same way as the samples are ordered), found
     * in the first pass: a running maximum in the second pass, whose loop
     * calls out for every change, cost it a sixth of its time */
    found.peak = std::max(run.highest - centre, centre - run.lowest);

    /* second pass: the level changes */
    if (sf_seek(f.get(), 0, SEEK_SET) != 0) {
        err = "cannot read the sound file twice";
        return false;
    }
    /* A recording that starts inside the band around the centre starts
     * in silence, which has no level of its own once the signal has been
     * through a capacitor: it counts as LOW, and a first swing up from it
     * is a rise, placed where it crosses the band's edge (the midpoint
     * between silence and HIGH). Hiss inside the band makes no change. */
    in.held = 0;
    bool high = false, decided = false;
    double prev = 0;
    double last_cross = 0; /* where the signal last crossed the centre, in frames */
    uint64_t index = 0;
    for (sf_count_t n; (n = in.next()) > 0;) {
        for (sf_count_t i = 0; i < n; i++, index++) {
            double x = mono[size_t(i)];
            if (index > 0 && (prev < centre) != (x < centre))
                last_cross = double(index - 1) + (centre - prev) / (x - prev);
            double before = prev;
            prev = x;
            if (!decided) {
                if (x > up || x < down) {
                    decided = true;
                    high = x > up;
                    first_high = high && index == 0;
                    if (high && index > 0) {
                        double t = double(index - 1) + (up - before) / (x - before);
                        edge_ns(uint64_t(std::llround(t * 1e9 / double(rate))));
                    }
                }
                continue;
            }
            if (high ? x < down : x > up) {
                high = !high;
                edge_ns(uint64_t(std::llround(last_cross * 1e9 / double(rate))));
            }
        }
    }
    if (sf_error(f.get()) != SF_ERR_NO_ERROR) {
        err = std::string("cannot read the sound file: ") + sf_strerror(f.get());
        return false;
    }
    return true;
}

bool wav_write_square(const char *path, uint32_t rate, uint64_t frames, bool first_high,
                      const std::vector<uint64_t> &edges, std::string &err)
{
    size_t i = 0;
    return wav_write_square(
        path, rate, frames, first_high,
        [&](uint64_t &e) {
            if (i == edges.size())
                return false;
            e = edges[i++];
            return true;
        },
        err);
}

bool wav_write_square(const char *path, uint32_t rate, uint64_t frames, bool first_high,
                      const std::function<bool(uint64_t &)> &next_edge, std::string &err)
{
    /* three quarters of full scale: clear of clipping in any player */
    const short level_high = 24576, level_low = -24576;
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (frames > 0xffffffffu / 2 - 64) {
        err = "too long for a WAV file";
        return false;
    }
    SndFile f(path, SFM_WRITE, info);
    if (!f.get()) {
        err = std::string("cannot create: ") + sf_strerror(nullptr);
        return false;
    }
    std::vector<short> buf(chunk_frames);
    bool high = first_high;
    uint64_t next = 0;
    bool more = next_edge(next);
    uint64_t at = 0;
    while (at < frames) {
        uint64_t n = std::min<uint64_t>(chunk_frames, frames - at);
        uint64_t i = 0;
        while (i < n) {
            while (more && next <= at + i) {
                high = !high;
                more = next_edge(next);
            }
            uint64_t run_end = more ? std::min(next, at + n) : at + n;
            std::fill(buf.begin() + std::ptrdiff_t(i), buf.begin() + std::ptrdiff_t(run_end - at),
                      high ? level_high : level_low);
            i = run_end - at;
        }
        if (sf_writef_short(f.get(), buf.data(), sf_count_t(n)) != sf_count_t(n)) {
            err = std::string("cannot write: ") + sf_strerror(f.get());
            return false;
        }
        at += n;
    }
    return true;
}

#else

bool wav_read_levels(const char *, const std::function<void(uint64_t)> &, bool &, uint64_t &,
                     std::string &err, WavReadInfo *)
{
    err = "this x1tap was built without WAV support (libsndfile)";
    return false;
}

bool wav_read_levels(const char *, std::vector<uint64_t> &, bool &, uint64_t &, std::string &err,
                     WavReadInfo *)
{
    err = "this x1tap was built without WAV support (libsndfile)";
    return false;
}

bool wav_write_square(const char *, uint32_t, uint64_t, bool, const std::function<bool(uint64_t &)> &,
                      std::string &err)
{
    err = "this x1tap was built without WAV support (libsndfile)";
    return false;
}

bool wav_write_square(const char *, uint32_t, uint64_t, bool, const std::vector<uint64_t> &, std::string &err)
{
    err = "this x1tap was built without WAV support (libsndfile)";
    return false;
}

#endif
