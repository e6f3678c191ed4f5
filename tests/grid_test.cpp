// Grid geometry, cell ids, counts per cell, row offsets and the ranking of
// the returns into cell order.
#include "exit_expect.h"
#include "las_writer.h"
#include "run_state.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const std::string kCreating = "\r... Creating indices ..." + std::string(52, ' ') + "\r";
const std::string kCounting = "... Computing return frequency per raster cell ..." + std::string(25, ' ') + "\r";
const std::string kLargest =
    "... Computing largest return frequency across all raster cells ..." + std::string(12, ' ') + "\r";
const std::string kSorting = "... Sorting indices ..." + std::string(55, ' ') + "\r";

std::string outsideLine(unsigned n)
{
    return "\r" + std::to_string(n) +
           " returns lay outside the bounding box of the LAS header and were left out of every raster\n";
}

struct World {
    double x, y;
};

struct Bounds {
    double minX, maxX, minY, maxY;
};

// A run state holding a header and the X and Y columns, as point loading
// leaves them; released like the run sequence releases it.
struct GridRun {
    RunState rs;

    GridRun(const Bounds &b, double resolution, const std::vector<World> &points, double scale = 0.01,
            double xOffset = 0, double yOffset = 0)
    {
        rs._ph12 = static_cast<LAS12Header *>(calloc(1, sizeof(LAS12Header)));
        rs._ph12->XScaleFactor = rs._ph12->YScaleFactor = rs._ph12->ZScaleFactor = scale;
        rs._ph12->XOffset = xOffset;
        rs._ph12->YOffset = yOffset;
        rs._ph12->MinX = b.minX;
        rs._ph12->MaxX = b.maxX;
        rs._ph12->MinY = b.minY;
        rs._ph12->MaxY = b.maxY;
        rs._ph12->MinZ = -3.25;
        rs._ph12->MaxZ = 41.5;
        rs._resolution = resolution;
        setPoints(points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            rs._vecX[i] = static_cast<int32_t>(std::llround((points[i].x - xOffset) / scale));
            rs._vecY[i] = static_cast<int32_t>(std::llround((points[i].y - yOffset) / scale));
        }
    }

    void setPoints(size_t n)
    {
        free(rs._vecX);
        free(rs._vecY);
        rs._nReturns = static_cast<uint32_t>(n);
        rs._vecX = static_cast<int32_t *>(malloc(sizeof(int32_t) * (n ? n : 1)));
        rs._vecY = static_cast<int32_t *>(malloc(sizeof(int32_t) * (n ? n : 1)));
    }

    ~GridRun() { releaseRunState(rs); }

    // Grid, cell ids, counts and the largest count, as the run sequence does;
    // returns what they printed.
    std::string index()
    {
        testing::internal::CaptureStdout();
        generateIndex(rs);
        cmpCellFrequency(rs);
        cmpMaxCellFrequency(rs, rs._rasterCellCount);
        return testing::internal::GetCapturedStdout();
    }

    uint32_t cells() const { return rs._nRasterRows * rs._nRasterCols; }
    std::vector<uint32_t> ids() const { return {rs._xyIndex, rs._xyIndex + rs._nReturns}; }
    std::vector<int32_t> counts() const { return {rs._rasterCellCount, rs._rasterCellCount + cells()}; }
    std::vector<int32_t> rowOffsets() const
    {
        return {rs._rasterRowCellCount, rs._rasterRowCellCount + rs._nRasterRows};
    }
};

// After ranking, the returns of cell (row, column) must hold exactly the
// positions from the row's offset plus the counts of the cells west of it,
// onwards for the cell's count; returns outside the grid come after all of them.
void expectCellRuns(const GridRun &g, const std::vector<uint32_t> &ids, const std::vector<uint32_t> &ranks)
{
    const RunState &rs = g.rs;
    const uint32_t n = rs._nReturns, cols = rs._nRasterCols, ncells = g.cells();
    std::vector<int64_t> start(ncells);
    for (uint32_t r = 0; r < rs._nRasterRows; ++r) {
        int64_t s = rs._rasterRowCellCount[r];
        for (uint32_t c = 0; c < cols; ++c) {
            start[r * cols + c] = s;
            s += rs._rasterCellCount[r * cols + c];
        }
    }
    int64_t counted = 0;
    for (uint32_t c = 0; c < ncells; ++c)
        counted += rs._rasterCellCount[c];

    std::vector<char> taken(n, 0);
    size_t misplaced = 0, repeated = 0, outOfRange = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t rank = ranks[i];
        if (rank >= n) {
            ++outOfRange;
            continue;
        }
        repeated += taken[rank]++ != 0;
        if (ids[i] < ncells) {
            const int64_t s = start[ids[i]];
            misplaced += !(rank >= s && rank < s + rs._rasterCellCount[ids[i]]);
        } else {
            misplaced += rank < counted;
        }
    }
    EXPECT_EQ(outOfRange, 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(misplaced, 0u);
}

