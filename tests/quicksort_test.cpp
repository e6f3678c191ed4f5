// The library's index-carrying quicksorts, serial and task-parallel, for
// 32-bit integer and double keys.
#include "Quorvel_LiDAR.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives the serial range sorts and the depth-bound parallel ones one call shape (keys, inclusive
// left and right bounds, index array), so that they can sit in one list and share one set of
// checks.
template <typename Key>
using RangeSort = std::function<void(Key *, int32_t, int32_t, int32_t *)>;

// The parallel range sorts are meant to run inside a region, as their
// entries call them; deep 0 is the serial fallback at once.
template <typename Key>
RangeSort<Key> inRegion(void (*sort)(Key *, int32_t, int32_t, int32_t *, int32_t), int32_t deep)
{
    // The lambda captures the sort and its depth by value. It opens a team in which one thread
    // starts the sort. The region's closing barrier waits for any tasks the sort spawns, so the
    // arrays are final when the lambda returns.
    return [sort, deep](Key *p, int32_t left, int32_t right, int32_t *ind) {
#pragma omp parallel
        {
#pragma omp single nowait
            // With nowait, the other threads of the team go straight to the closing barrier, where
            // they are free to pick up tasks.
            sort(p, left, right, ind, deep);
        }
    };
}

// Holds one key type's sorters in two lists. Range sorts take inclusive bounds. Whole-array
// entries take the element count.
template <typename Key>
struct Sorters {
    // Each entry is paired with a name that failure messages print.
    std::vector<std::pair<std::string, RangeSort<Key>>> range;
    std::vector<std::pair<std::string, void (*)(Key *, int32_t, int32_t *)>> whole;
};

Sorters<int32_t> integerSorters()
{
    // Depths 15, 1 and 0 of the parallel range sort are held to the same expected arrangement as
    // the serial range sort.
    return {{{"l_qs", l_qs},
             {"l_parallel_qs deep 15", inRegion<int32_t>(l_parallel_qs, 15)},
             {"l_parallel_qs deep 1", inRegion<int32_t>(l_parallel_qs, 1)},
             {"l_parallel_qs deep 0", inRegion<int32_t>(l_parallel_qs, 0)}},
            {{"l_quicksort", l_quicksort}, {"l_parallel_quicksort", l_parallel_quicksort}}};
}

Sorters<double> doubleSorters()
{
    // Mirrors integerSorters for double keys, with the same three depths.
    return {{{"d_qs", d_qs},
             {"d_parallel_qs deep 15", inRegion<double>(d_parallel_qs, 15)},
             {"d_parallel_qs deep 1", inRegion<double>(d_parallel_qs, 1)},
             {"d_parallel_qs deep 0", inRegion<double>(d_parallel_qs, 0)}},
            {{"d_quicksort", d_quicksort}, {"d_parallel_quicksort", d_parallel_quicksort}}};
}

