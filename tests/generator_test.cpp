// The sample generator: its LAS file is one Cellstat accepts, with a header
// true to its records; its two DEMs are the same ground, read alike by GDAL
// and by Cellstat, and cover every return; its output depends on the seed
// and the size alone.
#include "las_writer.h"
#include "run_state.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Path of the sample generator executable, taken from the CELLSTAT_SAMPLE_BIN macro; every
// generator command below starts with it.
const char *const kSampleBin = CELLSTAT_SAMPLE_BIN;

// The arguments are pasted into the shell line unquoted, so the shell splits them on spaces and
// strips quotes, which is how "'' 10" reaches the generator as an empty prefix. The trailing 2>&1
// puts error messages into r.out next to normal output.
RunResult generate(const std::string &args) { return runShell(std::string(kSampleBin) + " " + args + " 2>&1"); }

struct Las {
    LAS12Header header;
    std::vector<LAS12fm1> records;
};

// Reads the whole file. If it is shorter than a header, it records a failure and returns an empty
// record list with a zeroed header. Records start at OffsetToData, and only whole records are
// kept: a header of H bytes followed by 3 records and 5 stray bytes yields 3 records. An offset
// past the end yields none.
Las readLas(const std::string &path)
{
    const std::string bytes = readFile(path);
    Las las;
    EXPECT_GE(bytes.size(), sizeof(LAS12Header));
    if (bytes.size() < sizeof(LAS12Header))
        return las;
    memcpy(&las.header, bytes.data(), sizeof(LAS12Header));
    const size_t start = las.header.OffsetToData;
    const size_t n = start <= bytes.size() ? (bytes.size() - start) / sizeof(LAS12fm1) : 0;
    las.records.resize(n);
    if (n > 0)
        memcpy(las.records.data(), bytes.data() + start, n * sizeof(LAS12fm1));
    return las;
}

// Stored integers become world coordinates as integer times scale plus offset, so X 12345 at scale
// 0.01 and offset 100000 gives 100123.45.
double worldX(const LAS12Header &h, const LAS12fm1 &p) { return p.X * h.XScaleFactor + h.XOffset; }
double worldY(const LAS12Header &h, const LAS12fm1 &p) { return p.Y * h.YScaleFactor + h.YOffset; }
double worldZ(const LAS12Header &h, const LAS12fm1 &p) { return p.Z * h.ZScaleFactor + h.ZOffset; }

// The header's count, counts by return and bounds against the records; the
// bounds must be those of the records, not merely enclose them.
void expectHeaderTrueToRecords(const std::string &path, uint32_t expectedCount)
{
    SCOPED_TRACE(path);
    // check_las is the tool's own format check; the expected value is the one it gives for the
    // format named in the message.
    EXPECT_EQ(check_las(path.c_str()), 6) << "LAS 1.2, point format 1";
    const Las las = readLas(path);
    const LAS12Header &h = las.header;
    EXPECT_EQ(+h.VersionMajor, 1);
    EXPECT_EQ(+h.VersionMinor, 2);
    EXPECT_EQ(+h.PointDataFormatID, 1);
    // Unary plus copies each header field into a plain value, promoting one-byte fields to int, so
    // the macros compare and print numbers rather than binding to the field itself.
    EXPECT_EQ(+h.PointDataRecordLength, sizeof(LAS12fm1));
    EXPECT_EQ(+h.HeaderSize, sizeof(LAS12Header));
    EXPECT_EQ(+h.OffsetToData, sizeof(LAS12Header));
    // The exact size rules out any variable-length records between header and data, and any bytes
    // after the last record.
    EXPECT_EQ(std::filesystem::file_size(path), sizeof(LAS12Header) + expectedCount * sizeof(LAS12fm1));
    EXPECT_EQ(+h.NumberOfPointReturns, expectedCount);
    // This is an ASSERT rather than an EXPECT, so a wrong record count stops the test before the
    // tallies below compare against the wrong number.
    ASSERT_EQ(las.records.size(), expectedCount);

    uint32_t byReturn[5] = {0, 0, 0, 0, 0};
    // Starting at plus and minus infinity lets the first record set every bound.
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    double minZ = INFINITY, maxZ = -INFINITY;
    for (const LAS12fm1 &p : las.records) {
        // The low three bits of bitfield hold the return number. Only 1 to 5 are allowed, so
        // number - 1 always indexes byReturn.
        const int number = p.bitfield & 7;
        ASSERT_GE(number, 1);
        ASSERT_LE(number, 5);
        ++byReturn[number - 1];
        minX = std::min(minX, worldX(h, p)), maxX = std::max(maxX, worldX(h, p));
        minY = std::min(minY, worldY(h, p)), maxY = std::max(maxY, worldY(h, p));
        minZ = std::min(minZ, worldZ(h, p)), maxZ = std::max(maxZ, worldZ(h, p));
    }
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(+h.NumberOfPointsByReturn[k], byReturn[k]) << "return number " << k + 1;
    // The bounds are compared exactly, with no tolerance: the header must hold the very world
    // values of its extreme records, not a padded box around them.
    EXPECT_EQ(+h.MinX, minX);
    EXPECT_EQ(+h.MaxX, maxX);
    EXPECT_EQ(+h.MinY, minY);
    EXPECT_EQ(+h.MaxY, maxY);
    EXPECT_EQ(+h.MinZ, minZ);
    EXPECT_EQ(+h.MaxZ, maxZ);
}

// A DEM as the tool's own reader leaves it.
struct Dem {
    int32_t rows = 0, cols = 0;
    float minx = 0, miny = 0, cellsize = 0;
    int32_t nodata = 0;
    std::vector<std::vector<float>> fromSouth;

    // The row and column come from floor((coordinate - corner) / cellsize), with row 0 at the
    // south. With miny 1000, cell 1 and y 1003.7, the row is 3. at() throws std::out_of_range for
    // a point off the grid, so a return outside the DEM fails the test instead of reading stray
    // memory.
    float at(double x, double y) const
    {
        const int r = static_cast<int>(std::floor((y - miny) / cellsize));
        const int c = static_cast<int>(std::floor((x - minx) / cellsize));
        return fromSouth.at(r).at(c);
    }
};

Dem readDemWithTool(const std::string &path)
{
    RunState rs;
    // The last three letters of the path choose which of the tool's two format flags is cleared
    // before readDEM runs.
    snprintf(rs._DEMFileName, sizeof rs._DEMFileName, "%s", path.c_str());
    (path.substr(path.size() - 3) == "flt" ? rs._flagFLOAT : rs._flagASCII) = 0;
    // The reader's progress output is captured and thrown away so it does not mix with the test
    // log.
    testing::internal::CaptureStdout();
    readDEM(rs, nullptr);
    testing::internal::GetCapturedStdout();
    Dem dem;
    dem.rows = rs._nDEMRows;
    dem.cols = rs._nDEMCols;
    dem.minx = rs._DEMminx;
    dem.miny = rs._DEMminy;
    dem.cellsize = rs._DEMcellsize;
    dem.nodata = rs._DEMNODATAval;
    // Each row is copied into fromSouth, and the tool's row buffers and row array are then
    // released with free. The returned Dem owns only vectors.
    for (int32_t r = 0; r < rs._nDEMRows; ++r) {
        dem.fromSouth.emplace_back(rs._dem[r], rs._dem[r] + rs._nDEMCols);
        free(rs._dem[r]);
    }
    free(rs._dem);
    return dem;
}

// Also written out as the literal 20000 in the Cellstat output check further down.
constexpr uint32_t kReturns = 20000;

// One plot for the tests that only read it.
class SamplePlot : public testing::Test {
protected:
    // The plot is generated once for the whole suite, with prefix "plot", kReturns returns and
    // seed 11. Every SamplePlot test reads the files it leaves: plot.las and plot_ground with
    // .asc, .flt and .hdr extensions.
    static void SetUpTestSuite()
    {
        // dir_ is static and heap-held so that it lives from SetUpTestSuite until
        // TearDownTestSuite.
        dir_ = new TempDir;
        const RunResult r = generate(*dir_ / "plot" + " " + std::to_string(kReturns) + " 11");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string &name) { return *dir_ / name; }

    static TempDir *dir_;
};

TempDir *SamplePlot::dir_ = nullptr;

TEST_F(SamplePlot, LasIsAcceptedAndItsHeaderIsTrueToItsRecords)
{
    expectHeaderTrueToRecords(path("plot.las"), kReturns);
    const LAS12Header h = readLas(path("plot.las")).header;
    // The scale factors must be exactly 0.01, matching the two-decimal coordinates used in the
    // GDAL lookups below.
    EXPECT_EQ(+h.XScaleFactor, 0.01);
    EXPECT_EQ(+h.YScaleFactor, 0.01);
    EXPECT_EQ(+h.ZScaleFactor, 0.01);
    // Projected metres, as in a UTM zone.
    EXPECT_GT(+h.MinX, 100000.0);
    EXPECT_GT(+h.MinY, 1000000.0);
}

