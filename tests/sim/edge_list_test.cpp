// The cassette's compact list of level changes against a plain list of
// 64-bit times: the same values, searches and recordings laid in, across
// the 2^32 ns stretches it is kept in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "edge_list.h"

namespace
{

const uint64_t stretch = uint64_t(1) << 32;

/* Ascending times: runs of changes close together, long silences of
 * several stretches between them, and changes right at stretch edges. */
std::vector<uint64_t> times(uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v;
    uint64_t t = 1;
    for (int block = 0; block < 12; block++) {
        for (int i = 0; i < 40; i++) {
            t += 1 + rng() % 300000;
            v.push_back(t);
        }
        t += (rng() % 3) * stretch + rng() % stretch;
        if (block % 4 == 1) {
            // Moves t to the next multiple of 2^32, a full stretch on if it is on one already.
            // This happens after blocks 1, 5 and 9, so v[80] and v[81] are the first doubled time
            // and the list holds 12 * 40 + 3 * 2 = 486 values.
            t = (t / stretch + 1) * stretch; /* exactly on an edge */
            v.push_back(t);
            v.push_back(t); /* and twice: recordings may hold a time twice */
        }
    }
    return v;
}

TEST(EdgeList, ValuesAndSearchesAsAPlainList)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::vector<uint64_t> v = times(seed);
        recorder_model::EdgeList l(v);
        ASSERT_EQ(l.size(), v.size());
        EXPECT_EQ(l.to_vector(), v);
        for (size_t i = v.size(); i-- > 0;)
            ASSERT_EQ(l[i], v[i]) << i; /* backwards: not only the walk along the tape */
        std::mt19937_64 rng(seed);
        for (int k = 0; k < 2000; k++) {
            // The first thousand probes land on a stored time or 1 ns to either side, where the
            // two bounds part; the rest fall anywhere up to two stretches past the end. Stored
            // times are 2 or more, so the - 1 cannot wrap.
            uint64_t p = k < 1000 ? v[rng() % v.size()] + (rng() % 3) - 1 : rng() % (v.back() + 2 * stretch);
            EXPECT_EQ(l.upper_bound(p), size_t(std::upper_bound(v.begin(), v.end(), p) - v.begin())) << p;
            EXPECT_EQ(l.lower_bound(p), size_t(std::lower_bound(v.begin(), v.end(), p) - v.begin())) << p;
        }
        while (!v.empty()) {
            v.pop_back();
            l.pop_back();
            ASSERT_EQ(l.size(), v.size());
            if (!v.empty()) {
                ASSERT_EQ(l.back(), v.back());
            }
            // A probe above all stored times must count just what is left, down to 0 for the empty
            // list, so popped changes may not be found again.
            ASSERT_EQ(l.upper_bound(UINT64_MAX - 1), v.size());
        }
    }
}

