#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

size_t signal_stream_block = 1 << 16;

namespace
{

/* One level change settled onto the new grid at sample m, as
 * signal_settle does over a whole signal: a change at or past the end is
 * lost, one at sample 0 turns the first level over, two on one sample
 * cancel. What stays comes out through emit one change behind, so that a
 * cancelling twin can still take it back. */
template <class Emit>
void settle_step(uint64_t m, uint64_t samples, bool &pending, uint64_t &held, uint64_t &lost, bool &flip,
                 Emit emit)
{
    if (m >= samples) {
        lost++;
    } else if (m == 0) {
        /* the run before it had no sample at all */
        flip = !flip;
        lost++;
    } else if (pending && held == m) {
        pending = false;
        lost++;
    } else {
        if (pending)
            emit(held);
        pending = true;
        held = m;
    }
}

/* Block sizes in whole 64-bit words. */
size_t block_bytes()
{
    size_t b = signal_stream_block & ~size_t(7);
    return b ? b : 8;
}

} // namespace

ImageChanges::~ImageChanges()
{
    if (tap_)
        x1tap_close(tap_);
}

bool ImageChanges::open(const std::string &path, TapImage &img, std::string &err)
{
    tap_ = tap_open_image(path, err);
    if (!tap_)
        return false;
    long len = x1tap_filelength(tap_);
    if (!tap_take_header(tap_, len, img, err))
        return false;
    img.sig.samples = img.hdr.datasize;
    samples_ = img.hdr.datasize;
    image_digest_begin(digest_, samples_);
    /* only the bytes that hold the counted samples are read */
    have_ = std::min<uint64_t>(samples_, uint64_t(len) * 8);
    buf_.resize(block_bytes());
    if (have_ > 0) {
        /* the first byte gives the first level */
        uint8_t first = 0;
        if (x1tap_read(tap_, &first, 1) != 1 || x1tap_seek(tap_, 0) != 0) {
            err = "cannot read the payload";
            return false;
        }
        first_high_ = (first & 0x80) != 0;
    }
    img.sig.first_high = first_high_;
    prev_last_ = first_high_ ? 1 : 0;
    return true;
}

template <class Scan> bool ImageChanges::read_on(Scan scan)
{
    for (;;) {
        if (end_ || error_)
            return false;
        if (done_ >= have_) {
            end_ = true;
            /* samples the payload does not hold are LOW */
            return have_ < samples_ && prev_last_ && scan(nullptr, 0, 0) > 0;
        }
        uint64_t want = std::min<uint64_t>(buf_.size(), (have_ - done_ + 7) / 8);
        if (x1tap_read(tap_, buf_.data(), size_t(want)) != want) {
            error_ = true;
            return false;
        }
        if (!again_)
            image_digest_add(digest_, buf_.data(), size_t(want));
        uint64_t n = std::min<uint64_t>(want * 8, have_ - done_); /* samples in this block */
        const size_t found = scan(buf_.data(), size_t(want), n);
        done_ += n;
        if (found)
            return true;
    }
}

bool ImageChanges::next(std::vector<uint64_t> &out)
{
    out.clear();
    return read_on([&](const uint8_t *bits, size_t bytes, uint64_t n) {
        if (!bits)
            out.push_back(have_);
        else
            signal_scan_changes(bits, bytes, n, done_, prev_last_, out);
        return out.size();
    });
}

bool ImageChanges::skim(size_t &changes, uint64_t &first, uint64_t &last)
{
    changes = 0;
    return read_on([&](const uint8_t *bits, size_t bytes, uint64_t n) {
        if (!bits) {
            first = last = have_;
            changes = 1;
        } else {
            changes = size_t(signal_count_changes(bits, bytes, n, done_, prev_last_, first, last));
        }
        return changes;
    });
}

bool ImageChanges::failed(std::string &err) const
{
    if (error_)
        err = "cannot read the payload";
    return error_;
}

