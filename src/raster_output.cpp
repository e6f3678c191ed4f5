// Raster output: ESRI ASCII grids and ESRI float grids, and the return-count raster.
#include "run_state.h"

#include <cstdlib>
#include <cstring>

// fwrite below copies each float's bytes in host order, and the .hdr declares BYTEORDER LSBFIRST,
// so a big-endian build is stopped here rather than producing grids whose header misdescribes
// their bodies.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "float grids are written little-endian");

// Entry s names the raster of option slot s + 1, matching kMetricFlags; entry 0 is the return
// count that writeCNT2File writes.
const char *const kMetricSuffixes[35] = {
    "_ReturnCount",
    "_MinHeight", "_MedianHeight", "_MeanHeight", "_MaxHeight", "_StDevHeight",
    "_10percHeight", "_20percHeight", "_30percHeight", "_40percHeight", "_50percHeight",
    "_60percHeight", "_70percHeight", "_80percHeight", "_90percHeight",
    "_MinIntensity", "_MedianIntensity", "_MeanIntensity", "_MaxIntensity", "_StDevIntensity",
    "_10percIntensity", "_20percIntensity", "_30percIntensity", "_40percIntensity",
    "_50percIntensity", "_60percIntensity", "_70percIntensity", "_80percIntensity",
    "_90percIntensity",
    "_MeanReturnNumber", "_MedianReturnNumber", "_StDevReturnNumber",
    "_MeanUserData", "_MedianUserData", "_StDevUserData",
};

namespace {

// prefix + suffix + extension; names that do not fit are refused before the
// run starts, so this only guards the buffer.
void buildName(char (&str)[80], char **argv, const char *suffix, const char *extension)
{
    // snprintf returns the full length it needed, so a value above 79 means the 80-byte buffer got
    // a truncated name; for example a 70-character prefix plus "_ReturnCount" plus ".asc" needs 86
    // and fails.
    int len = snprintf(str, sizeof str, "%s%s%s", argv[3], suffix, extension);
    if (len < 0 || static_cast<size_t>(len) > kMaxFileName)
        fail("\nOutput file name %s%s%s is longer than %zu characters; use a shorter output "
             "prefix\n",
             argv[3], suffix, extension, kMaxFileName);
}

// A raster that could not be written completely (a full disk) must not end
// in a run reported as complete.
void closeOrFail(FILE *f, const char *name)
{
    // The error flag is read before fclose because the stream cannot be queried once it is closed;
    // a flush failure inside fclose is caught by its own return value.
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        fail("\nFailed to write raster file %s\n", name);
}

// The overloads let one template write both kinds; each value is followed by a space, and floats
// get six decimals from %f.
void writeValue(FILE *f, int32_t v) { fprintf(f, "%d ", v); }
void writeValue(FILE *f, float v) { fprintf(f, "%f ", static_cast<double>(v)); }

// A .flt body holds only 32-bit floats, so integer rasters are converted; counts and -9999 are
// represented exactly.
float asFloat(int32_t v) { return static_cast<float>(v); }
float asFloat(float v) { return v; }

template <typename T>
void writeASCII(const RunState &rs, char **argv, const T *vec, const char *suffix)
{
    char str[80];
    buildName(str, argv, suffix, ".asc");
    FILE *f = fopen(str, "w");
    if (f == nullptr)
        fail("\nCannot open ASCII file %s for writing\n", str);
    ASCIIgridHeader(rs, f);
    // vec is row-major, cell (r, k) at r * cols + k, and rows are written in storage order, one
    // text line each.
    for (uint32_t r = 0; r < rs._nRasterRows; ++r) {
        for (uint32_t k = 0; k < rs._nRasterCols; ++k)
            writeValue(f, vec[r * rs._nRasterCols + k]);
        fputc('\n', f);
    }
    closeOrFail(f, str);
}

template <typename T>
void writeFLOAT(const RunState &rs, char **argv, const T *vec, const char *suffix)
{
    char str[80];
    // The header goes to a separate .hdr file with the same fields as an ASCII grid, then the body
    // goes to the .flt file.
    buildName(str, argv, suffix, ".hdr");
    FILE *f = fopen(str, "w");
    if (f == nullptr)
        fail("Failed to open ASCII file %s for writing\n", str);
    ASCIIgridHeader(rs, f);
    // Without it GIS readers take the body as big-endian.
    fputs("BYTEORDER LSBFIRST\n", f);
    closeOrFail(f, str);

    buildName(str, argv, suffix, ".flt");
    f = fopen(str, "wb");
    if (f == nullptr)
        fail("Failed to open binary file %s for writing\n", str);
    // The product is taken in 64 bits so rows times columns cannot wrap before the loop bound is
    // set.
    const uint64_t ncells = static_cast<uint64_t>(rs._nRasterRows) * rs._nRasterCols;
    for (uint64_t i = 0; i < ncells; ++i) {
        const float v = asFloat(vec[i]);
        // Write errors are not checked per value; they set the stream's error flag, which
        // closeOrFail tests.
        fwrite(&v, sizeof v, 1, f);
    }
    closeOrFail(f, str);
}

} // namespace

