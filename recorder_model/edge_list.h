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

    size_t size() const { return low_.size(); }
    bool empty() const { return low_.empty(); }
    void reserve(size_t n) { low_.reserve(n); }
    void clear()
    {
        low_.clear();
        start_.clear();
        cache_ = 0;
    }
    void swap(EdgeList &o)
    {
        low_.swap(o.low_);
        start_.swap(o.start_);
        std::swap(cache_, o.cache_);
    }
    /* Give the room back (a moved-from or emptied list). */
    void release()
    {
        std::vector<uint32_t>().swap(low_);
        std::vector<size_t>().swap(start_);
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
            start_.push_back(low_.size());
        low_.push_back(uint32_t(e));
    }
    void pop_back()
    {
        low_.pop_back();
        while (!start_.empty() && start_.back() == low_.size())
            start_.pop_back();
    }
    /* Keep only the first n changes. */
    void truncate(size_t n)
    {
        while (size() > n)
            pop_back();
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
        for (size_t i = 0; i < low_.size(); i++) {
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
        low_.resize(n);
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

    std::vector<uint32_t> low_;
    std::vector<size_t> start_; /* start_[w]: index of the first change at or after w << 32 */
    mutable size_t cache_ = 0;
};

} // namespace recorder_model

#endif