TEST(GridGeometry, SnapsBoundsOutwardToTheCellSize)
{
    struct Case {
        Bounds header;
        double resolution;
        Bounds snapped;
        uint32_t cols, rows;
    };
    const Case cases[] = {
        {{1003.7, 1010.2, 2000, 2006}, 2, {1002, 1012, 2000, 2006}, 5, 3},
        {{1000, 1010, 2001, 2001.5}, 2, {1000, 1010, 2000, 2002}, 5, 1},
        {{-7.5, -0.5, -3.2, 3.2}, 2, {-8, 0, -4, 4}, 4, 4},
        {{500000.37, 500100.12, 4100000.01, 4100050}, 0.25, {500000.25, 500100.25, 4100000, 4100050}, 400, 200},
        // A cell size without an exact binary value: the quotient is close
        // to, not exactly, a whole number.
        {{0.95, 2.05, 0.31, 0.59}, 0.3, {0.9, 2.1, 0.3, 0.6}, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "header X " << c.header.minX << " to " << c.header.maxX << ", Y "
                                        << c.header.minY << " to " << c.header.maxY << ", cell " << c.resolution);
        GridRun g(c.header, c.resolution, {{c.header.minX, c.header.minY}});
        LAS12Header before = *g.rs._ph12;
        g.index();
        const LAS12Header &h = *g.rs._ph12;
        EXPECT_DOUBLE_EQ(h.MinX, c.snapped.minX);
        EXPECT_DOUBLE_EQ(h.MaxX, c.snapped.maxX);
        EXPECT_DOUBLE_EQ(h.MinY, c.snapped.minY);
        EXPECT_DOUBLE_EQ(h.MaxY, c.snapped.maxY);
        EXPECT_EQ(g.rs._nRasterCols, c.cols);
        EXPECT_EQ(g.rs._nRasterRows, c.rows);
        // Nothing but the four horizontal bounds changes.
        before.MinX = h.MinX;
        before.MaxX = h.MaxX;
        before.MinY = h.MinY;
        before.MaxY = h.MaxY;
        EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0);
    }
}

TEST(CellAssignment, EdgesAndInnerBoundaries)
{
    // 5 columns and 3 rows of 2 units; ids run row by row from the north-west.
    struct Case {
        World at;
        uint32_t id;
    };
    const Case cases[] = {
        {{1000, 2000}, 10},       // south-west corner
        {{1010, 2006}, 4},        // north-east corner: both far edges
        {{1010, 2000}, 14},       // eastern edge, south row
        {{1000, 2006}, 0},        // northern edge, west column
        {{1002, 2002}, 6},        // inner boundaries go east and north
        {{1001.99, 2001.99}, 10}, // just short of them
        {{1009.99, 2005.99}, 4},
        {{1005.5, 2003.25}, 7},
        {{1008, 2004}, 4},
    };
    std::vector<World> points;
    for (const Case &c : cases)
        points.push_back(c.at);
    GridRun g({1000, 1010, 2000, 2006}, 2, points);
    EXPECT_EQ(g.index(), kCreating + kCounting + kLargest);
    ASSERT_EQ(g.rs._nRasterCols, 5u);
    ASSERT_EQ(g.rs._nRasterRows, 3u);
    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(g.rs._xyIndex[i], cases[i].id) << "return at " << points[i].x << ", " << points[i].y;
}

TEST(CellAssignment, ThreeByTwoGridCornerCells)
{
    GridRun g({0, 3, 0, 2}, 1, {{2.5, 1.5}, {0.5, 0.5}, {2.5, 0.5}, {0.5, 1.5}, {1.5, 1.5}});
    g.index();
    ASSERT_EQ(g.rs._nRasterCols, 3u);
    ASSERT_EQ(g.rs._nRasterRows, 2u);
    EXPECT_EQ(g.ids(), (std::vector<uint32_t>{2, 3, 5, 0, 1}));
}