uint64_t signal_rescale(uint64_t n, uint32_t from_rate, uint32_t to_rate)
{
    unsigned __int128 x = (unsigned __int128)n * to_rate + from_rate / 2;
    return uint64_t(x / from_rate);
}

bool SettledChanges::next(std::vector<uint64_t> &out)
{
    out.clear();
    while (out.empty()) {
        if (done_)
            return false;
        if (!in_.next(raw_)) {
            done_ = true;
            if (pending_)
                out.push_back(held_);
            pending_ = false;
            return !out.empty();
        }
        for (uint64_t p : raw_)
            settle_step(map_(p, arg_), samples_, pending_, held_, lost_, flipped_,
                        [&](uint64_t m) { out.push_back(m); });
    }
    return true;
}

/* The sample bit stream of a run of levels, a block at a time. */
class BitWriter
{
  public:
    explicit BitWriter(X1TAP *tap) : tap_(tap), buf_(block_bytes(), 0) {}
    /* Samples up to `to` at the level `high`. */
    void run_to(uint64_t to, bool high)
    {
        while (cur_ < to) {
            const uint64_t end = base_ + buf_.size() * 8;
            const uint64_t e = std::min(to, end);
            if (high)
                signal_fill_high(buf_.data(), cur_ - base_, e - base_);
            cur_ = e;
            if (cur_ == end)
                flush(buf_.size());
        }
    }
    /* The samples so far, ending on a byte; false when a write failed. */
    bool finish()
    {
        flush(size_t((cur_ - base_) / 8));
        return ok_;
    }

  private:
    void flush(size_t bytes)
    {
        if (bytes > 0 && x1tap_write(tap_, buf_.data(), bytes) != bytes)
            ok_ = false;
        std::memset(buf_.data(), 0, buf_.size());
        base_ = cur_;
    }

    X1TAP *tap_;
    std::vector<uint8_t> buf_;
    uint64_t base_ = 0, cur_ = 0;
    bool ok_ = true;
};

bool tap_save_stream(const std::string &path, ChangeSource &src, uint32_t rate, uint64_t samples, bool ttune,
                     bool force, std::string &err, const X1TAP_HEADER *keep, const TapBeside *beside)
{
    OutFile f = tap_out(force, false);
    X1TAP *tap = tap_start_image(f, path, samples, ttune, err);
    if (!tap)
        return false;
    const uint64_t bytes = (samples + 7) / 8;
    BitWriter w(tap);
    std::vector<uint64_t> changes;
    /* the first level is known once the first changes are */
    bool more = src.next(changes);
    bool level = src.first_high();
    for (;;) {
        for (uint64_t e : changes) {
            w.run_to(e, level);
            level = !level;
        }
        if (!more)
            break;
        more = src.next(changes);
    }
    w.run_to(bytes * 8, level);
    bool ok = w.finish();
    std::string src_err;
    if (src.failed(src_err)) {
        x1tap_close(tap);
        err = src_err;
        out_commit(f, false, src_err);
        return false;
    }
    return tap_finish_image(tap, f, rate, samples, ttune, keep, ok, err, beside);
}

bool ImageChanges::rewind(uint64_t position, uint64_t level)
{
    if (!tap_ || error_ || position % 8 != 0 || x1tap_seek(tap_, long(position / 8)) != 0) {
        error_ = true;
        return false;
    }
    /* the digest is of the payload as first read: whole when it was read
     * to its end before */
    if (!again_)
        whole_digest_ = done_ >= have_;
    again_ = true;
    done_ = position;
    prev_last_ = level;
    end_ = false;
    return true;
}

bool ImageChanges::copy(uint8_t *out, size_t bytes, size_t &got)
{
    got = 0;
    if (error_ || done_ >= have_)
        return false;
    uint64_t want = std::min<uint64_t>(bytes, (have_ - done_ + 7) / 8);
    if (x1tap_read(tap_, out, size_t(want)) != want) {
        error_ = true;
        return false;
    }
    image_digest_add(digest_, out, size_t(want));
    done_ += std::min<uint64_t>(want * 8, have_ - done_);
    got = size_t(want);
    return true;
}

bool ImageChanges::identity(ImageId &id) const
{
    if (!tap_ || error_ || (again_ ? !whole_digest_ : done_ < have_))
        return false;
    ImageDigest d = digest_;
    id = image_digest_end(d);
    return true;
}

bool tap_copy_stream(const std::string &path, ImageChanges &src, const TapImage &img, bool ttune, bool force,
                     std::string &err, const X1TAP_HEADER *keep, const TapBeside *beside)
{
    const uint64_t samples = img.sig.samples;
    const uint64_t have = std::min(samples, img.payload_samples);
    OutFile f = tap_out(force, false);
    X1TAP *tap = tap_start_image(f, path, samples, ttune, err);
    if (!tap)
        return false;
    const uint64_t bytes = (samples + 7) / 8;
    std::vector<uint8_t> buf(block_bytes());
    uint64_t done = 0; /* bytes written */
    bool ok = true;
    size_t got;
    while (src.copy(buf.data(), buf.size(), got)) {
        if ((done + got) * 8 >= have && have % 8) {
            /* the byte that holds the last sample: beyond it come LOW
             * samples, or, at the end of the signal, its level again */
            uint8_t &last = buf[size_t(have / 8 - done)];
            const unsigned used = unsigned(have % 8);
            const uint8_t keep_mask = uint8_t(0xff << (8 - used));
            bool high = (last >> (8 - used)) & 1;
            last = uint8_t(last & keep_mask);
            if (have == samples && high)
                last = uint8_t(last | ~keep_mask);
        }
        if (x1tap_write(tap, buf.data(), got) != got)
            ok = false;
        done += got;
    }
    std::string src_err;
    if (src.failed(src_err)) {
        x1tap_close(tap);
        err = src_err;
        out_commit(f, false, src_err);
        return false;
    }
    /* samples the payload does not hold are LOW */
    std::fill(buf.begin(), buf.end(), 0);
    while (done < bytes) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - done));
        if (x1tap_write(tap, buf.data(), n) != n)
            ok = false;
        done += n;
    }
    return tap_finish_image(tap, f, img.sig.rate, samples, ttune, keep, ok, err, beside);
}

SettledImage::SettledImage() = default;

SettledImage::~SettledImage()
{
    abandon();
}

bool SettledImage::begin(const std::string &path, uint64_t samples, bool first_high, bool ttune, bool force,
                         std::string &err)
{
    f_ = tap_out(force, false);
    tap_ = tap_start_image(f_, path, samples, ttune, err);
    if (!tap_)
        return false;
    bits_ = std::make_unique<BitWriter>(tap_);
    samples_ = samples;
    level_ = first_high;
    ttune_ = ttune;
    return true;
}

void SettledImage::emit(uint64_t pos)
{
    bits_->run_to(pos, level_);
    level_ = !level_;
}

void SettledImage::add(uint64_t m)
{
    if (!tap_)
        return;
    settle_step(m, samples_, pending_, held_, lost_, level_, [this](uint64_t at) { emit(at); });
}

bool SettledImage::end(uint32_t rate, std::string &err, const TapBeside *beside)
{
    if (pending_)
        emit(held_);
    pending_ = false;
    bits_->run_to((samples_ + 7) / 8 * 8, level_);
    bool ok = bits_->finish();
    bits_.reset();
    X1TAP *tap = tap_;
    tap_ = nullptr;
    return tap_finish_image(tap, f_, rate, samples_, ttune_, nullptr, ok, err, beside);
}

void SettledImage::abandon()
{
    bits_.reset();
    if (tap_) {
        x1tap_close(tap_);
        tap_ = nullptr;
        std::string why;
        out_commit(f_, false, why);
    }
}
