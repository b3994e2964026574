/*
 * The level changes of a cassette, ascending tape times in nanoseconds,
 * held in 32 bits each: the low 32 bits of every time, and for every
 * stretch of 2^32 ns (about 4.3 s) of tape the index of its first change.
 * A 60-minute recording of ten million changes takes 40 MB instead of 80.
 */
#ifndef MAGNO_RECORDER_MODEL_EDGE_LIST_H
#define MAGNO_RECORDER_MODEL_EDGE_LIST_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace recorder_model
{

class EdgeList
{
  public:
    EdgeList() = default;
    EdgeList(const std::vector<uint64_t> &v) { *this = v; }
    EdgeList &operator=(const std::vector<uint64_t> &v)
    {
        clear();
        reserve(v.size());
        for (uint64_t e : v)
            push_back(e);
        return *this;
    }

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    /* Room for n changes in all, taken now and written once, so that its
     * pages are there before a change needs them: the list does not move
     * while it stays within it. */
    void reserve(size_t n)
    {
        if (n > low_.size())
            grow_to(n);
    }
    /* Room for the stretch indexes of a tape of `span` ns, for the list
     * and for the changes it parks. */
    void reserve_span(uint64_t span)
    {
        start_.reserve(size_t(span >> 32) + 2);
        parked_start_.reserve(size_t(span >> 32) + 2);
    }
    /* Changes it can still take without moving (the parked ones take
     * room too). */
    size_t room() const { return low_.size() - n_ - parked_n_; }
    /* Where the changes are kept, `capacity` of them (it moves only when
     * the list grows beyond its room). */
    const uint32_t *storage() const { return low_.data(); }
    size_t capacity() const { return low_.size(); }
    void clear()
    {
        n_ = 0;
        parked_n_ = 0;
        start_.clear();
        cache_ = 0;
    }
    void swap(EdgeList &o)
    {
        low_.swap(o.low_);
        std::swap(n_, o.n_);
        start_.swap(o.start_);
        std::swap(cache_, o.cache_);
        parked_start_.swap(o.parked_start_);
        std::swap(parked_first_, o.parked_first_);
        std::swap(parked_n_, o.parked_n_);
    }
    /* Give the room back (a moved-from or emptied list). */
    void release()
    {
        std::vector<uint32_t>().swap(low_);
        std::vector<size_t>().swap(start_);
        std::vector<size_t>().swap(parked_start_);
        n_ = 0;
        parked_n_ = 0;
        cache_ = 0;
    }

    uint64_t operator[](size_t i) const { return uint64_t(window_of(i)) << 32 | low_[i]; }
    uint64_t front() const { return (*this)[0]; }
    uint64_t back() const { return (*this)[size() - 1]; }

    /* A change not before the last one. */
    void push_back(uint64_t e)
    {
        size_t w = size_t(e >> 32);
        while (start_.size() <= w)
            start_.push_back(n_);
        if (n_ + parked_n_ == low_.size())
            grow_to(low_.size() < 8 ? 16 : 2 * low_.size());
        low_[n_++] = uint32_t(e);
    }
    void pop_back()
    {
        n_--;
        while (!start_.empty() && start_.back() == n_)
            start_.pop_back();
    }
    /* Keep only the first n changes. */
    void truncate(size_t n)
    {
        while (size() > n)
            pop_back();
    }

    /* Set the changes from index i on aside, behind the room, so that a
     * recording from there on can go onto the list itself without
     * copying what follows it: the list is then its first i changes.
     * Nothing may be parked yet. */
    void park(size_t i)
    {
        parked_start_.assign(start_.begin(), start_.end());
        parked_first_ = i;
        parked_n_ = n_ - i;
        std::copy_backward(low_.begin() + std::ptrdiff_t(i), low_.begin() + std::ptrdiff_t(n_), low_.end());
        n_ = i;
        while (!start_.empty() && start_.back() >= n_)
            start_.pop_back();
        cache_ = 0;
    }
    size_t parked() const { return parked_n_; }
    /* How many of the parked changes lie at or before p. */
    size_t parked_upto(uint64_t p) const
    {
        const size_t first = parked_first_, end = parked_first_ + parked_n_;
        size_t w = size_t(p >> 32);
        if (w >= parked_start_.size())
            return parked_n_;
        size_t lo = std::max(parked_start_[w], first);
        size_t hi = w + 1 < parked_start_.size() ? std::min(parked_start_[w + 1], end) : end;
        if (lo >= end)
            return parked_n_;
        if (hi < lo)
            hi = lo;
        const size_t base = low_.size() - parked_n_;
        auto b = low_.begin() + std::ptrdiff_t(base - first);
        size_t in = size_t(std::upper_bound(b + std::ptrdiff_t(lo), b + std::ptrdiff_t(hi), uint32_t(p)) -
                           (b + std::ptrdiff_t(lo)));
        return lo - first + in;
    }
    /* Forget the parked changes at or before p (a recording went over
     * them), which gives their room to the list; how many. */
    size_t drop_parked_upto(uint64_t p)
    {
        size_t m = parked_upto(p);
        parked_first_ += m;
        parked_n_ -= m;
        return m;
    }
    /* Put the parked changes back behind the list, all but the first
     * `skip` of them (those a recording replaced). */
    void unpark(size_t skip)
    {
        const size_t first = parked_first_, count = parked_n_;
        const size_t base = low_.size() - count;
        parked_n_ = 0;
        if (skip >= count)
            return;
        size_t w = size_t(std::upper_bound(parked_start_.begin(), parked_start_.end(), first + skip) -
                          parked_start_.begin()) -
                   1;
        /* each change is read before the list's end reaches its place */
        for (size_t j = skip; j < count; j++) {
            while (w + 1 < parked_start_.size() && parked_start_[w + 1] <= first + j)
                w++;
            push_back(uint64_t(w) << 32 | low_[base + j]);
        }
    }

    /* The first index j from i on (j >= 1) whose change follows the one
     * before it by at least `gap` (below 2^32), or size() when none does;
     * the last index j below i that does, or 0 when none does. A walk of
     * the low 32 bits, stretch by stretch: a program search over a long
     * program takes a pass of the list, not a lookup a change. */
    size_t next_gap(size_t i, uint64_t gap) const
    {
        if (i == 0)
            i = 1;
        const uint32_t g = uint32_t(gap);
        while (i < n_) {
            const size_t w = window_of(i), end = w + 1 < start_.size() ? start_[w + 1] : n_;
            if (i == start_[w]) {
                /* the first of its stretch: against the one before in full */
                if ((*this)[i] - (*this)[i - 1] >= gap)
                    return i;
                i++;
            }
            for (; i < end; i++)
                if (low_[i] - low_[i - 1] >= g)
                    return i;
        }
        return n_;
    }
    size_t prev_gap(size_t i, uint64_t gap) const
    {
        if (i > n_)
            i = n_;
        const uint32_t g = uint32_t(gap);
        while (i > 1) {
            const size_t w = window_of(i - 1), first = std::max<size_t>(start_[w], 1);
            for (size_t j = i - 1; j > first; j--)
                if (low_[j] - low_[j - 1] >= g)
                    return j;
            if (first < i && (*this)[first] - (*this)[first - 1] >= gap)
                return first;
            i = first;
        }
        return 0;
    }

    /* Index of the first change after p, or not before p. */
    size_t upper_bound(uint64_t p) const { return bound(p, true); }
    size_t lower_bound(uint64_t p) const { return bound(p, false); }

    std::vector<uint64_t> to_vector() const
    {
        std::vector<uint64_t> v(size());
        for (size_t i = 0; i < size(); i++)
            v[i] = (*this)[i];
        return v;
    }
    bool operator==(const std::vector<uint64_t> &v) const { return to_vector() == v; }

    /* The changes recorded over [from, to) as they go onto the tape, in
     * place: changes at or before `from` fold into `level` (each flips it),
     * two changes at one time cancel, those at or after `to` go. */
    void settle(uint64_t from, uint64_t to, bool &level)
    {
        std::vector<size_t> old;
        old.swap(start_);
        size_t w = 0, n = 0;
        uint64_t last = 0;
        for (size_t i = 0; i < n_; i++) {
            while (w + 1 < old.size() && old[w + 1] <= i)
                w++;
            uint64_t c = uint64_t(w) << 32 | low_[i];
            if (c <= from) {
                level = !level;
            } else if (c < to) {
                if (n > 0 && last == c) {
                    /* the two cancel: the one kept goes again */
                    n--;
                    last = n > 0 ? (*this)[n - 1] : 0;
                } else {
                    size_t cw = size_t(c >> 32);
                    while (start_.size() <= cw)
                        start_.push_back(n);
                    low_[n++] = uint32_t(c);
                    last = c;
                }
            }
        }
        n_ = n;
        while (!start_.empty() && start_.back() >= n)
            start_.pop_back();
        cache_ = 0;
    }

    class const_iterator
    {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint64_t *;
        using reference = uint64_t;
        const_iterator(const EdgeList *l, size_t i) : l_(l), i_(i) {}
        uint64_t operator*() const { return (*l_)[i_]; }
        const_iterator &operator++()
        {
            i_++;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator t = *this;
            i_++;
            return t;
        }
        const_iterator &operator--()
        {
            i_--;
            return *this;
        }
        const_iterator operator--(int)
        {
            const_iterator t = *this;
            i_--;
            return t;
        }
        const_iterator &operator-=(difference_type d) { return *this += -d; }
        const_iterator operator-(difference_type d) const { return *this + -d; }
        uint64_t operator[](difference_type d) const { return *(*this + d); }
        bool operator<(const const_iterator &o) const { return i_ < o.i_; }
        const_iterator &operator+=(difference_type d)
        {
            i_ = size_t(difference_type(i_) + d);
            return *this;
        }
        const_iterator operator+(difference_type d) const
        {
            return const_iterator(l_, size_t(difference_type(i_) + d));
        }
        difference_type operator-(const const_iterator &o) const
        {
            return difference_type(i_) - difference_type(o.i_);
        }
        bool operator==(const const_iterator &o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator &o) const { return i_ != o.i_; }

      private:
        const EdgeList *l_;
        size_t i_;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

  private:
    /* the stretch that holds change i; the one found last is tried first,
     * so a walk along the tape finds each in constant time */
    size_t window_of(size_t i) const
    {
        size_t w = cache_;
        if (w < start_.size() && start_[w] <= i && (w + 1 == start_.size() || i < start_[w + 1]))
            return w;
        if (w + 1 < start_.size() && start_[w + 1] <= i && (w + 2 == start_.size() || i < start_[w + 2]))
            return cache_ = w + 1;
        w = size_t(std::upper_bound(start_.begin(), start_.end(), i) - start_.begin()) - 1;
        return cache_ = w;
    }
    /* more room; parked changes stay behind it */
    void grow_to(size_t n)
    {
        const size_t old = low_.size();
        low_.resize(n);
        if (parked_n_)
            std::copy_backward(low_.begin() + std::ptrdiff_t(old - parked_n_),
                               low_.begin() + std::ptrdiff_t(old), low_.end());
    }
    size_t bound(uint64_t p, bool upper) const
    {
        size_t w = size_t(p >> 32);
        if (w >= start_.size())
            return size();
        size_t lo = start_[w], hi = w + 1 < start_.size() ? start_[w + 1] : size();
        uint32_t x = uint32_t(p);
        auto b = low_.begin();
        return size_t((upper ? std::upper_bound(b + std::ptrdiff_t(lo), b + std::ptrdiff_t(hi), x)
                             : std::lower_bound(b + std::ptrdiff_t(lo), b + std::ptrdiff_t(hi), x)) -
                      b);
    }

    std::vector<uint32_t> low_; /* the first n_ are the list, the last parked_n_ the parked changes */
    size_t n_ = 0;
    std::vector<size_t> start_; /* start_[w]: index of the first change at or after w << 32 */
    mutable size_t cache_ = 0;
    /* parked: the stretch indexes as they were, the index the first one
     * had, how many */
    std::vector<size_t> parked_start_;
    size_t parked_first_ = 0, parked_n_ = 0;
};

} // namespace recorder_model

#endif