std::vector<int32_t> identity(size_t n)
{
    // Every sort starts from 0 .. n-1, so after sorting, ind[k] is the original position of the
    // key now at position k.
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Keys compare by their bits, so that NaN keys can be compared too.
template <typename Key>
bool sameKeys(const std::vector<Key> &a, const std::vector<Key> &b)
{
    // The empty case skips memcmp, whose pointers may be null for empty vectors. Because the
    // comparison is bitwise, -0.0 and 0.0 differ, and a NaN matches only the same NaN bits.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Key)) == 0);
}

template <typename Key>
std::string show(const std::vector<Key> &v)
{
    return testing::PrintToString(v);
}

template <typename Key>
struct Example {
    // sortedKeys alone would allow any order of equal keys. The expected indices pin the one exact
    // arrangement, equal keys included.
    std::vector<Key> keys, sortedKeys;
    std::vector<int32_t> ind;
};

// Every sort of a family, whole-array entries and range sorts over the
// whole array, gives the same arrangement of keys and indices.
template <typename Key>
void expectExamples(const Sorters<Key> &sorters, const std::vector<Example<Key>> &examples)
{
    for (const Example<Key> &e : examples) {
        const int32_t n = static_cast<int32_t>(e.keys.size());
        for (const auto &[name, sort] : sorters.whole) {
            std::vector<Key> p = e.keys;
            std::vector<int32_t> ind = identity(e.keys.size());
            // Each sorter gets a fresh copy of the keys, so one sorter's result cannot feed the
            // next.
            sort(p.data(), n, ind.data());
            EXPECT_TRUE(sameKeys(p, e.sortedKeys)) << name << " on " << show(e.keys) << " gave " << show(p);
            EXPECT_EQ(ind, e.ind) << name << " on " << show(e.keys);
        }
        for (const auto &[name, sort] : sorters.range) {
            std::vector<Key> p = e.keys;
            std::vector<int32_t> ind = identity(e.keys.size());
            // Range bounds are inclusive, so the whole array is 0 .. n-1. For n = 1 this is 0 ..
            // 0.
            sort(p.data(), 0, n - 1, ind.data());
            EXPECT_TRUE(sameKeys(p, e.sortedKeys)) << name << " on " << show(e.keys) << " gave " << show(p);
            EXPECT_EQ(ind, e.ind) << name << " on " << show(e.keys);
        }
    }
}

TEST(IndexCarryingSort, IntegerExamples)
{
    // Take keys {3, 1, 2}: key 1 came from position 1, key 2 from 2 and key 3 from 0, giving
    // indices {1, 2, 0}. The all-5 cases show that the sort is not stable, and every sorter must
    // land on the same unstable arrangement.
    expectExamples(integerSorters(), std::vector<Example<int32_t>>{
                                         {{3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
                                         {{4, 3, 2, 1}, {1, 2, 3, 4}, {3, 2, 1, 0}},
                                         // Keys equal to the pivot are exchanged.
                                         {{5, 5, 5, 5}, {5, 5, 5, 5}, {2, 3, 0, 1}},
                                         {{5, 5, 5}, {5, 5, 5}, {2, 1, 0}},
                                         {{-8, -1, 0, 3, 9, 12, 40},
                                          {-8, -1, 0, 3, 9, 12, 40},
                                          {0, 1, 2, 3, 4, 5, 6}},
                                         {{2147483647, -2147483647 - 1, 0},
                                          {-2147483647 - 1, 0, 2147483647},
                                          {1, 2, 0}},
                                         {{7}, {7}, {0}},
                                     });
}

TEST(IndexCarryingSort, DoubleExamples)
{
    // In {2.5, -1.0, 2.5} the two equal keys end up exchanged: the 2.5 from position 2 comes
    // before the one from position 0.
    expectExamples(doubleSorters(), std::vector<Example<double>>{
                                        {{2.5, -1.0, 2.5}, {-1.0, 2.5, 2.5}, {1, 2, 0}},
                                        {{3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
                                        {{5, 5, 5, 5}, {5, 5, 5, 5}, {2, 3, 0, 1}},
                                        {{0.1, 0.2, 0.3, 1e300}, {0.1, 0.2, 0.3, 1e300}, {0, 1, 2, 3}},
                                        // A NaN key stops both scans like a key equal to the pivot...
                                        {{kNaN, 1, 0}, {0, 1, kNaN}, {2, 1, 0}},
                                        // ...and a NaN pivot stops every scan at once.
                                        {{2, kNaN, 1}, {1, kNaN, 2}, {2, 1, 0}},
                                        {{-0.5}, {-0.5}, {0}},
                                    });
}

TEST(IndexCarryingSort, EmptyAndSingleElementArraysAreLeftAlone)
{
    // With nothing to sort nothing may be read: null arrays must do.
    for (const auto &[name, sort] : integerSorters().whole) {
        SCOPED_TRACE(name);
        // A count of 0 with null key and index arrays must return without reading either.
        sort(nullptr, 0, nullptr);
        int32_t key = -4, ind = 9;
        // A single element must keep both its key and its index unchanged.
        sort(&key, 1, &ind);
        EXPECT_EQ(key, -4);
        EXPECT_EQ(ind, 9);
    }
    for (const auto &[name, sort] : doubleSorters().whole) {
        SCOPED_TRACE(name);
        sort(nullptr, 0, nullptr);
        // A NaN key is used here because no comparison can move it. The check is then isnan rather
        // than equality, since NaN never compares equal.
        double key = kNaN;
        int32_t ind = 9;
        sort(&key, 1, &ind);
        EXPECT_TRUE(std::isnan(key));
        EXPECT_EQ(ind, 9);
    }
}

TEST(IndexCarryingSort, RangeSortsTouchOnlyTheirRange)
{
    for (const auto &[name, sort] : integerSorters().range) {
        SCOPED_TRACE(name);
        std::vector<int32_t> p = {9, 3, 1, 2, 0};
        std::vector<int32_t> ind = identity(5);
        // Sorts positions 1 .. 3 of {9, 3, 1, 2, 0}. The middle becomes 1, 2, 3 with indices 2, 3,
        // 1, while positions 0 and 4 keep 9, 0 and their indices.
        sort(p.data(), 1, 3, ind.data());
        EXPECT_EQ(p, (std::vector<int32_t>{9, 1, 2, 3, 0}));
        EXPECT_EQ(ind, (std::vector<int32_t>{0, 2, 3, 1, 4}));
        // An empty range (left one past right) changes nothing.
        sort(p.data(), 3, 2, ind.data());
        // Expects the same arrays as before the empty range (left one past right) was passed.
        EXPECT_EQ(p, (std::vector<int32_t>{9, 1, 2, 3, 0}));
        EXPECT_EQ(ind, (std::vector<int32_t>{0, 2, 3, 1, 4}));
    }
    for (const auto &[name, sort] : doubleSorters().range) {
        SCOPED_TRACE(name);
        std::vector<double> p = {-9, 3.5, kNaN, 1.5, 99};
        std::vector<int32_t> ind = identity(5);
        // Sorts positions 1 .. 3 of {-9, 3.5, NaN, 1.5, 99}. The NaN stays in the middle and only
        // 3.5 and 1.5 are exchanged, giving indices {0, 3, 2, 1, 4}.
        sort(p.data(), 1, 3, ind.data());
        EXPECT_TRUE(sameKeys(p, std::vector<double>{-9, 1.5, kNaN, 3.5, 99})) << show(p);
        EXPECT_EQ(ind, (std::vector<int32_t>{0, 3, 2, 1, 4}));
    }
}

// Whatever NaN keys do to the order, every sort stays inside its range,
// keeps every key and index, and the parallel sort ends exactly where the
// serial one does. The sanitizer build catches any access outside the arrays.
TEST(IndexCarryingSort, NaNKeysStayInsideTheRange)
{
    // The small inputs place NaN everywhere, at the pivot, at both ends, alternating, and in the
    // shortest array there is.
    std::vector<std::pair<std::string, std::vector<double>>> inputs = {
        {"all NaN", std::vector<double>(9, kNaN)},
        {"NaN pivot", {4, 8, 1, kNaN, 7, 2, 6}},
        {"NaN at both ends", {kNaN, 3, 1, 2, kNaN}},
        {"alternating", {kNaN, 1, kNaN, 0, kNaN, -1, kNaN, 5}},
        {"two", {kNaN, 1}},
    };
    std::vector<double> large(20000);
    uint64_t state = 7;
    for (double &v : large) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // About one key in ten, chosen by the higher bits, is NaN. The rest are whole numbers 0 ..
        // 499 taken from other bits, so duplicates are common.
        v = (state >> 40) % 10 == 0 ? kNaN : static_cast<double>((state >> 33) % 500);
    }
    inputs.emplace_back("20000 keys, one in ten NaN", large);

    const Sorters<double> sorters = doubleSorters();
    for (const auto &[what, keys] : inputs) {
        SCOPED_TRACE(what);
        const int32_t n = static_cast<int32_t>(keys.size());
        std::vector<double> serial = keys;
        std::vector<int32_t> serialInd = identity(keys.size());
        // The serial whole-array sort serves as the reference for every other sorter of the
        // family.
        d_quicksort(serial.data(), n, serialInd.data());

        // Each key went along with its index, and no index was lost.
        std::vector<int32_t> seen(keys.size(), 0);
        for (int32_t k = 0; k < n; ++k) {
            ASSERT_GE(serialInd[k], 0);
            ASSERT_LT(serialInd[k], n);
            ++seen[serialInd[k]];
            // Compared bitwise, so that a NaN key is matched to its own source position.
            EXPECT_EQ(std::memcmp(&serial[k], &keys[serialInd[k]], sizeof(double)), 0) << "position " << k;
        }
        // Every index appears exactly once, so the index array is a permutation of 0 .. n-1.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);

        for (const auto &[name, sort] : sorters.whole) {
            std::vector<double> p = keys;
            std::vector<int32_t> ind = identity(keys.size());
            // Whole-array sorts must reproduce the reference bit for bit, including where each NaN
            // lands.
            sort(p.data(), n, ind.data());
            EXPECT_TRUE(sameKeys(p, serial)) << name;
            EXPECT_EQ(ind, serialInd) << name;
        }
        // The same keys between two guards, sorted as an inner range.
        for (const auto &[name, sort] : sorters.range) {
            // The keys are placed between -1e9 and a trailing NaN, which stand outside the range 1
            // .. n. Every original index is therefore shifted up by one.
            std::vector<double> p = {-1e9};
            p.insert(p.end(), keys.begin(), keys.end());
            p.push_back(kNaN);
            std::vector<int32_t> ind = identity(p.size());
            sort(p.data(), 1, n, ind.data());
            EXPECT_EQ(p.front(), -1e9) << name;
            EXPECT_TRUE(std::isnan(p.back())) << name;
            EXPECT_EQ(ind.front(), 0) << name;
            // The trailing guard started at position n + 1 and must not have moved.
            EXPECT_EQ(ind.back(), n + 1) << name;
            EXPECT_TRUE(sameKeys(std::vector<double>(p.begin() + 1, p.end() - 1), serial)) << name;
            for (int32_t k = 0; k < n; ++k)
                EXPECT_EQ(ind[k + 1], serialInd[k] + 1) << name << " position " << k;
        }
    }
}

// A few million keys with many duplicates, sorted serially and in parallel
// with one and two threads: the arrangements must be identical.
template <typename Key>
void expectParallelMatchesSerial(const std::vector<Key> &keys, void (*serialSort)(Key *, int32_t, int32_t *),
                                 void (*parallelSort)(Key *, int32_t, int32_t *))
{
    const int32_t n = static_cast<int32_t>(keys.size());
    std::vector<Key> serial = keys;
    std::vector<int32_t> serialInd = identity(keys.size());
    serialSort(serial.data(), n, serialInd.data());

    // The serial result is a sorted arrangement carrying its indices.
    size_t disorder = 0, mismatched = 0;
    for (int32_t k = 0; k < n; ++k) {
        // Only a strict decrease counts as disorder, so runs of duplicates pass. These inputs hold
        // no NaN, so < is meaningful throughout.
        disorder += k > 0 && serial[k] < serial[k - 1];
        mismatched += std::memcmp(&serial[k], &keys[serialInd[k]], sizeof(Key)) != 0;
    }
    EXPECT_EQ(disorder, 0u);
    EXPECT_EQ(mismatched, 0u);
    // A sorted copy of the indices equal to 0 .. n-1 means that no index was lost or duplicated.
    std::vector<int32_t> sortedInd = serialInd;
    std::sort(sortedInd.begin(), sortedInd.end());
    EXPECT_TRUE(sortedInd == identity(keys.size()));

    // The default is restored after the loop, so later tests in the same process run with the
    // usual team size.
    const int defaultThreads = omp_get_max_threads();
    for (int threads : {1, 2}) {
        // Sets the team size of the parallel regions the sort opens next from this thread. The
        // same keys must give the identical arrangement with one thread and with two.
        omp_set_num_threads(threads);
        std::vector<Key> p = keys;
        std::vector<int32_t> ind = identity(keys.size());
        parallelSort(p.data(), n, ind.data());
        EXPECT_TRUE(sameKeys(p, serial)) << threads << " thread(s)";
        EXPECT_TRUE(ind == serialInd) << threads << " thread(s)";
    }
    omp_set_num_threads(defaultThreads);
}

TEST(IndexCarryingSort, ParallelMatchesSerialOnMillionsOfIntegerKeys)
{
    std::vector<int32_t> keys(3000000);
    uint64_t state = 99;
    for (int32_t &k : keys) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Three million keys in -1000 .. 2999 give roughly 750 copies of each value.
        k = static_cast<int32_t>((state >> 33) % 4000) - 1000;
    }
    // The two extreme int32 values are planted so that no pivot or scan step overflows them
    // unnoticed.
    keys[17] = std::numeric_limits<int32_t>::max();
    keys[4711] = std::numeric_limits<int32_t>::min();
    expectParallelMatchesSerial<int32_t>(keys, l_quicksort, l_parallel_quicksort);
}

TEST(IndexCarryingSort, ParallelMatchesSerialOnMillionsOfDoubleKeys)
{
    std::vector<double> keys(2000000);
    uint64_t state = 5;
    for (double &k : keys) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Only 3000 distinct values, spaced 0.25 apart starting at -100, so duplicates are heavy
        // for the double sorts as well.
        k = static_cast<double>((state >> 33) % 3000) * 0.25 - 100;
    }
    expectParallelMatchesSerial<double>(keys, d_quicksort, d_parallel_quicksort);
}

// The library and the executable both offer the eight sorts by their
// plain names to programs that load them.
TEST(IndexCarryingSort, ExportedByLibraryAndExecutable)
{
    Dl_info info;
    // dladdr reports which loaded object defines l_qs. The name check confirms that the test
    // linked against the shared library rather than its own copy.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&l_qs), &info), 0);
    const std::string library = info.dli_fname;
    ASSERT_NE(library.find("Quorvel_LiDAR"), std::string::npos) << library;
    for (const std::string &file : {library, std::string(CELLSTAT_BIN)}) {
        // `nm -D --defined-only` lists the dynamic symbols that a file defines. A line ending in "
        // T name" marks a text-section function exported under its plain, unmangled name.
        RunResult r = runShell("nm -D --defined-only '" + file + "'");
        ASSERT_EQ(r.status, 0) << file;
        for (const char *name : {"l_qs", "l_quicksort", "l_parallel_qs", "l_parallel_quicksort", "d_qs",
                                 "d_quicksort", "d_parallel_qs", "d_parallel_quicksort"})
            EXPECT_NE(r.out.find(std::string(" T ") + name + "\n"), std::string::npos) << name << " in " << file;
    }
}

} // namespace