TEST(EdgeList, RecordingSettledInPlaceAsAPlainList)
{
    struct Case {
        const char *why;
        uint64_t from, to;
    };
    const std::vector<uint64_t> v = times(4);
    const Case cases[] = {
        {"the whole recording", 0, UINT64_MAX},
        {"changes before the stretch fold into its level", v[50], UINT64_MAX},
        {"changes after it go", v[10], v[300]},
        {"a stretch starting on a doubled time", v[81], v[400]},
        {"a stretch ending inside a silence", v[3], v[200] + 2 * stretch},
        {"nothing inside", v[5], v[5] + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        /* the plain way: fold, cancel, drop */
        bool want_level = true;
        std::vector<uint64_t> want;
        for (uint64_t e : v) {
            // A change at from itself folds into the level, while one at to is dropped. With from
            // = v[5] and to = v[5] + 1 six changes fold, the level ends at true again and nothing
            // remains.
            if (e <= c.from)
                want_level = !want_level;
            else if (e < c.to) {
                // Two changes at one time undo each other, so the pair goes and the level after it
                // is the same.
                if (!want.empty() && want.back() == e)
                    want.pop_back();
                else
                    want.push_back(e);
            }
        }
        recorder_model::EdgeList l(v);
        bool level = true;
        l.settle(c.from, c.to, level);
        EXPECT_EQ(level, want_level);
        EXPECT_EQ(l.to_vector(), want);
        for (size_t i = 0; i < want.size(); i += 7)
            EXPECT_EQ(l.upper_bound(want[i]),
                      size_t(std::upper_bound(want.begin(), want.end(), want[i]) - want.begin()));
        // A settled list must still take new changes, here three stretches further on or as the
        // first one of an empty list.
        l.push_back(want.empty() ? 5 : want.back() + 3 * stretch);
        EXPECT_EQ(l.size(), want.size() + 1);
    }
}

TEST(EdgeList, ParkedChangesComeBackBehindWhatWasPushedInTheirPlace)
{
    for (uint32_t seed : {5u, 6u, 7u}) {
        const std::vector<uint64_t> v = times(seed);
        std::mt19937_64 rng(seed);
        for (int round = 0; round < 40; round++) {
            // i can be 0, which parks the whole list, or v.size(), which parks nothing.
            const size_t i = rng() % (v.size() + 1);
            const bool reserved = round % 2;
            recorder_model::EdgeList l(v);
            if (reserved) {
                // At most 149 changes are pushed below, so 200 more places cover their number. The
                // storage address is read after this and compared at the end of the round.
                l.reserve(v.size() + 200);
                l.reserve_span(v.back() + 4 * stretch);
            }
            const uint32_t *at = l.storage();
            l.park(i);
            ASSERT_EQ(l.size(), i);
            ASSERT_EQ(l.parked(), v.size() - i);
            /* the parked ones are counted up to any place */
            for (int k = 0; k < 50; k++) {
                // Odd k probes exact parked times; the check on i avoids a remainder by zero when
                // nothing is parked.
                uint64_t p =
                    k % 2 && i < v.size() ? v[i + rng() % (v.size() - i)] : rng() % (v.back() + stretch);
                size_t want = size_t(std::upper_bound(v.begin() + std::ptrdiff_t(i), v.end(), p) -
                                     (v.begin() + std::ptrdiff_t(i)));
                ASSERT_EQ(l.parked_upto(p), want) << "seed " << seed << " i " << i << " p " << p;
            }
            /* a recording in their place, up to a place among them */
            std::vector<uint64_t> want(v.begin(), v.begin() + std::ptrdiff_t(i));
            // Starts just past the last kept change so that the list stays ascending. Steps may be
            // 0, which gives doubled times, and every 17th push can jump up to two stretches.
            uint64_t t = i ? v[i - 1] + 1 : 1;
            const size_t pushes = rng() % 150;
            for (size_t k = 0; k < pushes; k++) {
                t += rng() % (k % 17 == 0 ? 2 * stretch : 500000);
                l.push_back(t);
                want.push_back(t);
            }
            // The recording replaces the parked changes up to its last time: unpark() drops that
            // many and puts the rest behind it, which keeps the order. Even without pushes this
            // drops parked changes up to v[i - 1] + 1, such as the second of a doubled time.
            size_t skip = l.parked_upto(t);
            l.unpark(skip);
            want.insert(want.end(), v.begin() + std::ptrdiff_t(i + skip), v.end());
            ASSERT_EQ(l.parked(), 0u);
            ASSERT_EQ(l.to_vector(), want) << "seed " << seed << " i " << i;
            for (size_t k = 0; k < want.size(); k += 5)
                ASSERT_EQ(l.upper_bound(want[k]),
                          size_t(std::upper_bound(want.begin(), want.end(), want[k]) - want.begin()));
            if (reserved) {
                EXPECT_EQ(l.storage(), at) << "the list moved within its room";
            }
        }
    }
}

} // namespace
