// Writers of small LAS files and DEMs for tests, broken ones included.
#ifndef CELLSTAT_TEST_LAS_WRITER_H
#define CELLSTAT_TEST_LAS_WRITER_H

#include "Quorvel_LiDAR.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TestPoint {
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    uint8_t bitfield = 1; // return number 1
    uint8_t userData = 0;
};

struct LasFixture {
    uint8_t versionMinor = 2;
    uint8_t format = 0;
    double scale[3] = {0.01, 0.01, 0.01};
    double offset[3] = {0, 0, 0};
    std::vector<TestPoint> points;
    std::string vlrBytes;      // between the 227-byte header and the records
    std::string trailingBytes; // after the records
    // Runs after the header is derived from the points (count, bounds,
    // record length, offset): any field can be overridden here.
    std::function<void(LAS12Header &)> adjust;
    long truncateAt = -1; // cut the file to this many bytes
};

// Record size of a point format (0-3).
size_t recordSize(uint8_t format);

std::string lasBytes(const LasFixture &fixture);
void writeLas(const std::string &path, const LasFixture &fixture);

// A DEM given row by row from the north, west to east.
struct DemFixture {
    int ncols = 0, nrows = 0;
    double xll = 0, yll = 0, cellsize = 1;
    std::string nodata = "-9999";
    std::vector<float> values; // nrows * ncols, northern row first
};

// ESRI ASCII grid.
void writeAsciiDem(const std::string &path, const DemFixture &dem);
// ESRI float grid: path ends in ".flt"; the header goes beside it as ".hdr".
// byteOrderLine is appended to the header as written (empty: none); a body
// with "MSBFIRST" in it is written big-endian.
void writeFloatDem(const std::string &path, const DemFixture &dem, const std::string &byteOrderLine = "");

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif
