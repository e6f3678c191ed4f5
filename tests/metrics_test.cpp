// Cell statistics of the four attribute families, read back from the rasters
// the tool writes, and which rasters a run writes in which order.
#include "las_writer.h"
#include "run_state.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Reading what a run left behind.

std::vector<float> readFlt(const std::string &path)
{
    const std::string bytes = readFile(path);
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The "... Writing ..." announcements in the order printed; progress lines
// share the console line through carriage returns, so both split.
std::vector<std::string> writingMessages(const std::string &out)
{
    std::vector<std::string> messages;
    size_t start = 0;
    for (size_t i = 0; i <= out.size(); ++i) {
        if (i == out.size() || out[i] == '\n' || out[i] == '\r') {
            std::string piece = out.substr(start, i - start);
            if (piece.rfind("... Writing", 0) == 0)
                messages.push_back(piece);
            start = i + 1;
        }
    }
    return messages;
}

// Every raster of a run without metric options, in the order written, with
// the words its announcement uses.
struct RasterName {
    const char *suffix;
    const char *what;
};

const RasterName kAllRasters[35] = {
    {"_ReturnCount", "frequency"},
    {"_MeanHeight", "mean height"},
    {"_MinHeight", "minimum height"},
    {"_MaxHeight", "maximum height"},
    {"_StDevHeight", "height standard deviation"},
    {"_MedianHeight", "median height"},
    {"_10percHeight", "height 10%-ile"},
    {"_20percHeight", "height 20%-ile"},
    {"_30percHeight", "height 30%-ile"},
    {"_40percHeight", "height 40%-ile"},
    {"_50percHeight", "height 50%-ile"},
    {"_60percHeight", "height 60%-ile"},
    {"_70percHeight", "height 70%-ile"},
    {"_80percHeight", "height 80%-ile"},
    {"_90percHeight", "height 90%-ile"},
    {"_MeanIntensity", "mean intensity"},
    {"_MinIntensity", "minimum intensity"},
    {"_MaxIntensity", "maximum intensity"},
    {"_StDevIntensity", "intensity standard deviation"},
    {"_MedianIntensity", "median intensity"},
    {"_10percIntensity", "intensity 10%-ile"},
    {"_20percIntensity", "intensity 20%-ile"},
    {"_30percIntensity", "intensity 30%-ile"},
    {"_40percIntensity", "intensity 40%-ile"},
    {"_50percIntensity", "intensity 50%-ile"},
    {"_60percIntensity", "intensity 60%-ile"},
    {"_70percIntensity", "intensity 70%-ile"},
    {"_80percIntensity", "intensity 80%-ile"},
    {"_90percIntensity", "intensity 90%-ile"},
    {"_MeanReturnNumber", "mean return number"},
    {"_StDevReturnNumber", "return number standard deviation"},
    {"_MedianReturnNumber", "median return number"},
    {"_MeanUserData", "mean user data"},
    {"_StDevUserData", "user data standard deviation"},
    {"_MedianUserData", "median user data"},
};

std::string announcement(const std::string &suffix, bool ascii)
{
    for (const RasterName &r : kAllRasters)
        if (suffix == r.suffix) {
            std::string text = std::string("... Writing cell ") + r.what +
                               (ascii ? " into an ASCII raster file ..." : " into a binary raster file ...");
            // The count line is padded to cover the progress line before it.
            if (suffix == "_ReturnCount")
                text += std::string(23, ' ');
            return text;
        }
    ADD_FAILURE() << "no raster " << suffix;
    return "";
}

// The two files of each float grid raster, sorted like a directory listing.
std::vector<std::string> floatGridFiles(const std::string &prefix, const std::vector<std::string> &suffixes)
{
    std::vector<std::string> names;
    for (const std::string &s : suffixes) {
        names.push_back(prefix + s + ".flt");
        names.push_back(prefix + s + ".hdr");
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// The cells fixture: a 2 x 4 grid of 10-unit cells holding 0, 1, 2, 3, 4 and
// 10 returns, a cell of equal values and a cell of zeros (whose heights are
// equal too, but not representable as floats).
//
//   id 0: empty   id 1: 1 return   id 2: 2 returns   id 3: 3 returns
//   id 4: 4       id 5: 10         id 6: 3 equal     id 7: 2 zeros
//
// Heights are stored Z with scale 0.01 and offset 100, so stored 0 is 100.0.

struct CellValues {
    std::vector<int32_t> z;
    std::vector<uint16_t> intensity;
    std::vector<uint8_t> retNum;
    std::vector<uint8_t> userData;
};

const CellValues kCells[8] = {
    {{}, {}, {}, {}},
    {{250}, {65535}, {7}, {255}},
    {{0, 100}, {10, 13}, {1, 2}, {0, 255}},
    {{300, 100, 200}, {30, 10, 20}, {1, 2, 1}, {9, 3, 6}},
    {{-100, 200, 0, 100}, {40, 10, 30, 20}, {3, 1, 4, 2}, {200, 100, 50, 150}},
    {{700, 200, 1000, 400, 100, 900, 300, 600, 800, 500},
     {7, 2, 10, 4, 1, 9, 3, 6, 8, 5},
     {2, 5, 1, 7, 3, 0, 6, 4, 7, 5},
     {70, 20, 100, 40, 10, 90, 30, 60, 80, 50}},
    {{50, 50, 50}, {7, 7, 7}, {3, 3, 3}, {42, 42, 42}},
    {{1, 1}, {0, 0}, {0, 0}, {0, 0}},
};

LasFixture cellsFixture()
{
    LasFixture fx;
    fx.offset[2] = 100.0;
    // Emitted round-robin over the cells, from the last cell back, so that
    // load order is far from cell order.
    for (size_t j = 0; j < 10; ++j)
        for (int id = 7; id >= 0; --id) {
            const CellValues &c = kCells[id];
            if (j >= c.z.size())
                continue;
            const int row = id / 4, col = id % 4;
            TestPoint p;
            p.x = static_cast<int32_t>(100 * (10 * col + 1) + 50 * j);
            p.y = static_cast<int32_t>(100 * (row == 0 ? 15 : 5) + 25 * j);
            p.z = c.z[j];
            p.intensity = c.intensity[j];
            // The high bits (number of returns) must not leak into the return number.
            p.bitfield = static_cast<uint8_t>(c.retNum[j] | (j % 2 == 1 ? 0x38 : 0));
            p.userData = c.userData[j];
            fx.points.push_back(p);
        }
    return fx;
}

constexpr float kNoData = -9999.0f;
// Marks a value checked by a test of its own.
const float kOwnCheck = std::numeric_limits<float>::quiet_NaN();

struct Expected {
    float mean, min, max, stdev, median;
    float perc[9];
};

const Expected kEmpty = {kNoData, kNoData, kNoData, kNoData, kNoData,
                         {kNoData, kNoData, kNoData, kNoData, kNoData, kNoData, kNoData, kNoData, kNoData}};

Expected allEqual(float v, float stdev = 0.0f) { return {v, v, v, stdev, v, {v, v, v, v, v, v, v, v, v}}; }

const Expected kHeight[8] = {
    kEmpty,
    allEqual(102.5f),
    {100.5f, 100.0f, 101.0f, 0.70710678f, 100.5f, {100, 100, 100, 100, 101, 101, 101, 101, 101}},
    {102.0f, 101.0f, 103.0f, 1.0f, 102.0f, {101, 101, 101, 102, 102, 102, 103, 103, 103}},
    // n = 4: percentile positions 0 0 1 1 2 2 2 3 3; the 50th is not an average.
    {100.5f, 99.0f, 102.0f, 1.2909944f, 100.5f, {99, 99, 100, 100, 101, 101, 101, 102, 102}},
    {105.5f, 101.0f, 110.0f, 3.0276504f, 105.5f, {102, 103, 104, 105, 106, 107, 108, 109, 110}},
    // 100.5 is a float, so the deviations from the float mean are exactly 0.
    allEqual(100.5f),
    // 100.01 is not: see StDevComesFromTheStoredFloatMean.
    allEqual(100.01f, kOwnCheck),
};

const Expected kIntensity[8] = {
    kEmpty,
    allEqual(65535.0f),
    {11.5f, 10, 13, 2.1213203f, 11.5f, {10, 10, 10, 10, 13, 13, 13, 13, 13}},
    {20, 10, 30, 10, 20, {10, 10, 10, 20, 20, 20, 30, 30, 30}},
    {25, 10, 40, 12.909944f, 25, {10, 10, 20, 20, 30, 30, 30, 40, 40}},
    // Values 1 .. 10: median 5.5, 10th percentile 2, 50th 6, 90th 10.
    {5.5f, 1, 10, 3.0276504f, 5.5f, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
    allEqual(7.0f),
    allEqual(0.0f),
};

// Return number and user data have mean, standard deviation and median only.
struct Moments {
    float mean, stdev, median;
};

const Moments kReturnNumber[8] = {
    {kNoData, kNoData, kNoData},
    {7, 0, 7},
    {1.5f, 0.70710678f, 1.5f},
    {1.3333334f, 0.57735027f, 1.0f},
    {2.5f, 1.2909944f, 2.5f},
    {4.0f, 2.4494897f, 4.5f},
    {3, 0, 3},
    {0, 0, 0},
};

const Moments kUserData[8] = {
    {kNoData, kNoData, kNoData},
    {255, 0, 255},
    {127.5f, 180.31223f, 127.5f},
    {6, 3, 6},
    {125, 64.549722f, 125},
    {55, 30.276504f, 55},
    {42, 0, 42},
    {0, 0, 0},
};

// Zero and the empty-cell value are exact by definition; everything else
// may differ from the hand-worked figure by float rounding.
void expectCell(float expected, float actual)
{
    if (std::isnan(expected))
        return;
    if (expected == 0.0f || expected == kNoData)
        EXPECT_EQ(actual, expected);
    else
        EXPECT_FLOAT_EQ(actual, expected);
}

// One FLOAT run of the cells fixture with every metric, shared by the tests
// that read its rasters.
class CellStatistics : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        writeLas(*dir_ / "cells.las", cellsFixture());
        RunResult r = runCellstat({*dir_ / "cells.las", "10", *dir_ / "all", "FLOAT"});
        status_ = r.status;
        out_ = new std::string(r.out);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        delete out_;
        dir_ = nullptr;
        out_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(status_, 0) << *out_; }

    static std::vector<float> raster(const std::string &suffix)
    {
        std::vector<float> v = readFlt(*dir_ / ("all" + suffix + ".flt"));
        EXPECT_EQ(v.size(), 8u) << suffix;
        v.resize(8, std::numeric_limits<float>::quiet_NaN());
        return v;
    }

    void checkFourteen(const char *family, const Expected (&want)[8])
    {
        const std::string f = family;
        std::vector<std::pair<std::string, std::vector<float>>> stats = {
            {"_Mean" + f, {}}, {"_Min" + f, {}}, {"_Max" + f, {}}, {"_StDev" + f, {}}, {"_Median" + f, {}}};
        for (int p = 10; p <= 90; p += 10)
            stats.push_back({"_" + std::to_string(p) + "perc" + f, {}});
        for (auto &s : stats)
            s.second = raster(s.first);
        for (int id = 0; id < 8; ++id) {
            const Expected &e = want[id];
            const float flat[14] = {e.mean,    e.min,     e.max,     e.stdev,   e.median,
                                    e.perc[0], e.perc[1], e.perc[2], e.perc[3], e.perc[4],
                                    e.perc[5], e.perc[6], e.perc[7], e.perc[8]};
            for (size_t s = 0; s < stats.size(); ++s) {
                SCOPED_TRACE(stats[s].first + " cell " + std::to_string(id));
                expectCell(flat[s], stats[s].second[id]);
            }
        }
    }

    void checkThree(const char *family, const Moments (&want)[8])
    {
        const std::string f = family;
        const std::vector<float> mean = raster("_Mean" + f), stdev = raster("_StDev" + f),
                                 median = raster("_Median" + f);
        for (int id = 0; id < 8; ++id) {
            SCOPED_TRACE(f + " cell " + std::to_string(id));
            expectCell(want[id].mean, mean[id]);
            expectCell(want[id].stdev, stdev[id]);
            expectCell(want[id].median, median[id]);
        }
    }

    static TempDir *dir_;
    static std::string *out_;
    static int status_;
};

TempDir *CellStatistics::dir_ = nullptr;
std::string *CellStatistics::out_ = nullptr;
int CellStatistics::status_ = -1;

TEST_F(CellStatistics, FixtureHoldsTheIntendedCellCounts)
{
    const std::vector<float> counts = raster("_ReturnCount");
    const float want[8] = {kNoData, 1, 2, 3, 4, 10, 3, 2};
    for (int id = 0; id < 8; ++id)
        EXPECT_EQ(counts[id], want[id]) << "cell " << id;
}

TEST_F(CellStatistics, HeightsDecodedWithScaleAndOffset) { checkFourteen("Height", kHeight); }

TEST_F(CellStatistics, Intensity) { checkFourteen("Intensity", kIntensity); }

TEST_F(CellStatistics, ReturnNumber) { checkThree("ReturnNumber", kReturnNumber); }

TEST_F(CellStatistics, UserData) { checkThree("UserData", kUserData); }

TEST_F(CellStatistics, StDevComesFromTheStoredFloatMean)
{
    // Two equal heights of 100.01: the double mean is 100.01 itself, the float
    // mean is not, so the deviations are not zero but stay below one float step.
    const float stdev = raster("_StDevHeight")[7];
    const float mean = raster("_MeanHeight")[7];
    EXPECT_GT(stdev, 0.0f);
    EXPECT_LT(stdev, std::nextafter(mean, 1000.0f) - mean);
}

// ---------------------------------------------------------------------------
// Minimum and maximum start from 999999 and -999999 once a cell has two
// returns; a single return is reported as it is.

TEST(MinMaxStart, ValuesBeyondTheStartValuesAreNotReported)
{
    TempDir dir;
    LasFixture fx;
    // Stored Z x 0.01: 3000000 and 3000001, their negatives, and one alone.
    fx.points = {{100, 500, 300000000}, {200, 500, 300000100},
                 {1100, 500, -300000000}, {1200, 500, -300000100},
                 {2100, 500, 300000000}};
    writeLas(dir / "far.las", fx);
    RunResult r = runCellstat({dir / "far.las", "10", dir / "far", "FLOAT", "-Hmin", "-Hmax"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<float> min = readFlt(dir / "far_MinHeight.flt");
    const std::vector<float> max = readFlt(dir / "far_MaxHeight.flt");
    ASSERT_EQ(min.size(), 3u);
    ASSERT_EQ(max.size(), 3u);
    EXPECT_EQ(min[0], 999999.0f);
    EXPECT_EQ(max[0], 3000001.0f);
    EXPECT_EQ(min[1], -3000001.0f);
    EXPECT_EQ(max[1], -999999.0f);
    EXPECT_EQ(min[2], 3000000.0f);
    EXPECT_EQ(max[2], 3000000.0f);
}

// ---------------------------------------------------------------------------
// Heights above a DEM. Z scale 0.25 and offset 100; the two cells lie on DEM
// cells of 150.0 and 50.5.

TEST(HeightAboveDem, EveryHeightStatisticIsMeasuredFromTheGround)
{
    TempDir dir;
    LasFixture fx;
    fx.scale[2] = 0.25;
    fx.offset[2] = 100.0;
    // Elevations 300, 302, 301 in the west cell, 100 .. 103.75 in the east.
    fx.points = {{200, 500, 800}, {300, 500, 808}, {400, 500, 804},
                 {1200, 500, 0}, {1300, 500, 5}, {1400, 500, 10}, {1500, 500, 15}};
    writeLas(dir / "plot.las", fx);
    DemFixture dem;
    dem.ncols = 2;
    dem.nrows = 1;
    dem.cellsize = 10;
    dem.values = {150.0f, 50.5f};
    writeAsciiDem(dir / "ground.asc", dem);

    struct Case {
        bool withDem;
        float west[7], east[7]; // mean, min, max, stdev, median, 10th, 90th
    };
    const Case cases[] = {
        {true, {151, 150, 152, 1, 151, 150, 152}, {51.375f, 49.5f, 53.25f, 1.6137431f, 51.375f, 49.5f, 53.25f}},
        {false, {301, 300, 302, 1, 301, 300, 302}, {101.875f, 100, 103.75f, 1.6137431f, 101.875f, 100, 103.75f}},
    };
    const char *suffixes[7] = {"_MeanHeight",   "_MinHeight",    "_MaxHeight",   "_StDevHeight",
                               "_MedianHeight", "_10percHeight", "_90percHeight"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.withDem ? "with DEM" : "without DEM");
        std::vector<std::string> args = {dir / "plot.las", "10", dir / "h", "FLOAT",
                                         "-Hmean", "-Hmin", "-Hmax", "-Hstdev", "-Hmedian", "-H10", "-H90"};
        if (c.withDem) {
            args.push_back("-DEM");
            args.push_back(dir / "ground.asc");
        }
        RunResult r = runCellstat(args);
        ASSERT_EQ(r.status, 0) << r.out;
        for (int s = 0; s < 7; ++s) {
            SCOPED_TRACE(suffixes[s]);
            const std::vector<float> v = readFlt(dir / ("h" + std::string(suffixes[s]) + ".flt"));
            ASSERT_EQ(v.size(), 2u);
            EXPECT_FLOAT_EQ(v[0], c.west[s]);
            EXPECT_FLOAT_EQ(v[1], c.east[s]);
        }
    }
}

// ---------------------------------------------------------------------------
// Which rasters a run writes, in which order, with which announcements.

class RasterSelection : public CellStatistics {};

TEST_F(RasterSelection, NoMetricOptionWritesAll35InFamilyOrder)
{
    std::vector<std::string> allSuffixes;
    for (const RasterName &r : kAllRasters)
        allSuffixes.push_back(r.suffix);

    for (bool ascii : {true, false}) {
        SCOPED_TRACE(ascii ? "ASCII" : "FLOAT");
        TempDir out;
        RunResult r = runCellstat({*dir_ / "cells.las", "10", out / "plot", ascii ? "ASCII" : "FLOAT"});
        ASSERT_EQ(r.status, 0) << r.out;

        // Exactly these names: nothing missing, nothing extra.
        const std::vector<std::string> asc = {
            "plot_10percHeight.asc", "plot_10percIntensity.asc", "plot_20percHeight.asc",
            "plot_20percIntensity.asc", "plot_30percHeight.asc", "plot_30percIntensity.asc",
            "plot_40percHeight.asc", "plot_40percIntensity.asc", "plot_50percHeight.asc",
            "plot_50percIntensity.asc", "plot_60percHeight.asc", "plot_60percIntensity.asc",
            "plot_70percHeight.asc", "plot_70percIntensity.asc", "plot_80percHeight.asc",
            "plot_80percIntensity.asc", "plot_90percHeight.asc", "plot_90percIntensity.asc",
            "plot_MaxHeight.asc", "plot_MaxIntensity.asc", "plot_MeanHeight.asc",
            "plot_MeanIntensity.asc", "plot_MeanReturnNumber.asc", "plot_MeanUserData.asc",
            "plot_MedianHeight.asc", "plot_MedianIntensity.asc", "plot_MedianReturnNumber.asc",
            "plot_MedianUserData.asc", "plot_MinHeight.asc", "plot_MinIntensity.asc",
            "plot_ReturnCount.asc", "plot_StDevHeight.asc", "plot_StDevIntensity.asc",
            "plot_StDevReturnNumber.asc", "plot_StDevUserData.asc"};
        if (ascii) {
            EXPECT_EQ(filesIn(out.path()), asc);
        } else {
            std::vector<std::string> flt;
            for (const std::string &name : asc) {
                const std::string stem = name.substr(0, name.size() - 4);
                flt.push_back(stem + ".flt");
                flt.push_back(stem + ".hdr");
            }
            std::sort(flt.begin(), flt.end());
            EXPECT_EQ(filesIn(out.path()), flt);
        }

        // The order: count, then height, intensity, return number, user data.
        std::vector<std::string> want;
        for (const std::string &s : allSuffixes)
            want.push_back(announcement(s, ascii));
        EXPECT_EQ(writingMessages(r.out), want);
    }
}

TEST_F(RasterSelection, OnlyTheSelectedRastersInTheirFixedOrder)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> written; // in the order announced
    };
    const Case cases[] = {
        // The means are computed for the deviation but not written.
        {{"-Hstdev"}, {"_StDevHeight"}},
        {{"-H10", "-H30"}, {"_10percHeight", "_30percHeight"}},
        {{"-H30", "-H10"}, {"_10percHeight", "_30percHeight"}},
        // No percentile selected: no percentile announcement either.
        {{"-Hmean", "-Imedian"}, {"_MeanHeight", "_MedianIntensity"}},
        {{"-I90", "-Imax", "-I10"}, {"_MaxIntensity", "_10percIntensity", "_90percIntensity"}},
        {{"-RNstdev"}, {"_StDevReturnNumber"}},
        {{"-UDstdev"}, {"_StDevUserData"}},
        {{"-UDmedian", "-RNmean", "-CNT", "-Hmax"},
         {"_ReturnCount", "_MaxHeight", "_MeanReturnNumber", "_MedianUserData"}},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &o : c.options)
            label += o + " ";
        SCOPED_TRACE(label);
        TempDir out;
        std::vector<std::string> args = {*dir_ / "cells.las", "10", out / "sel", "FLOAT"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = runCellstat(args);
        ASSERT_EQ(r.status, 0) << r.out;

        EXPECT_EQ(filesIn(out.path()), floatGridFiles("sel", c.written));
        std::vector<std::string> want;
        for (const std::string &s : c.written)
            want.push_back(announcement(s, false));
        EXPECT_EQ(writingMessages(r.out), want);
        const bool anyPercentile = std::any_of(c.written.begin(), c.written.end(), [](const std::string &s) {
            return s.find("perc") != std::string::npos;
        });
        if (!anyPercentile) {
            EXPECT_EQ(r.out.find("-ile"), std::string::npos);
        }
        // A raster does not depend on what else was selected.
        for (const std::string &s : c.written)
            EXPECT_EQ(readFile(out / ("sel" + s + ".flt")), readFile(*dir_ / ("all" + s + ".flt"))) << s;
    }
}

// ---------------------------------------------------------------------------
// More than a million returns: the gathers and the user-data loops run in
// parallel, and the rasters must not depend on the team size.

// Over a million format-0 records on a 120 x 80 grid of half-unit cells
// (X and Y scale 0.01), with a hole of empty cells. The records are written
// directly: a million separate point objects would dominate the test's time.
std::string millionLas(uint32_t n)
{
    LasFixture fx;
    fx.offset[2] = 50.0;
    fx.adjust = [n](LAS12Header &h) {
        h.NumberOfPointReturns = n;
        h.MinX = h.MinY = 0.0;
        h.MaxX = 59.99;
        h.MaxY = 39.99;
    };
    std::string bytes = lasBytes(fx);
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    bytes.reserve(bytes.size() + 20 * static_cast<size_t>(n));
    for (uint32_t i = 0; i < n;) {
        const int32_t xyz[3] = {static_cast<int32_t>(next() % 6000), static_cast<int32_t>(next() % 4000),
                                static_cast<int32_t>(next() % 4000) - 1000};
        if (xyz[0] >= 1000 && xyz[0] < 1300 && xyz[1] >= 500 && xyz[1] < 700)
            continue;
        char record[20] = {};
        std::memcpy(record, xyz, 12);
        const uint16_t intensity = static_cast<uint16_t>(next());
        std::memcpy(record + 12, &intensity, 2);
        record[14] = static_cast<char>(next()); // return byte
        record[17] = static_cast<char>(next()); // user data
        bytes.append(record, 20);
        ++i;
    }
    return bytes;
}

TEST(Threads, RastersIdenticalWithOneAndTwoThreads)
{
    TempDir dir;
    const uint32_t n = 1000003;
    writeFile(dir / "big.las", millionLas(n));
    TempDir one, two;
    RunResult r1 = runCellstat({dir / "big.las", "0.5", one / "big", "FLOAT"}, "", {"OMP_NUM_THREADS=1"});
    ASSERT_EQ(r1.status, 0) << r1.out;
    RunResult r2 = runCellstat({dir / "big.las", "0.5", two / "big", "FLOAT"}, "", {"OMP_NUM_THREADS=2"});
    ASSERT_EQ(r2.status, 0) << r2.out;

    const std::vector<std::string> names = filesIn(one.path());
    ASSERT_EQ(names.size(), 70u);
    EXPECT_EQ(filesIn(two.path()), names);
    for (const std::string &name : names)
        EXPECT_EQ(readFile(one / name), readFile(two / name)) << name;

    // Not vacuous: every return is counted in some cell, and some cells are empty.
    const std::vector<float> counts = readFlt(one / "big_ReturnCount.flt");
    ASSERT_EQ(counts.size(), 120u * 80u);
    double total = 0;
    for (float c : counts)
        if (c != kNoData)
            total += c;
    EXPECT_EQ(total, static_cast<double>(n));
    EXPECT_NE(std::find(counts.begin(), counts.end(), kNoData), counts.end());
}

// ---------------------------------------------------------------------------
// The in-place sort behind medians and percentiles.

TEST(SortVectorLong, SortsTheInclusiveRangeLikeAnyCorrectSort)
{
    std::vector<std::vector<int32_t>> cases = {
        {5, 3},
        {1, 2},
        {7, 7},
        {3, 1, 2},
        {4, 4, 1, 4, 1},
        {-5, 2147483647, 0, -2147483647 - 1, 17, -1},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
    };
    std::vector<int32_t> big;
    uint32_t state = 99;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1664525u + 1013904223u;
        big.push_back(static_cast<int32_t>(state) % 200); // many duplicates
    }
    cases.push_back(big);

    for (const std::vector<int32_t> &c : cases) {
        std::vector<int32_t> got = c, want = c;
        sortVectorLong(got.data(), 0, static_cast<int32_t>(got.size()) - 1);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(SortVectorLong, LeavesElementsOutsideTheRangeAlone)
{
    std::vector<int32_t> v = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    sortVectorLong(v.data(), 2, 6);
    EXPECT_EQ(v, (std::vector<int32_t>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
}

} // namespace
