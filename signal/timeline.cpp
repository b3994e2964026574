#include "timeline.h"

size_t timeline_window = size_t(1) << 19;

bool TimeLine::fill(size_t k)
{
    while (!ended_ && (k >= avail_ || buf_.empty())) {
        if (!src_->next(block_)) {
            ended_ = true;
            break;
        }
        buf_.insert(buf_.end(), block_.begin(), block_.end());
        data_ = buf_.data();
        size_ = buf_.size();
        avail_ = lead + base_ + size_;
    }
    return k < avail_;
}

void TimeLine::release(size_t k)
{
    if (whole_ || image_ || k < lead + base_ + 8 * timeline_keep_behind)
        return;
    size_t drop = k - lead - base_ - timeline_keep_behind;
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(drop));
    base_ += drop;
    data_ = buf_.data();
    size_ = buf_.size();
}

bool TimeLine::open_image(ImageChanges &src)
{
    src_ = &src;
    lead = 0;
    /* read through: the count and a mark at every block */
    size_t n = 0;
    for (;;) {
        Mark m{src.position(), src.level(), n};
        size_t got;
        uint64_t first, last;
        if (!src.skim(got, first, last))
            break;
        marks_.push_back(m);
        if (n == 0)
            first_ = first;
        last_ = last;
        n += got;
    }
    std::string err;
    if (src.failed(err))
        return false;
    first_high_ = src.first_high();
    count_ = n;
    ended_ = true;
    image_ = &src;
    block_.clear();
    block_.shrink_to_fit();
    /* the window and a block of the densest image, at most 8 changes a
     * byte */
    buf_.reserve(timeline_window + 8 * signal_stream_block);
    /* an image a window holds whole is read in once */
    if (count_ <= timeline_window) {
        reread(0);
        if (size_ < count_)
            broken_ = true;
    }
    return true;
}

void TimeLine::reread(size_t from)
{
    /* the last mark at or before `from` */
    size_t m = size_t(std::upper_bound(marks_.begin(), marks_.end(), from,
                                       [](size_t v, const Mark &x) { return v < x.index; }) -
                      marks_.begin());
    buf_.clear();
    base_ = from;
    if (m > 0 && image_->rewind(marks_[m - 1].sample, marks_[m - 1].level)) {
        size_t at = marks_[m - 1].index;
        while (buf_.size() < timeline_window && image_->next(block_)) {
            const size_t skip = at < from ? std::min(block_.size(), from - at) : 0;
            buf_.insert(buf_.end(), block_.begin() + std::ptrdiff_t(skip), block_.end());
            at += block_.size();
        }
    }
    data_ = buf_.data();
    size_ = buf_.size();
}

uint64_t TimeLine::away(size_t k)
{
    /* beyond the signal (never asked for by a caller that keeps to
     * count()), or a signal held whole: nothing read, the window stays */
    if (!image_ || k >= count_)
        return 0;
    if (k + 1 == count_)
        return last_;
    if (k == 0)
        return first_;
    fetch(k);
    return data_[k - base_];
}

void TimeLine::fetch(size_t k)
{
    if (k >= base_ + size_ && k < base_ + size_ + timeline_window / 2 && !buf_.empty()) {
        /* a little ahead: read on, dropping what lies well behind */
        const size_t keep = timeline_window / 8;
        if (k - base_ > keep) {
            const size_t drop = std::min(size_, k - base_ - keep);
            buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(drop));
            base_ += drop;
        }
        while (k >= base_ + buf_.size() && image_->next(block_))
            buf_.insert(buf_.end(), block_.begin(), block_.end());
        data_ = buf_.data();
        size_ = buf_.size();
        if (k - base_ < size_)
            return;
    }
    /* elsewhere: read again, the window reaching further the way the
     * caller came from (ahead of a change asked for behind the window, a
     * little behind one asked for ahead) */
    const size_t from = k < base_ ? (k + timeline_window / 8 + 1 > timeline_window
                                         ? k + timeline_window / 8 + 1 - timeline_window
                                         : 0)
                                  : (k > timeline_window / 8 ? k - timeline_window / 8 : 0);
    reread(from);
    if (k - base_ >= size_) {
        /* the image could not be read again there */
        broken_ = true;
        nothing(k);
    }
}

void TimeLine::nothing(size_t k)
{
    buf_.clear();
    none_ = 0;
    data_ = &none_;
    base_ = k;
    size_ = 1;
}

size_t TimeLine::first_at_sample(uint64_t v)
{
    return search([v](uint64_t s) { return s < v; });
}