// Returns of one pulse follow each other, numbered 1 to n out of n, highest
// first, sharing their position and GPS time.
TEST_F(SamplePlot, PulsesAreNumberedConsistently)
{
    const Las las = readLas(path("plot.las"));
    ASSERT_EQ(las.records.size(), kReturns);
    // Indexed by return number from 1 to 5; slot 0 stays unused.
    size_t seenByNumber[6] = {0, 0, 0, 0, 0, 0};
    double previousTime = -1;
    for (size_t i = 0; i < las.records.size();) {
        const LAS12fm1 &first = las.records[i];
        // Bits 3 to 5 of bitfield hold the number of returns of the pulse, and the loop steps over
        // that many records at a time.
        const int n = (first.bitfield >> 3) & 7;
        ASSERT_GE(n, 1) << "record " << i;
        ASSERT_LE(n, 5) << "record " << i;
        // Stops the test if the last pulse claims more returns than the file still holds, before
        // the inner loop would index past the end.
        ASSERT_LE(i + n, las.records.size()) << "pulse at record " << i << " is cut short";
        // Pulse times must rise strictly from one pulse to the next; the first pulse only has to
        // exceed -1.
        EXPECT_GT(+first.GPSTime, previousTime) << "record " << i;
        previousTime = first.GPSTime;
        for (int k = 0; k < n; ++k) {
            const LAS12fm1 &p = las.records[i + k];
            ASSERT_EQ(p.bitfield & 7, k + 1) << "record " << i + k;
            ASSERT_EQ((p.bitfield >> 3) & 7, n) << "record " << i + k;
            EXPECT_EQ(+p.GPSTime, +first.GPSTime) << "record " << i + k;
            EXPECT_EQ(+p.X, +first.X);
            EXPECT_EQ(+p.Y, +first.Y);
            if (k > 0) {
                // Raw Z integers share one scale and offset, so their order is the order of the
                // heights.
                EXPECT_LE(+p.Z, +las.records[i + k - 1].Z) << "record " << i + k;
            }
            ++seenByNumber[k + 1];
        }
        i += n;
    }
    for (int k = 1; k <= 5; ++k)
        EXPECT_GT(seenByNumber[k], 0u) << "no return number " << k;
}

// Ground returns lie on the DEM; the rest are shrubs and trees standing on
// it; intensities and user data are filled.
TEST_F(SamplePlot, ReturnsStandOnTheGroundOfTheDem)
{
    const Las las = readLas(path("plot.las"));
    const Dem dem = readDemWithTool(path("plot_ground.flt"));
    ASSERT_GT(dem.rows, 0);
    size_t ground = 0, trees = 0;
    size_t offGround = 0;
    double tallest = 0;
    for (const LAS12fm1 &p : las.records) {
        // Height is the return's elevation minus the DEM value of the cell it falls in.
        const double height = worldZ(las.header, p) - dem.at(worldX(las.header, p), worldY(las.header, p));
        EXPECT_GT(+p.Intensity, 0);
        EXPECT_LE(+p.UserData, 4);
        // Class 2 is ground in the LAS classification table.
        if (p.Classification == 2) {
            ++ground;
            EXPECT_EQ(+p.UserData, 0);
            // The slope across half a 1 m cell and the ranging noise keep
            // nearly all within 0.15 m.
            ASSERT_LT(std::fabs(height), 0.5) << "ground return off the DEM";
            if (std::fabs(height) > 0.15)
                ++offGround;
        } else {
            EXPECT_NE(+p.UserData, 0);
            EXPECT_GT(height, -0.5);
            EXPECT_LT(height, 45.0);
            if (height > 2.0)
                ++trees;
            tallest = std::max(tallest, height);
        }
    }
    // With 20000 returns, this asks for more than 2000 ground returns.
    EXPECT_GT(ground, kReturns / 10);
    // Even on gentle ground, a DEM that is shifted or turned about lies off
    // many of them.
    EXPECT_LT(offGround, ground / 100);
    // More than 2000 non-ground returns must stand over 2 m.
    EXPECT_GT(trees, kReturns / 10);
    EXPECT_GT(tallest, 10.0);
}