TEST(CellCounts, CountsRowOffsetsAndLargestCount)
{
    struct Case {
        const char *name;
        Bounds header;
        std::vector<World> points;
        std::vector<int32_t> counts, rowOffsets;
        uint32_t maxFreq;
    };
    const Case cases[] = {
        {"3 x 2 grid",
         {0, 3, 0, 2},
         {{0.5, 1.5}, {2.5, 1.5}, {2.2, 1.8}, {0.5, 0.5}, {0.1, 0.9}, {0.9, 0.1}, {0, 0}},
         {1, 0, 2, 4, 0, 0},
         {0, 3},
         4},
        {"one row", {0, 4, 0, 1}, {{3.5, 0.5}, {0, 0}, {3, 1}, {3.9, 0.2}}, {1, 0, 0, 3}, {0}, 3},
        {"all returns in the southern row",
         {0, 2, 0, 3},
         {{0.5, 0.5}, {1.5, 0.2}, {1.1, 0}, {0, 0.99}},
         {0, 0, 0, 0, 2, 2},
         {0, 0, 0},
         2},
        {"all returns in one cell",
         {0, 3, 0, 3},
         {{1.5, 1.5}, {1.2, 1.7}, {1, 1}, {1.99, 1.99}, {1.5, 1.0}},
         {0, 0, 0, 0, 5, 0, 0, 0, 0},
         {0, 0, 5},
         5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GridRun g(c.header, 1, c.points);
        g.index();
        EXPECT_EQ(g.counts(), c.counts);
        EXPECT_EQ(g.rowOffsets(), c.rowOffsets);
        EXPECT_EQ(g.rs._maxFreq, c.maxFreq);
    }
}

TEST(GridGeometry, AxisWithZeroExtentGetsOneCell)
{
    struct Case {
        const char *name;
        std::vector<World> points;
        uint32_t cols, rows;
        std::vector<uint32_t> ids;
        std::vector<int32_t> rowOffsets;
    };
    const Case cases[] = {
        {"single return on a cell corner", {{1000, 2000}}, 1, 1, {0}, {0}},
        {"single return inside a cell", {{1001.3, 2003.7}}, 1, 1, {0}, {0}},
        {"returns on one easting", {{1000, 2000}, {1000, 2003}, {1000, 2005.99}}, 1, 3, {2, 1, 0}, {0, 1, 2}},
        {"returns on one northing", {{1000.5, 2004}, {1007, 2004}}, 4, 1, {0, 3}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The header encloses the returns exactly, as a writer derives it.
        Bounds b{c.points[0].x, c.points[0].x, c.points[0].y, c.points[0].y};
        for (const World &p : c.points) {
            b.minX = std::min(b.minX, p.x);
            b.maxX = std::max(b.maxX, p.x);
            b.minY = std::min(b.minY, p.y);
            b.maxY = std::max(b.maxY, p.y);
        }
        GridRun g(b, 2, c.points);
        EXPECT_EQ(g.index(), kCreating + kCounting + kLargest);
        EXPECT_EQ(g.rs._nRasterCols, c.cols);
        EXPECT_EQ(g.rs._nRasterRows, c.rows);
        EXPECT_EQ(g.ids(), c.ids);
        EXPECT_EQ(g.rowOffsets(), c.rowOffsets);
    }
}

TEST(CellAssignment, ReturnsOutsideTheHeaderBox)
{
    // Header box 1000..1010 x 2000..2010 with cells of 2: 5 x 5. The offsets
    // put the returns off the 0.01 lattice of the bounds, so some fall a
    // fraction of a step outside: up to half a step they take the edge cell,
    // farther out they are left out.
    struct Case {
        double xOffset, yOffset;
        std::vector<World> points;
        std::vector<uint32_t> ids; // 25: left out
        unsigned outside;
    };
    const uint32_t out = 25;
    const Case cases[] = {
        {0.004,
         0.006,
         {{999.994, 2005.006},    // 0.006 west: out
          {1010.004, 2005.006},   // 0.004 east: eastern column
          {1005.004, 1999.996},   // 0.004 south: southern row
          {1005.004, 2010.006},   // 0.006 north: out
          {1000.004, 2009.996},   // inside, north-west cell
          {5000.004, 2005.006}}, // far east: out
         {out, 14, 22, out, 0, out},
         3},
        {-0.004,
         -0.006,
         {{999.996, 2004.994},  // 0.004 west: western column
          {1010.006, 2004.994}, // 0.006 east: out
          {1004.996, 1999.994}, // 0.006 south: out
          {1004.996, 2010.004}, // 0.004 north: northern row
          {1009.996, 2000.004}}, // inside, south-east cell
         {10, out, out, 2, 24},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offsets " << c.xOffset << ", " << c.yOffset);
        GridRun g({1000, 1010, 2000, 2010}, 2, c.points, 0.01, c.xOffset, c.yOffset);
        EXPECT_EQ(g.index(), kCreating + outsideLine(c.outside) + kCounting + kLargest);
        ASSERT_EQ(g.cells(), 25u);
        EXPECT_EQ(g.ids(), c.ids);

        int64_t counted = 0;
        for (int32_t n : g.counts())
            counted += n;
        EXPECT_EQ(counted, static_cast<int64_t>(c.points.size() - c.outside));

        const std::vector<uint32_t> ids = g.ids();
        testing::internal::CaptureStdout();
        sortIndex(g.rs, g.rs._xyIndex);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kSorting);
        expectCellRuns(g, ids, g.ids());
    }
}

TEST(CellAssignment, ReturnsOutsideTheHeaderBoxAreLeftOutOfEveryRaster)
{
    TempDir dir;
    LasFixture fx;
    fx.points = {{100050, 200050, 1000}, {100150, 200150, 2000}, {100150, 200050, 3000},
                 {100350, 200050, 9900}}; // the last lies east of the header's box
    fx.adjust = [](LAS12Header &h) { h.MaxX = 1002; };
    writeLas(dir / "a.las", fx);
    RunResult r = runCellstat({dir / "a.las", "1", dir / "out", "ASCII", "-CNT", "-Hmax"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(outsideLine(1)), std::string::npos) << r.out;

    const std::string header = "ncols 2\nnrows 2\nxllcorner 1000.00\nyllcorner 2000.00\ncellsize 1.000000\n"
                               "NODATA_VALUE -9999\n";
    EXPECT_EQ(readFile(dir / "out_ReturnCount.asc"), header + "-9999 1 \n1 1 \n");
    EXPECT_EQ(readFile(dir / "out_MaxHeight.asc"), header + "-9999.000000 20.000000 \n10.000000 30.000000 \n");
}

TEST(GridLimitsDeathTest, RefusesGridsBeyondTheCellIdRangeAndInvalidBounds)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Bounds header;
        double resolution;
        std::string message;
    };
    const std::string tooMany = " would hold more than 2147483647 cells; choose a larger cell size\n";
    const Case cases[] = {
        {{0, 50000, 0, 50000}, 1, "\nA grid of 50000 rows and 50000 columns of cell size 1.000000" + tooMany},
        // 65536 x 65537 cells wrap to 65536 in 32 bits.
        {{0, 32768.5, 0, 32768}, 0.5, "\nA grid of 65536 rows and 65537 columns of cell size 0.500000" + tooMany},
        {{0, 2147483648.0, 5, 5}, 1, "\nA grid of 1 rows and 2147483648 columns of cell size 1.000000" + tooMany},
        {{0, 10, 0, inf}, 1,
         "\nThe bounding box in the LAS header (X 0.000000 to 10.000000, Y 0.000000 to inf) is not a valid "
         "extent\n"},
        {{nan, 10, 0, 10}, 1,
         "\nThe bounding box in the LAS header (X nan to 10.000000, Y 0.000000 to 10.000000) is not a valid "
         "extent\n"},
        {{10, 0, 0, 10}, 1,
         "\nThe bounding box in the LAS header (X 10.000000 to 0.000000, Y 0.000000 to 10.000000) is not a "
         "valid extent\n"},
        {{0, 10, 7, 6.5}, 1,
         "\nThe bounding box in the LAS header (X 0.000000 to 10.000000, Y 7.000000 to 6.500000) is not a "
         "valid extent\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        GridRun g(c.header, c.resolution, {{0, 0}});
        // The ids of four billion returns cannot be allocated here: the run
        // must end on the grid before it tries.
        g.rs._nReturns = 4000000000u;
        EXPECT_EXIT_PRINTING(generateIndex(g.rs), kCreating + c.message);
        g.rs._nReturns = 1;
    }
}

TEST(GridLimits, LargestGridThatFitsIsAccepted)
{
    // One row of 2147483647 cells: the largest cell count ids can hold as
    // signed keys. Only the ids are allocated, so this stays small.
    GridRun g({0, 2147483647.0, 5, 5}, 1, {{2147483646, 5}, {0, 5}}, 1);
    testing::internal::CaptureStdout();
    generateIndex(g.rs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kCreating);
    EXPECT_EQ(g.rs._nRasterRows, 1u);
    EXPECT_EQ(g.rs._nRasterCols, 2147483647u);
    EXPECT_EQ(g.ids(), (std::vector<uint32_t>{2147483646u, 0}));
}

TEST(CellOrder, RanksOfCellIds)
{
    struct Case {
        std::vector<uint32_t> ids, ranks;
    };
    const Case cases[] = {
        {{5, 2, 5, 0}, {2, 1, 3, 0}},
        {{3, 0, 3, 3, 1}, {3, 0, 4, 2, 1}},
        {{4, 4, 4, 4}, {2, 3, 0, 1}},
        {{0, 1, 2}, {0, 1, 2}},
        {{7}, {0}},
    };
    for (const Case &c : cases) {
        RunState rs;
        rs._nReturns = static_cast<uint32_t>(c.ids.size());
        std::vector<uint32_t> vec = c.ids;
        testing::internal::CaptureStdout();
        sortIndex(rs, vec.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kSorting);
        EXPECT_EQ(vec, c.ranks) << "ids " << testing::PrintToString(c.ids);
    }
}

TEST(CellOrder, EachCellsReturnsTakeTheRunOfItsCountAndRowOffset)
{
    struct Case {
        const char *name;
        Bounds header;
        std::vector<World> points;
    };
    const Case cases[] = {
        // Cell ids [3, 0, 3, 3, 1] on one row of four cells.
        {"one row", {0, 4, 0, 1}, {{3.5, 0.5}, {0.5, 0.5}, {3.1, 0.1}, {3.9, 0.9}, {1.5, 0.5}}},
        {"3 x 3 grid",
         {0, 3, 0, 3},
         {{2.5, 0.5}, {0.5, 2.5}, {1.5, 1.5}, {2.5, 0.5}, {0.5, 0.5}, {1.5, 1.5}, {2.9, 2.9}, {1.5, 1.5},
          {0.1, 2.1}, {2.2, 0.2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GridRun g(c.header, 1, c.points);
        g.index();
        const std::vector<uint32_t> ids = g.ids();
        testing::internal::CaptureStdout();
        sortIndex(g.rs, g.rs._xyIndex);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kSorting);
        expectCellRuns(g, ids, g.ids());
    }
}

// Ids, counts, row offsets, the largest count, the printed lines and the
// ranks must not depend on the number of threads; above one million
// returns the loops run on the whole team.
TEST(CellIndex, SameResultsWithOneAndTwoThreads)
{
    const uint32_t n = 1200001;
    const unsigned outside = 13;
    struct Result {
        std::vector<uint32_t> ids, ranks;
        std::vector<int32_t> counts, rowOffsets;
        uint32_t maxFreq;
        std::string printed;
    };
    const int defaultThreads = omp_get_max_threads();
    Result results[2];
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(t + 1);
        // 37 x 23 cells of 1.5 units; returns on a 0.01 lattice, every
        // 100000th east of the box.
        GridRun g({0, 55.5, 0, 34.5}, 1.5, {});
        g.setPoints(n);
        uint64_t state = 12345;
        for (uint32_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            g.rs._vecX[i] = static_cast<int32_t>((state >> 33) % 5551);
            g.rs._vecY[i] = static_cast<int32_t>((state >> 13) % 3451);
            if (i % 100000 == 0)
                g.rs._vecX[i] = 6000;
        }
        Result &res = results[t];
        res.printed = g.index();
        res.ids = g.ids();
        res.counts = g.counts();
        res.rowOffsets = g.rowOffsets();
        res.maxFreq = g.rs._maxFreq;
        testing::internal::CaptureStdout();
        sortIndex(g.rs, g.rs._xyIndex);
        res.printed += testing::internal::GetCapturedStdout();
        res.ranks = g.ids();

        SCOPED_TRACE(testing::Message() << t + 1 << " thread(s)");
        ASSERT_EQ(g.cells(), 37u * 23u);
        EXPECT_EQ(res.printed, kCreating + outsideLine(outside) + kCounting + kLargest + kSorting);
        std::vector<int64_t> expectedCounts(g.cells(), 0);
        for (uint32_t id : res.ids)
            if (id < g.cells())
                ++expectedCounts[id];
        EXPECT_EQ(std::vector<int64_t>(res.counts.begin(), res.counts.end()), expectedCounts);
        expectCellRuns(g, res.ids, res.ranks);
    }
    omp_set_num_threads(defaultThreads);

    EXPECT_TRUE(results[0].ids == results[1].ids);
    EXPECT_TRUE(results[0].counts == results[1].counts);
    EXPECT_EQ(results[0].rowOffsets, results[1].rowOffsets);
    EXPECT_EQ(results[0].maxFreq, results[1].maxFreq);
    EXPECT_EQ(results[0].printed, results[1].printed);
    EXPECT_TRUE(results[0].ranks == results[1].ranks);
}

} // namespace