void ASCIIgridHeader(const RunState &rs, FILE *f)
{
    fprintf(f, "ncols %d\n", static_cast<int>(rs._nRasterCols));
    fprintf(f, "nrows %d\n", static_cast<int>(rs._nRasterRows));
    fprintf(f, "xllcorner %.2f\n", rs._ph12->MinX);
    fprintf(f, "yllcorner %.2f\n", rs._ph12->MinY);
    fprintf(f, "cellsize %.6f\n", rs._resolution);
    fprintf(f, "NODATA_VALUE %d\n", nodatavalue);
}

void writeRasterASCIIInt(const RunState &rs, char **argv, const int32_t *vec, const char *suffix)
{
    writeASCII(rs, argv, vec, suffix);
}

void writeRasterASCIIFloat(const RunState &rs, char **argv, const float *vec, const char *suffix)
{
    writeASCII(rs, argv, vec, suffix);
}

void writeRasterFLOATInt(const RunState &rs, char **argv, const int32_t *vec, const char *suffix)
{
    writeFLOAT(rs, argv, vec, suffix);
}

void writeRasterFLOATFloat(const RunState &rs, char **argv, const float *vec, const char *suffix)
{
    writeFLOAT(rs, argv, vec, suffix);
}

void writeCNT2File(const RunState &rs, char **argv)
{
    // Flags hold 0 when selected, so any other value means the return count was not requested.
    if (rs._CNTFlag != 0)
        return;
    const uint32_t ncells = rs._nRasterRows * rs._nRasterCols;
    // An empty grid still gets one element, so a null result from malloc(0) is not taken for an
    // allocation failure.
    int32_t *cellCNT = static_cast<int32_t *>(malloc(sizeof(int32_t) * (ncells == 0 ? 1 : ncells)));
    if (cellCNT == nullptr)
        fail("\nFailed to allocate memory for cellCNT vector\n");
    // A copy, because the metrics still need the zeros of empty cells.
    for (uint32_t i = 0; i < ncells; ++i)
        cellCNT[i] = rs._rasterCellCount[i] == 0 ? nodatavalue : rs._rasterCellCount[i];
    // An output type of 0 selects .asc text; any other value selects the .hdr/.flt pair.
    if (rs._outputTypeFlag == 0) {
        // The %23s with an empty argument pads the line with 23 spaces.
        printf("... Writing cell frequency into an ASCII raster file ...%23s\n", "");
        writeRasterASCIIInt(rs, argv, cellCNT, kMetricSuffixes[0]);
    } else {
        printf("... Writing cell frequency into a binary raster file ...%23s\n", "");
        writeRasterFLOATInt(rs, argv, cellCNT, kMetricSuffixes[0]);
    }
    free(cellCNT);
}