// The ASCII and float grids hold the same ground, whole metres around every
// return.
TEST_F(SamplePlot, BothDemsHoldTheSameGroundAroundEveryReturn)
{
    const Dem flt = readDemWithTool(path("plot_ground.flt"));
    const Dem asc = readDemWithTool(path("plot_ground.asc"));
    EXPECT_EQ(asc.rows, flt.rows);
    EXPECT_EQ(asc.cols, flt.cols);
    EXPECT_EQ(asc.minx, flt.minx);
    EXPECT_EQ(asc.miny, flt.miny);
    // Only the float grid's nodata is checked here; the GDAL test below checks -9999 in both
    // files.
    EXPECT_EQ(flt.cellsize, 1.0f);
    EXPECT_EQ(asc.cellsize, 1.0f);
    EXPECT_EQ(flt.nodata, -9999);
    // Whole-metre corners with a 1 m cell put every cell edge on a whole metre.
    EXPECT_EQ(flt.minx, std::floor(flt.minx));
    EXPECT_EQ(flt.miny, std::floor(flt.miny));
    ASSERT_EQ(asc.fromSouth.size(), flt.fromSouth.size());
    for (size_t r = 0; r < flt.fromSouth.size(); ++r)
        for (size_t c = 0; c < flt.fromSouth[r].size(); ++c)
            ASSERT_NEAR(asc.fromSouth[r][c], flt.fromSouth[r][c], 1e-3) << "row " << r << " column " << c;

    const LAS12Header h = readLas(path("plot.las")).header;
    // The grid must leave at least one full cell around the header's box on each side. If minx is
    // 1000, MinX must be at least 1001.
    EXPECT_LE(flt.minx + 1, +h.MinX);
    EXPECT_LE(flt.miny + 1, +h.MinY);
    EXPECT_GE(flt.minx + flt.cols * flt.cellsize - 1, +h.MaxX);
    EXPECT_GE(flt.miny + flt.rows * flt.cellsize - 1, +h.MaxY);
}

