// cellstat-sample: writes a synthetic forest plot, a LAS file and its ground
// DEM, for trying Cellstat out, for tests and for benchmarks.
#include "forest_sample.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The header and records are written with fwrite exactly as they lie in memory, so the byte order
// LAS needs holds only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LAS records are written as they lie in memory");

namespace {

const char *const kProgram = "cellstat-sample";

// main prints this to standard output when given no arguments, and failUsage prints it to standard
// error after an error message.
void usage(FILE *to)
{
    fprintf(to,
            "Usage: %s <output prefix> <number of returns> [seed]\n"
            "\n"
            "Writes a synthetic forest plot of the given number of returns (1 to 4294967295):\n"
            "  <output prefix>.las          the returns: LAS 1.2, point format 1 (with GPS time),\n"
            "                               coordinates in steps of 0.01 m\n"
            "  <output prefix>_ground.asc   the ground DEM as an ESRI ASCII grid of 1 m cells\n"
            "  <output prefix>_ground.flt   the same DEM as an ESRI float grid, with its .hdr\n"
            "The plot is sized for about %.0f returns per square metre. The same seed (default 1)\n"
            "and number of returns always give the same files. The user data byte of a return\n"
            "tells what it hit: 0 ground, 1 shrub, 2 spruce, 3 pine, 4 birch.\n",
            kProgram, forest::kDensity);
}

// Prints the program name, the formatted message, a blank line and the usage to standard error,
// then exits with status 1; the format attribute lets the compiler check the arguments against the
// format.
[[noreturn]] __attribute__((format(printf, 1, 2))) void failUsage(const char *format, ...)
{
    fprintf(stderr, "%s: ", kProgram);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n\n");
    usage(stderr);
    exit(1);
}

// Reads errno, so it must be called right after the call that failed, before anything else can
// change errno.
[[noreturn]] void failFile(const char *what, const std::string &name)
{
    fprintf(stderr, "%s: cannot %s %s: %s\n", kProgram, what, name.c_str(), strerror(errno));
    exit(1);
}

// Whole decimal numbers only: no sign, no blanks, no fraction.
bool parseUnsigned(const char *text, uint64_t max, uint64_t &value)
{
    // Without this check, the empty string would pass the digit loop and strtoull would yield 0
    // with end already at the terminator.
    if (*text == '\0')
        return false;
    // Checking digits first rejects text such as "-1" or " 5", which strtoull would accept,
    // wrapping the negative value around.
    for (const char *c = text; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    errno = 0;
    char *end;
    unsigned long long v = strtoull(text, &end, 10);
    // ERANGE catches values above 18446744073709551615; v > max applies the caller's limit, so
    // "4294967296" fails when max is UINT32_MAX.
    if (errno == ERANGE || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

void writeOrFail(const void *data, size_t size, size_t count, FILE *f, const std::string &name)
{
    if (count > 0 && fwrite(data, size, count, f) != count)
        failFile("write", name);
}

void closeOrFail(FILE *f, const std::string &name)
{
    // The error flag is read before fclose because the stream cannot be queried once closed; an
    // earlier failed write and a failed final flush both count as failure.
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        failFile("write", name);
}

struct Extent {
    int32_t minX, maxX, minY, maxY, minZ, maxZ;
};

// The LAS file: a header written last, from the records actually written.
Extent writeLas(const std::string &name, uint64_t points, uint64_t seed, uint32_t (&byReturn)[5])
{
    FILE *f = fopen(name.c_str(), "wb");
    if (f == nullptr)
        failFile("create", name);
    // A zeroed placeholder reserves the header's bytes so that the records follow it; the real
    // header overwrites it once the counts and bounds are known.
    LAS12Header h;
    memset(&h, 0, sizeof h);
    writeOrFail(&h, sizeof h, 1, f, name);

    forest::PointStream stream(points, seed);
    std::vector<LAS12fm1> block(65536);
    // The bounds start inverted so that the first record sets every one; main requires at least
    // one return, so all six end up real.
    Extent e = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
    const bool progress = isatty(STDERR_FILENO) && points >= 5000000;
    int shown = -1;
    // next returns 0 once every requested return is written, which ends the loop.
    while (size_t n = stream.next(block.data(), block.size())) {
        for (size_t k = 0; k < n; ++k) {
            const LAS12fm1 &p = block[k];
            e.minX = p.X < e.minX ? p.X : e.minX;
            e.maxX = p.X > e.maxX ? p.X : e.maxX;
            e.minY = p.Y < e.minY ? p.Y : e.minY;
            e.maxY = p.Y > e.maxY ? p.Y : e.maxY;
            e.minZ = p.Z < e.minZ ? p.Z : e.minZ;
            e.maxZ = p.Z > e.maxZ ? p.Z : e.maxZ;
            // The low three bits hold the return number, so returns 1 to 5 are counted in slots 0
            // to 4.
            ++byReturn[(p.bitfield & 7) - 1];
        }
        writeOrFail(block.data(), sizeof(LAS12fm1), n, f, name);
        // With 10,000,000 returns and 2,500,000 written this gives 25; the line is redrawn only
        // when the whole percentage changes.
        const int percent = static_cast<int>(stream.written() * 100 / points);
        if (progress && percent != shown) {
            fprintf(stderr, "\r... writing %s (%3d %% done)", name.c_str(), percent);
            shown = percent;
        }
    }
    if (progress)
        fprintf(stderr, "\n");

    // The library's defaults leave some bytes as they are: start from zeros.
    memset(&h, 0, sizeof h);
    initialize_header12(&h);
    // The rest of each fixed-width field stays zero from the memset above.
    strncpy(h.SystemIdentifier, "SIMULATION", sizeof h.SystemIdentifier);
    strncpy(h.GeneratingSoftware, kProgram, sizeof h.GeneratingSoftware);
    // A fixed date keeps the bytes of the same plot the same.
    h.FileCreationDay = 182;
    h.FileCreationYear = 2024;
    h.PointDataFormatID = 1;
    h.PointDataRecordLength = sizeof(LAS12fm1);
    // main limits points to UINT32_MAX, so the count fits this 32-bit field.
    h.NumberOfPointReturns = static_cast<uint32_t>(points);
    memcpy(h.NumberOfPointsByReturn, byReturn, sizeof byReturn);
    h.XScaleFactor = h.YScaleFactor = h.ZScaleFactor = forest::kScale;
    h.XOffset = forest::kOffsetX;
    h.YOffset = forest::kOffsetY;
    h.ZOffset = forest::kOffsetZ;
    // The same arithmetic readers use to place a record, so that every
    // record lies inside these bounds exactly.
    h.MinX = e.minX * h.XScaleFactor + h.XOffset;
    h.MaxX = e.maxX * h.XScaleFactor + h.XOffset;
    h.MinY = e.minY * h.YScaleFactor + h.YOffset;
    h.MaxY = e.maxY * h.YScaleFactor + h.YOffset;
    h.MinZ = e.minZ * h.ZScaleFactor + h.ZOffset;
    h.MaxZ = e.maxZ * h.ZScaleFactor + h.ZOffset;
    // The real header goes over the placeholder at the start of the file.
    if (fseek(f, 0, SEEK_SET) != 0)
        failFile("rewrite the header of", name);
    writeOrFail(&h, sizeof h, 1, f, name);
    closeOrFail(f, name);
    return e;
}

struct Dem {
    double xll, yll; // whole metres
    int32_t ncols, nrows;
};

// Ground elevations at the centres of 1 m cells, rounded to millimetres.
void demRow(uint64_t seed, const Dem &d, int32_t rowFromNorth, std::vector<float> &row)
{
    // Row 0 is the northernmost; with yll 100 and nrows 10, row 0 is centred at y 109.5 and row 9
    // at 100.5.
    const double yc = d.yll + (d.nrows - rowFromNorth) - 0.5;
    for (int32_t c = 0; c < d.ncols; ++c) {
        const double xc = d.xll + c + 0.5;
        // groundElevation works in plot coordinates, as PointStream calls it, so the origin is
        // taken off the world coordinates of the cell centre.
        const double z = forest::groundElevation(seed, xc - forest::kOriginX, yc - forest::kOriginY);
        // 172.34567 becomes 172346 thousandths, then 172.346, before narrowing to float.
        row[c] = static_cast<float>(std::floor(z * 1000.0 + 0.5) / 1000.0);
    }
}

void gridHeader(FILE *f, const Dem &d)
{
    fprintf(f, "ncols         %d\nnrows         %d\nxllcorner     %.0f\nyllcorner     %.0f\n"
               "cellsize      1\nNODATA_value  -9999\n",
            d.ncols, d.nrows, d.xll, d.yll);
}

void writeDems(const std::string &prefix, uint64_t seed, const Dem &d)
{
    const std::string ascName = prefix + "_ground.asc";
    const std::string fltName = prefix + "_ground.flt";
    const std::string hdrName = prefix + "_ground.hdr";

    FILE *hdr = fopen(hdrName.c_str(), "w");
    if (hdr == nullptr)
        failFile("create", hdrName);
    gridHeader(hdr, d);
    // The float body below is written least significant byte first, and this line says so.
    fprintf(hdr, "BYTEORDER     LSBFIRST\n");
    closeOrFail(hdr, hdrName);

    FILE *asc = fopen(ascName.c_str(), "w");
    if (asc == nullptr)
        failFile("create", ascName);
    FILE *flt = fopen(fltName.c_str(), "wb");
    if (flt == nullptr)
        failFile("create", fltName);
    gridHeader(asc, d);
    std::vector<float> row(d.ncols);
    std::vector<unsigned char> bytes(4 * static_cast<size_t>(d.ncols));
    for (int32_t r = 0; r < d.nrows; ++r) {
        demRow(seed, d, r, row);
        for (int32_t c = 0; c < d.ncols; ++c) {
            // Values in a row are separated by spaces; the last value ends the row with a newline.
            fprintf(asc, c + 1 < d.ncols ? "%.3f " : "%.3f\n", static_cast<double>(row[c]));
            uint32_t bits;
            // Shifting the float's bits out lowest byte first gives the same file bytes on any
            // host.
            memcpy(&bits, &row[c], 4);
            for (int b = 0; b < 4; ++b)
                bytes[4 * c + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
        writeOrFail(bytes.data(), 1, bytes.size(), flt, fltName);
    }
    closeOrFail(asc, ascName);
    closeOrFail(flt, fltName);
}

} // namespace

int main(int argc, char **argv)
{
    // No arguments at all shows the usage on standard output yet still exits 1; any other wrong
    // count is an error on standard error.
    if (argc < 3 || argc > 4) {
        if (argc == 1) {
            usage(stdout);
            return 1;
        }
        failUsage("expected an output prefix, a number of returns and optionally a seed");
    }
    const std::string prefix = argv[1];
    if (prefix.empty())
        failUsage("the output prefix is empty");
    uint64_t points = 0, seed = 1;
    // Zero returns is refused, so writeLas always writes at least one record.
    if (!parseUnsigned(argv[2], UINT32_MAX, points) || points == 0)
        failUsage("%s is not a number of returns from 1 to 4294967295", argv[2]);
    if (argc == 4 && !parseUnsigned(argv[3], UINT64_MAX, seed))
        failUsage("%s is not a seed (a whole number from 0 to 18446744073709551615)", argv[3]);

    const std::string lasName = prefix + ".las";
    uint32_t byReturn[5] = {0, 0, 0, 0, 0};
    const Extent e = writeLas(lasName, points, seed, byReturn);

    // The DEM reaches a few metres beyond every return, on whole metres.
    const double margin = 5.0;
    Dem d;
    // If the westernmost return lies at x 1234.56 and the easternmost at 1300.20, xll is 1229 and
    // ncols is 1301 + 5 - 1229 = 77, so the cells reach at least 5 m beyond every return.
    d.xll = std::floor(e.minX * forest::kScale + forest::kOffsetX) - margin;
    d.yll = std::floor(e.minY * forest::kScale + forest::kOffsetY) - margin;
    d.ncols = static_cast<int32_t>(std::ceil(e.maxX * forest::kScale + forest::kOffsetX) + margin - d.xll);
    d.nrows = static_cast<int32_t>(std::ceil(e.maxY * forest::kScale + forest::kOffsetY) + margin - d.yll);
    writeDems(prefix, seed, d);

    // width and length span the outermost returns rather than the DEM, so they exclude its margin.
    const double width = (e.maxX - e.minX) * forest::kScale, length = (e.maxY - e.minY) * forest::kScale;
    printf("%s: %llu returns (LAS 1.2, point format 1) over %.2f m x %.2f m, %.1f per square metre\n",
           lasName.c_str(), static_cast<unsigned long long>(points), width, length,
           width > 0 && length > 0 ? points / (width * length) : 0.0);
    printf("  returns by number: 1: %u  2: %u  3: %u  4: %u  5: %u\n", byReturn[0], byReturn[1],
           byReturn[2], byReturn[3], byReturn[4]);
    printf("  elevations %.2f to %.2f m\n", e.minZ * forest::kScale + forest::kOffsetZ,
           e.maxZ * forest::kScale + forest::kOffsetZ);
    printf("%s_ground.asc, %s_ground.flt (+ .hdr): ground DEM of %d columns x %d rows of 1 m, "
           "south-west corner %.0f %.0f\n",
           prefix.c_str(), prefix.c_str(), d.ncols, d.nrows, d.xll, d.yll);
    return 0;
}
