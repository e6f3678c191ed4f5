/*
 * Builds test input files from fixtures. LAS files are a packed LAS12Header, VLR bytes, fixed-size
 * point records and optional trailing bytes, and the result can be cut to a given length. ESRI
 * grid DEMs are written as text, or as a .hdr header plus a raw 4-byte float body in either byte
 * order. Small file helpers read and write whole files and throw on failure, and TempDir creates a
 * unique directory that its destructor removes with everything in it.
 */
#include "las_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

size_t recordSize(uint8_t format)
{
    // Record lengths for point formats 0 to 3; any other format falls back to 20 bytes, so
    // fixtures with unusual format IDs still get records.
    static const size_t sizes[4] = {20, 28, 26, 34};
    return format < 4 ? sizes[format] : 20;
}

std::string lasBytes(const LasFixture &fx)
{
    LAS12Header h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.LASF, "LASF", 4);
    h.VersionMajor = 1;
    h.VersionMinor = fx.versionMinor;
    std::strcpy(h.GeneratingSoftware, "cellstat tests");
    h.HeaderSize = 227;
    // The point data starts after the 227-byte header and whatever VLR bytes the fixture supplies.
    h.OffsetToData = static_cast<uint32_t>(227 + fx.vlrBytes.size());
    h.PointDataFormatID = fx.format;
    h.PointDataRecordLength = static_cast<uint16_t>(recordSize(fx.format));
    h.NumberOfPointReturns = static_cast<uint32_t>(fx.points.size());
    h.XScaleFactor = fx.scale[0];
    h.YScaleFactor = fx.scale[1];
    h.ZScaleFactor = fx.scale[2];
    h.XOffset = fx.offset[0];
    h.YOffset = fx.offset[1];
    h.ZOffset = fx.offset[2];
    if (!fx.points.empty()) {
        // Converts a stored integer coordinate to a world value, as a LAS reader does; for
        // example, 100000 with scale 0.01 and offset 0 gives 1000.
        auto world = [&](int axis, int32_t v) { return v * fx.scale[axis] + fx.offset[axis]; };
        // The first point seeds both bounds on each axis, so a single point gives equal minimum
        // and maximum.
        h.MinX = h.MaxX = world(0, fx.points[0].x);
        h.MinY = h.MaxY = world(1, fx.points[0].y);
        h.MinZ = h.MaxZ = world(2, fx.points[0].z);
        // By value: the packed header's doubles are misaligned, so they must
        // not be bound to the references std::min and std::max take.
        auto lo = [](double a, double b) { return a < b ? a : b; };
        auto hi = [](double a, double b) { return a > b ? a : b; };
        for (const TestPoint &p : fx.points) {
            h.MinX = lo(h.MinX, world(0, p.x));
            h.MaxX = hi(h.MaxX, world(0, p.x));
            h.MinY = lo(h.MinY, world(1, p.y));
            h.MaxY = hi(h.MaxY, world(1, p.y));
            h.MinZ = lo(h.MinZ, world(2, p.z));
            h.MaxZ = hi(h.MaxZ, world(2, p.z));
            // The return number is the low three bits of the bitfield; only 1 to 5 are tallied, so
            // 0, 6 and 7 leave the per-return counts unchanged.
            int n = p.bitfield & 7;
            if (n >= 1 && n <= 5)
                ++h.NumberOfPointsByReturn[n - 1];
        }
    }
    // The hook runs after every computed field is set, so it can override any of them, including
    // the bounds and counts.
    if (fx.adjust)
        fx.adjust(h);

    std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
    bytes += fx.vlrBytes;
    const size_t size = recordSize(fx.format);
    for (const TestPoint &p : fx.points) {
        std::string rec(size, '\0');
        // Each record holds x, y and z at bytes 0, 4 and 8, intensity at 12 and the bitfield at
        // 14; byte 16 and every byte past 17 stay zero.
        std::memcpy(&rec[0], &p.x, 4);
        std::memcpy(&rec[4], &p.y, 4);
        std::memcpy(&rec[8], &p.z, 4);
        std::memcpy(&rec[12], &p.intensity, 2);
        rec[14] = static_cast<char>(p.bitfield);
        rec[15] = 2;  // classification: ground
        rec[17] = static_cast<char>(p.userData);
        bytes += rec;
    }
    bytes += fx.trailingBytes;
    // A negative truncateAt, or one at or past the end, leaves the bytes whole.
    if (fx.truncateAt >= 0 && static_cast<size_t>(fx.truncateAt) < bytes.size())
        bytes.resize(static_cast<size_t>(fx.truncateAt));
    return bytes;
}

void writeLas(const std::string &path, const LasFixture &fixture) { writeFile(path, lasBytes(fixture)); }

namespace {

std::string gridHeader(const DemFixture &dem)
{
    std::ostringstream s;
    // Seventeen significant digits, so the header's corner and cell size read back exactly as the
    // fixture's doubles.
    s.precision(17);
    s << "ncols " << dem.ncols << "\nnrows " << dem.nrows << "\nxllcorner " << dem.xll
      << "\nyllcorner " << dem.yll << "\ncellsize " << dem.cellsize << "\nNODATA_value " << dem.nodata
      << "\n";
    return s.str();
}

} // namespace

void writeAsciiDem(const std::string &path, const DemFixture &dem)
{
    std::ostringstream s;
    // Nine significant digits, enough for each float value to read back as the same float.
    s.precision(9);
    s << gridHeader(dem);
    for (int r = 0; r < dem.nrows; ++r) {
        for (int c = 0; c < dem.ncols; ++c) {
            size_t i = static_cast<size_t>(r) * dem.ncols + c;
            // Cells past the end of the values vector are skipped, so a short vector yields short
            // rows while the row count stays nrows.
            if (i < dem.values.size())
                s << dem.values[i] << ' ';
        }
        s << '\n';
    }
    writeFile(path, s.str());
}

void writeFloatDem(const std::string &path, const DemFixture &dem, const std::string &byteOrderLine)
{
    std::string header = gridHeader(dem);
    // An empty byte-order line writes a header with no BYTEORDER line at all.
    if (!byteOrderLine.empty())
        header += byteOrderLine + "\n";
    // The last four characters of the path are replaced, so the body path needs a four-character
    // extension such as ".flt".
    writeFile(path.substr(0, path.size() - 4) + ".hdr", header);
    // Only the upper- or all-lowercase MSBFIRST spelling switches the body to big-endian; anything
    // else leaves it little-endian on a little-endian host.
    bool bigEndian = byteOrderLine.find("MSBFIRST") != std::string::npos ||
                     byteOrderLine.find("msbfirst") != std::string::npos;
    std::string body;
    // Every value in the vector is written in order, with no check against nrows times ncols.
    for (float v : dem.values) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if (bigEndian)
            bits = __builtin_bswap32(bits);
        body.append(reinterpret_cast<const char *>(&bits), 4);
    }
    writeFile(path, body);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so a file that failed to open and a write that failed both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "cellstat-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why the
    // pattern is kept as the path.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}
