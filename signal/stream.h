/*
 * Signals that are too long to hold: an image's level changes read a
 * block at a time, and an image written a block at a time from level
 * changes, so that a command that makes one pass over a signal needs
 * memory for a block, not for the whole tape. The results are those of
 * tap_load, signal_settle and tap_save on the whole signal.
 */
#ifndef MAGNO_SIGNAL_STREAM_H
#define MAGNO_SIGNAL_STREAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tapfile.h"

/* Payload bytes read or written at a time. */
extern size_t signal_stream_block;

/* Where a streamed command gets its level changes from. */
class ChangeSource
{
  public:
    virtual ~ChangeSource() = default;
    /* The next changes (ascending sample indices) into out, which is
     * cleared first; false once there are none left. */
    virtual bool next(std::vector<uint64_t> &out) = 0;
    /* The level before the first change; final once next() has handed
     * out a change or returned false. */
    virtual bool first_high() const = 0;
    /* After next() returned false: the reason when it stopped on an
     * error rather than at the end. */
    virtual bool failed(std::string &err) const = 0;
};

/* An image's changes, as tap_load would find them. */
class ImageChanges : public ChangeSource
{
  public:
    ImageChanges() = default;
    ~ImageChanges() override;
    ImageChanges(const ImageChanges &) = delete;
    ImageChanges &operator=(const ImageChanges &) = delete;

    /* Open the image: img gets its header, format, payload length and
     * the signal's rate, length and first level (no changes). False with
     * a message, as tap_load. */
    bool open(const std::string &path, TapImage &img, std::string &err);
    bool next(std::vector<uint64_t> &out) override;
    bool first_high() const override { return first_high_; }
    bool failed(std::string &err) const override;
    /* Instead of changes: the next payload bytes as they are (at most
     * `bytes`, none beyond the counted samples); false at the end. */
    bool copy(uint8_t *out, size_t bytes, size_t &got);
    /* Once the payload was read to its end (by next or copy): the image's
     * identity, true. False while some of it is unread or a read failed. */
    bool identity(ImageId &id) const;
    /* As next(), the changes only counted: how many, the first and the
     * last of them. */
    bool skim(size_t &changes, uint64_t &first, uint64_t &last);
    /* Where the next block begins: its first sample and the level before
     * it. */
    uint64_t position() const { return done_; }
    uint64_t level() const { return prev_last_; }
    /* Read again from a place next() began a block at (position() and
     * level() as they were then). Once the payload was read to its end,
     * its identity stays what it was. False when the image cannot be read
     * there. */
    bool rewind(uint64_t position, uint64_t level);

  private:
    /* Blocks read on, each handed to `scan` (the bytes, the samples in
     * them; null at the end for the change where the payload ends HIGH
     * before samples it does not hold) until it finds changes; false at
     * the end or on an error. */
    template <class Scan> bool read_on(Scan scan);

    X1TAP *tap_ = nullptr;
    std::vector<uint8_t> buf_;
    uint64_t samples_ = 0, have_ = 0, done_ = 0; /* samples counted, held by the payload, scanned */
    bool first_high_ = false;
    uint64_t prev_last_ = 0;
    bool end_ = false, error_ = false, again_ = false, whole_digest_ = false;
    ImageDigest digest_; /* of the payload read so far */
};

/* Sample index n of a `from_rate` signal at `to_rate`, to the nearest
 * sample. */
uint64_t signal_rescale(uint64_t n, uint32_t from_rate, uint32_t to_rate);

/* Changes settled onto `samples` samples as signal_settle does: changes
 * at one index cancel in pairs, one at 0 flips the first level, changes
 * at or beyond the end are dropped; each loss is counted. The positions
 * come from `in`, each mapped by `map` (ascending in, ascending out). */
class SettledChanges : public ChangeSource
{
  public:
    using Map = uint64_t (*)(uint64_t pos, const void *arg);
    SettledChanges(ChangeSource &in, uint64_t samples, Map map, const void *arg)
        : in_(in), samples_(samples), map_(map), arg_(arg)
    {
    }
    bool next(std::vector<uint64_t> &out) override;
    bool first_high() const override { return in_.first_high() != flipped_; }
    bool failed(std::string &err) const override { return in_.failed(err); }
    uint64_t lost() const { return lost_; }

  private:
    ChangeSource &in_;
    const uint64_t samples_;
    Map map_;
    const void *arg_;
    std::vector<uint64_t> raw_;
    bool flipped_ = false, pending_ = false, done_ = false;
    uint64_t held_ = 0, lost_ = 0;
};

/* Store the changes of `src` over `samples` samples at `rate` as an image,
 * exactly as tap_save stores the whole signal. A source that fails leaves
 * no output and its reason in err. */
bool tap_save_stream(const std::string &path, ChangeSource &src, uint32_t rate, uint64_t samples, bool ttune,
                     bool force, std::string &err, const X1TAP_HEADER *keep = nullptr,
                     const TapBeside *beside = nullptr);

/* The sample bit stream of a run of levels, written to an image a block
 * at a time. */
class BitWriter;

/* An image written from changes handed to it one by one (pushed, where
 * tap_save_stream pulls), settled as SettledChanges settles them. */
class SettledImage
{
  public:
    SettledImage();
    ~SettledImage();
    SettledImage(const SettledImage &) = delete;
    SettledImage &operator=(const SettledImage &) = delete;

    /* The output and the signal's length and first level; false with a
     * message when the image cannot be made. */
    bool begin(const std::string &path, uint64_t samples, bool first_high, bool ttune, bool force,
               std::string &err);
    /* The next change, not before the one before it. */
    void add(uint64_t pos);
    /* Stored at `rate` (true), or, when the input failed, nothing left;
     * `beside` written as tap_save writes it. */
    bool end(uint32_t rate, std::string &err, const TapBeside *beside = nullptr);
    void abandon();
    uint64_t lost() const { return lost_; }

  private:
    void emit(uint64_t pos);

    OutFile f_;
    X1TAP *tap_ = nullptr;
    std::unique_ptr<BitWriter> bits_; /* the block writer, while the image is open */
    uint64_t samples_ = 0, held_ = 0, lost_ = 0;
    bool ttune_ = false, level_ = false, pending_ = false;
};

/* The changes of a source one at a time. */
class ChangeCursor
{
  public:
    explicit ChangeCursor(ChangeSource &src) : src_(src) {}
    /* The next change; false at the end (or on an error of the source). */
    bool get(uint64_t &v)
    {
        while (pos_ == buf_.size()) {
            if (end_ || !src_.next(buf_)) {
                end_ = true;
                return false;
            }
            pos_ = 0;
        }
        v = buf_[pos_++];
        return true;
    }

  private:
    ChangeSource &src_;
    std::vector<uint64_t> buf_;
    size_t pos_ = 0;
    bool end_ = false;
};

/* The image read by `src` (just opened, as img) stored again at its own
 * rate, as tap_save would store its whole signal, by copying its payload:
 * only the byte of the last sample and what follows it are made anew. */
bool tap_copy_stream(const std::string &path, ImageChanges &src, const TapImage &img, bool ttune, bool force,
                     std::string &err, const X1TAP_HEADER *keep = nullptr, const TapBeside *beside = nullptr);

#endif
