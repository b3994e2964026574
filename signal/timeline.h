/*
 * The time line of one signal as the comparison through a tape and the
 * merge of captures look at it: its level changes by their index, each a
 * sample position and a time in seconds, held a window at a time.
 *
 * Both walk two signals change by change, mostly forward, and look a
 * little behind and ahead of where they are (a confirmation, a trial of a
 * place, the changes around a damaged stretch). An hour at 200000 Hz of
 * dense data holds some 10^8 changes, several gigabytes as numbers: the
 * changes are read from their source a block at a time and those far
 * behind are dropped, so that memory holds a window of changes, whatever
 * the signal's length.
 *
 * A source that can be read again (an image file) is read through once
 * first: that counts its changes and keeps a mark at every block (its
 * first sample, the level before it, the changes before it). A change
 * asked for outside the window is then read again from the mark before
 * it: the merge may look anywhere on either capture and finds what is
 * there, only more slowly, never a guess where the window ends. A source
 * read once (a capture in memory, as the tool's V compares it) is only
 * read forward. A signal held whole is looked at where it is.
 *
 * With `lead` a signal that begins HIGH gets a rise at its start (the
 * comparison takes both signals as LOW before their first change, as
 * blank tape is), so that change k is a rise when k is even; without,
 * change k is the k-th of the signal.
 */
#ifndef MAGNO_SIGNAL_TIMELINE_H
#define MAGNO_SIGNAL_TIMELINE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream.h"
#include "tapsignal.h"

/* Changes behind the last one looked at that a source read once keeps
 * before it drops them (the comparison looks back over a confirmation
 * and a trial at most); also what the comparison reads and follows at a
 * time. */
constexpr size_t timeline_keep_behind = size_t(1) << 16;
/* The changes an image read again holds at a time: room for a trial of a
 * place (some 20000 runs) and the changes around it, with as much again
 * behind; a block of the densest image (8 changes a byte) comes on top. */
extern size_t timeline_window;

class TimeLine
{
  public:
    /* Changes read from `src`, forward only (the comparison's signals). */
    TimeLine(ChangeSource &src, uint32_t rate, uint64_t samples)
        : period(1.0 / double(rate)), end(double(samples) / double(rate)), src_(&src), samples_(samples)
    {
    }
    /* A signal held whole (open(const Signal &) follows), or an image read
     * again where needed (open_image). */
    TimeLine(uint32_t rate, uint64_t samples)
        : period(1.0 / double(rate)), end(double(samples) / double(rate)), samples_(samples)
    {
    }
    TimeLine(const TimeLine &) = delete;
    TimeLine &operator=(const TimeLine &) = delete;

    /* Read the first block: the first level is known after it. */
    void open(bool with_lead = true)
    {
        fill(0);
        first_high_ = src_->first_high();
        lead = with_lead && first_high_ ? 1 : 0;
        avail_ = lead + buf_.size();
    }

    /* A signal held whole: its changes looked at where they are. */
    void open(const Signal &s, bool with_lead = true)
    {
        first_high_ = s.first_high;
        lead = with_lead && s.first_high ? 1 : 0;
        data_ = s.edges.data();
        size_ = s.edges.size();
        avail_ = lead + size_;
        count_ = size_;
        ended_ = true;
        whole_ = true;
    }

    /* An image just opened (src, as img): read through once for its count
     * and marks (and so its identity, src.identity), then read again as
     * asked. False when a read failed (src.failed says why). No lead. */
    bool open_image(ImageChanges &src);

    /* Change k exists (reading it when needed). */
    bool has(size_t k) { return k < avail_ || fill(k); }
    /* Change k's time, k at hand (has(k), and not released). */
    double t(size_t k) const { return k < lead ? 0.0 : double(data_[k - lead - base_]) * period; }
    double len(size_t k) const { return t(k + 1) - t(k); }

    /* Changes before k are no longer looked at. */
    void release(size_t k);

    bool failed(std::string &err) const { return src_ && src_->failed(err); }
    /* An image that could not be read again where a change was asked for
     * (it read as sample 0). */
    bool broken() const { return broken_; }

    /* For a loop over what is read: the changes at hand (with the lead)
     * and, for a change k past the lead, its sample index at at()[k]. */
    size_t avail() const { return avail_; }
    const uint64_t *at() const { return data_ - lead - base_; }

    /* Held whole or read through once: how many changes there are (no
     * lead), the level before the first, the length in samples. */
    size_t count() const { return count_; }
    bool first_high() const { return first_high_; }
    uint64_t samples() const { return samples_; }
    /* Held whole or read through once: change k's sample position and
     * time, wherever k is (read again when it is not at hand). */
    uint64_t sample(size_t k) { return k - base_ < size_ ? data_[k - base_] : away(k); }
    double time(size_t k) { return double(sample(k)) * period; }
    /* Where every change is at hand and stays there (a signal held whole,
     * or an image of no more changes than a window holds): all of them;
     * else null. */
    const uint64_t *all() const { return base_ == 0 && size_ == count_ ? data_ : nullptr; }
    /* The first change at or after sample v. */
    size_t first_at_sample(uint64_t v);
    /* The first change k (of count()) whose time is not `below`: below
     * holds of a time and of every earlier one, and of none later than one
     * it does not hold of. As a binary search over all the changes, by
     * the marks first. */
    template <class Below> size_t partition(Below below);

    size_t lead = 0;
    const double period; /* seconds per sample */
    const double end;    /* the recording's length */

  private:
    bool fill(size_t k);
    void fetch(size_t k);
    /* Change k, not in the window: the first and the last (a search asks
     * where a signal ends wherever it is) without moving the window. */
    uint64_t away(size_t k);
    /* The first change whose sample `below` does not hold of (it holds of
     * a sample and of every earlier one), by the marks first. */
    template <class Below> size_t search(Below below);
    /* Changes from `from` on (no lead), read again from the mark before
     * them into the window. */
    void reread(size_t from);
    /* Change k read as sample 0 (none there). */
    void nothing(size_t k);

    /* Where a block of an image begins: its first sample, the level
     * before it, the changes before it. */
    struct Mark {
        uint64_t sample;
        uint64_t level;
        size_t index;
    };

    ChangeSource *src_ = nullptr;
    ImageChanges *image_ = nullptr; /* src_ when it can be read again */
    std::vector<uint64_t> buf_, block_;
    std::vector<Mark> marks_;
    uint64_t first_ = 0, last_ = 0;  /* the first change and the last, of an image */
    const uint64_t *data_ = nullptr; /* buf_'s, or the whole signal's */
    size_t base_ = 0;                /* the change data_[0] is */
    size_t size_ = 0;                /* changes at data_ */
    size_t avail_ = 0;               /* changes (with the lead) read so far */
    size_t count_ = 0;
    uint64_t samples_ = 0;
    bool first_high_ = false;
    bool ended_ = false, whole_ = false, broken_ = false;
    uint64_t none_ = 0;
};

template <class Below> size_t TimeLine::search(Below below)
{
    size_t lo = 0, hi = count_;
    if (!whole_ && !marks_.empty()) {
        /* every change before a mark lies before its sample: where
         * `below` holds of that sample it holds of all of them */
        size_t mlo = 0, mhi = marks_.size();
        while (mlo < mhi) {
            const size_t mid = (mlo + mhi) / 2;
            if (below(marks_[mid].sample))
                mlo = mid + 1;
            else
                mhi = mid;
        }
        if (mlo > 0)
            lo = marks_[mlo - 1].index;
        if (mlo < marks_.size())
            hi = std::min(hi, marks_[mlo].index);
    }
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (below(whole_ ? data_[mid] : sample(mid)))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

template <class Below> size_t TimeLine::partition(Below below)
{
    return search([&](uint64_t s) { return below(double(s) * period); });
}

#endif