std::string gdal(const std::string &command)
{
    // GDAL_PAM_ENABLED=NO keeps GDAL from writing auxiliary sidecar files next to the DEMs. On
    // failure, the command and its output are recorded, and the output is still returned.
    const RunResult r = runShell("GDAL_PAM_ENABLED=NO " + command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
    return r.out;
}

TEST_F(SamplePlot, GdalReadsBothDemsAsTheToolDoes)
{
    ASSERT_EQ(runShell("command -v gdalinfo gdallocationinfo >/dev/null").status, 0)
        << "GDAL's command-line tools are missing: run scripts/install-deps.sh";
    const Dem tool = readDemWithTool(path("plot_ground.flt"));
    const Las las = readLas(path("plot.las"));
    for (const char *name : {"plot_ground.asc", "plot_ground.flt"}) {
        SCOPED_TRACE(name);
        const std::string info = gdal("gdalinfo " + path(name));
        char expected[160];
        snprintf(expected, sizeof expected, "Size is %d, %d", tool.cols, tool.rows);
        EXPECT_NE(info.find(expected), std::string::npos) << info;
        // GDAL gives the north-west corner.
        snprintf(expected, sizeof expected, "Origin = (%.15f,%.15f)", static_cast<double>(tool.minx),
                 static_cast<double>(tool.miny) + tool.rows);
        EXPECT_NE(info.find(expected), std::string::npos) << info;
        EXPECT_NE(info.find("Pixel Size = (1.000000000000000,-1.000000000000000)"), std::string::npos) << info;
        EXPECT_NE(info.find("NoData Value=-9999"), std::string::npos) << info;

        // Row order and byte order: the same values at the same places,
        // returns from the south-west, the middle and the north-east.
        for (size_t i : {size_t{0}, las.records.size() / 2, las.records.size() - 1}) {
            const double x = worldX(las.header, las.records[i]), y = worldY(las.header, las.records[i]);
            char where[80];
            // Two decimals match the 0.01 scale, so the coordinate passed to GDAL is exactly the
            // return's.
            snprintf(where, sizeof where, " %.2f %.2f", x, y);
            const std::string value = gdal("gdallocationinfo -valonly -geoloc " + path(name) + where);
            // With -valonly, GDAL prints just the cell value, which stod parses.
            EXPECT_NEAR(std::stod(value), tool.at(x, y), 1e-3) << "at" << where;
        }
    }
}

TEST_F(SamplePlot, CellstatDropsNoReturnAtTheEdgeOfEitherDem)
{
    for (const char *dem : {"plot_ground.flt", "plot_ground.asc"}) {
        SCOPED_TRACE(dem);
        // Runs Cellstat with a 1 unit cell, float output and the DEM, asking for the minimum
        // height.
        const RunResult r = runCellstat({path("plot.las"), "1", path("out"), "FLOAT", "-DEM", path(dem), "-Hmin"});
        ASSERT_EQ(r.status, 0) << r.out;
        // The counts are matched as Cellstat prints them, padding included: all returns on value
        // cells, none outside the box or on NODATA.
        EXPECT_NE(r.out.find("20000 returns ( 100.00 % ) on value DEM cells"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("    0 returns (   0.00 % ) outside the DEM's bounding box"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("    0 returns (   0.00 % ) in DEM NODATA cells"), std::string::npos) << r.out;
    }
}

TEST_F(SamplePlot, SameSeedAndSizeGiveTheSameBytes)
{
    TempDir again;
    // A second run with the same prefix, size and seed must give byte-identical files for all four
    // outputs.
    ASSERT_EQ(generate(again / "plot " + std::to_string(kReturns) + " 11").status, 0);
    for (const char *name : {"plot.las", "plot_ground.asc", "plot_ground.flt", "plot_ground.hdr"})
        EXPECT_TRUE(readFile(again / name) == readFile(path(name))) << name << " differs";

    // Seed 12 must change both the points and the ground.
    ASSERT_EQ(generate(again / "other " + std::to_string(kReturns) + " 12").status, 0);
    EXPECT_FALSE(readFile(again / "other.las") == readFile(path("plot.las")));
    EXPECT_FALSE(readFile(again / "other_ground.flt") == readFile(path("plot_ground.flt")));
}

// The plot grows with the number of returns, at about the same density;
// tiny plots are still whole files.
TEST(Generator, PlotGrowsWithTheNumberOfReturns)
{
    TempDir dir;
    for (uint32_t n : {20000u, 200000u}) {
        SCOPED_TRACE(n);
        const std::string stem = dir / ("p" + std::to_string(n));
        ASSERT_EQ(generate(stem + " " + std::to_string(n)).status, 0);
        const LAS12Header h = readLas(stem + ".las").header;
        // Density is returns per unit area of the header's box. 20000 returns at 20 per square
        // metre cover about 1000 m², roughly 31.6 m on a side.
        const double density = n / ((h.MaxX - h.MinX) * (h.MaxY - h.MinY));
        EXPECT_GT(density, 15.0);
        EXPECT_LT(density, 27.0);
        // Roughly square.
        EXPECT_NEAR((h.MaxY - h.MinY) / (h.MaxX - h.MinX), 1.0, 0.2);
    }
    // Plots of 1, 2 and 5 returns, seed 4, must still be whole files with a true header.
    for (uint32_t n : {1u, 2u, 5u}) {
        const std::string stem = dir / ("tiny" + std::to_string(n));
        ASSERT_EQ(generate(stem + " " + std::to_string(n) + " 4").status, 0);
        expectHeaderTrueToRecords(stem + ".las", n);
    }
}

TEST(Generator, RefusesBadCommandLinesWithItsUsage)
{
    TempDir dir;
    const std::string out = dir / "p";
    struct Case {
        std::string args;
        std::string message;
    };
    // The cases cover too few or too many arguments, an empty prefix, zero or negative counts,
    // trailing letters, a count one past the 32-bit maximum and a seed one past the 64-bit
    // maximum.
    const Case cases[] = {
        {out, "expected an output prefix, a number of returns and optionally a seed"},
        {out + " 10 1 extra", "expected an output prefix, a number of returns and optionally a seed"},
        {"'' 10", "the output prefix is empty"},
        {out + " 0", "0 is not a number of returns from 1 to 4294967295"},
        {out + " -5", "-5 is not a number of returns"},
        {out + " 12abc", "12abc is not a number of returns"},
        {out + " 4294967296", "4294967296 is not a number of returns"},
        {out + " 10 seven", "seven is not a seed"},
        {out + " 10 18446744073709551616", "18446744073709551616 is not a seed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = generate(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("cellstat-sample: " + c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Usage: cellstat-sample <output prefix> <number of returns> [seed]"),
                  std::string::npos)
            << r.out;
        // Every case uses the prefix p, so no p.las may exist after any refusal.
        EXPECT_FALSE(std::filesystem::exists(out + ".las"));
    }
    const RunResult bare = runShell(kSampleBin);
    EXPECT_EQ(bare.status, 1);
    // rfind from position 0 tests that the output begins with the usage line.
    EXPECT_EQ(bare.out.rfind("Usage: cellstat-sample", 0), 0u) << bare.out;
}

} // namespace
