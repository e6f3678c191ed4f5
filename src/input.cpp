// Point and DEM input: the ground DEM and the point records of the LAS file.
#include "run_state.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LAS and float grids are little-endian");

namespace {

// One whitespace-separated word of a DEM file; false at the end of the file.
// Words longer than the buffer are an error of their own.
bool nextWord(FILE *f, char (&word)[80], const char *fileName)
{
    int c;
    do {
        c = getc_unlocked(f);
    } while (c != EOF && isspace(c));
    // EOF before any non-space character means no word is left; a word that ends at EOF is still
    // returned.
    if (c == EOF)
        return false;
    size_t len = 0;
    while (c != EOF && !isspace(c)) {
        // The limit is checked before storing, so 79 characters plus the terminator fit; the
        // message prints at most those 79, since word is not yet terminated here.
        if (len == sizeof word - 1)
            fail("\nDEM file %s holds a word longer than 79 characters: %.79s...\n", fileName, word);
        word[len++] = static_cast<char>(c);
        c = getc_unlocked(f);
    }
    word[len] = '\0';
    return true;
}

// Succeeds only when the whole word is consumed, so 12x or an empty word fails; value is written
// even on failure.
bool parseFloat(const char *text, float &value)
{
    char *end;
    errno = 0;
    value = strtof(text, &end);
    return end != text && *end == '\0';
}

// strtol yields a long that may be wider than 32 bits, so the int32 range is checked as well as
// ERANGE.
bool parseInt(const char *text, int32_t &value)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The six keyword/value pairs of either DEM header; keywords are taken by
// position and not interpreted.
void readDEMHeader(RunState &rs, FILE *f, const char *fileName)
{
    // Names serve only the messages: pair n is always read as the nth value, whatever its keyword
    // says.
    static const char *const names[6] = {"ncols", "nrows", "xllcorner", "yllcorner", "cellsize",
                                         "NODATA_value"};
    char keyword[80], value[80];
    for (int pair = 0; pair < 6; ++pair) {
        if (!nextWord(f, keyword, fileName) || !nextWord(f, value, fileName))
            fail("\nDEM header of %s ends before its %s value\n", fileName, names[pair]);
        bool ok = true;
        switch (pair) {
        case 0: ok = parseInt(value, rs._nDEMCols); break;
        case 1: ok = parseInt(value, rs._nDEMRows); break;
        case 2: ok = parseFloat(value, rs._DEMminx); break;
        case 3: ok = parseFloat(value, rs._DEMminy); break;
        case 4: ok = parseFloat(value, rs._DEMcellsize); break;
        case 5: {
            // Many writers give the NODATA value as a real such as -9999.0;
            // only a whole number can match the integer it is compared with.
            char *end;
            double v = strtod(value, &end);
            ok = end != value && *end == '\0';
            // Example: -9999.0 is accepted as -9999, while -9999.5 stops the run.
            if (ok && (v != std::floor(v) || v < INT32_MIN || v > INT32_MAX))
                fail("\nDEM header of %s: NODATA_value %s is not a whole number\n", fileName, value);
            if (ok)
                rs._DEMNODATAval = static_cast<int32_t>(v);
            break;
        }
        }
        if (!ok)
            fail("\nDEM header of %s: %s value \"%s\" is not a number\n", fileName, names[pair], value);
    }
    // The negated cellsize test also refuses NaN.
    if (rs._nDEMCols <= 0 || rs._nDEMRows <= 0 || !(rs._DEMcellsize > 0))
        fail("\nDEM header of %s: ncols (%d), nrows (%d) and cellsize (%f) must be positive\n",
             fileName, rs._nDEMCols, rs._nDEMRows, rs._DEMcellsize);
}

// True when the rest of a float grid header says the body is big-endian.
bool headerSaysMSBFirst(FILE *f, const char *fileName)
{
    char keyword[80], value[80];
    // Reads the keyword/value pairs left after the six readDEMHeader consumed; byteorder and
    // MSBFIRST match in any case, and a missing key or any other value means little-endian, the
    // host order asserted above. A trailing keyword without a value ends the search.
    while (nextWord(f, keyword, fileName)) {
        if (!nextWord(f, value, fileName))
            break;
        if (strcasecmp(keyword, "byteorder") == 0)
            return strcasecmp(value, "MSBFIRST") == 0;
    }
    return false;
}

// One pointer per DEM row; each row is allocated separately by allocateDEMRow.
void allocateDEMRowTable(RunState &rs)
{
    rs._dem = static_cast<float **>(malloc(sizeof(float *) * rs._nDEMRows));
    if (rs._dem == nullptr)
        fail("\nUnable to allocate memory for dem array\n");
}

float *allocateDEMRow(RunState &rs, int32_t r)
{
    rs._dem[r] = static_cast<float *>(malloc(sizeof(float) * rs._nDEMCols));
    if (rs._dem[r] == nullptr)
        fail("\nUnable to allocate memory for dem row %d\n", r);
    return rs._dem[r];
}

// Rows are read from the north, so row r counting down has left
// nDEMRows - r rows read.
void printDEMProgress(const RunState &rs, int32_t r)
{
    // 64-bit so the product cannot overflow for large row counts; e.g. 200 rows at r = 100 report
    // 50 %.
    int percent = static_cast<int>((static_cast<int64_t>(rs._nDEMRows) - r) * 100 / rs._nDEMRows);
    printf("\r... reading DEM ... (%3d %% done ) %20s", percent, " ");
    fflush(stdout);
}

// Rows between progress lines. With fewer rows than divisor the step becomes 100 x rows, larger
// than any r, so only r = 0 reports, showing 100 %.
int64_t reportStep(int32_t rows, int divisor)
{
    int64_t step = rows / divisor;
    return step == 0 ? 100 * static_cast<int64_t>(rows) : step;
}

void readFloatGridDEM(RunState &rs)
{
    const char *demName = rs._DEMFileName;
    char hdrname[80];
    // A name as short as "flt" passes the extension check: it has no stem.
    const size_t len = strlen(demName);
    // Drops the four-character extension and appends .hdr: dem.flt gives dem.hdr.
    const size_t stem = len >= 4 ? len - 4 : 0;
    memcpy(hdrname, demName, stem);
    strcpy(hdrname + stem, ".hdr");

    FILE *hdr = fopen(hdrname, "r");
    if (hdr == nullptr)
        fail("Failed to open file %s for reading\n", hdrname);
    readDEMHeader(rs, hdr, hdrname);
    // The header file is read on from where readDEMHeader stopped, looking for an optional
    // byteorder line.
    const bool swapBytes = headerSaysMSBFirst(hdr, hdrname);
    fclose(hdr);

    FILE *f = fopen(demName, "rb");
    if (f == nullptr)
        fail("Failed to open file %s for reading\n", demName);
    struct stat st;
    // Four bytes per cell; the size check comes before any row is allocated, and a file larger
    // than needed is accepted with its tail ignored.
    const int64_t needed = 4 * static_cast<int64_t>(rs._nDEMRows) * rs._nDEMCols;
    if (fstat(fileno(f), &st) != 0 || st.st_size < needed)
        fail("\nDEM file %s holds %lld bytes, fewer than the 4 x %d x %d = %lld its header "
             "announces\n",
             demName, static_cast<long long>(st.st_size), rs._nDEMRows, rs._nDEMCols,
             static_cast<long long>(needed));

    const int64_t report_step = reportStep(rs._nDEMRows, 10);
    printf("\r... reading DEM ...%20s", " ");
    allocateDEMRowTable(rs);
    // The body starts with the northern row, so rows fill from the highest index down and _dem[0]
    // ends up as the southern row, the one at _DEMminy.
    for (int32_t r = rs._nDEMRows - 1; r >= 0; --r) {
        float *row = allocateDEMRow(rs, r);
        if (fread(row, sizeof(float), rs._nDEMCols, f) != static_cast<size_t>(rs._nDEMCols))
            fail("\nDEM file %s ends before row %d\n", demName, r);
        if (swapBytes)
            for (int32_t c = 0; c < rs._nDEMCols; ++c) {
                uint32_t bits;
                memcpy(&bits, &row[c], 4);
                bits = __builtin_bswap32(bits);
                memcpy(&row[c], &bits, 4);
            }
        // r counts down, so with 100 rows and step 10 progress shows at r = 90, 80, and so on down
        // to 0.
        if (r % report_step == 0)
            printDEMProgress(rs, r);
    }
    fclose(f);
    printf("\rUsed floating point DEM file %s\n", demName);
}

void readASCIIGridDEM(RunState &rs)
{
    const char *demName = rs._DEMFileName;
    FILE *f = fopen(demName, "r");
    if (f == nullptr)
        fail("Failed to open file %s for reading\n", demName);
    readDEMHeader(rs, f, demName);

    const int64_t report_step = reportStep(rs._nDEMRows, 50);
    printf("\r... reading DEM ...");
    allocateDEMRowTable(rs);
    // Values are read in file order, north first, with any whitespace between them, so line breaks
    // need not match rows.
    const long long cells = static_cast<long long>(rs._nDEMRows) * rs._nDEMCols;
    long long read = 0;
    char word[80];
    for (int32_t r = rs._nDEMRows - 1; r >= 0; --r) {
        float *row = allocateDEMRow(rs, r);
        for (int32_t c = 0; c < rs._nDEMCols; ++c, ++read) {
            if (!nextWord(f, word, demName))
                fail("\nDEM file %s holds %lld values, fewer than the %d x %d = %lld its header "
                     "announces\n",
                     demName, read, rs._nDEMRows, rs._nDEMCols, cells);
            // The reported row counts from the north as in the file, while r counts from the
            // south.
            if (!parseFloat(word, row[c]))
                fail("\nDEM file %s: value \"%s\" (row %d from the north, column %d) is not a "
                     "number\n",
                     demName, word, rs._nDEMRows - 1 - r, c);
        }
        if (r % report_step == 0)
            printDEMProgress(rs, r);
    }
    fclose(f);
    // Pads the line to 75 columns to cover leftover progress text, with at least one space.
    int width = 75 - static_cast<int>(strlen(demName));
    printf("\rUsed ASCII DEM file %s%*s\n", demName, width < 1 ? 1 : width, " ");
}

} // namespace

// Reads the DEM whose flag is 0 and prints its header values; argv is not used.
void readDEM(RunState &rs, char **argv)
{
    (void)argv;
    if (rs._flagFLOAT == 0)
        readFloatGridDEM(rs);
    if (rs._flagASCII == 0)
        readASCIIGridDEM(rs);
    puts("DEM attributes:");
    printf("Rows         %15d\n", rs._nDEMRows);
    printf("Columns      %15d\n", rs._nDEMCols);
    printf("SW corner X  %18.2f\n", rs._DEMminx);
    printf("SW corner Y  %18.2f\n", rs._DEMminy);
    printf("Cellsize     %22.6f\n", rs._DEMcellsize);
    printf("NODATA value %18.2f\n\n", static_cast<double>(rs._DEMNODATAval));
}

namespace {

template <typename T>
T *allocateColumn(uint32_t n, const char *message)
{
    // One element at least: an empty file is not an allocation failure.
    T *v = static_cast<T *>(malloc(sizeof(T) * (n == 0 ? 1 : n)));
    if (v == nullptr)
        fail("%s\n", message);
    return v;
}

// Shrinks a column to n elements; a null column, never allocated because its attribute was not
// selected, is skipped, and if realloc fails the larger block stays in use.
template <typename T>
void shrinkColumn(T *&v, uint32_t n)
{
    if (v == nullptr)
        return;
    T *shrunk = static_cast<T *>(realloc(v, sizeof(T) * n));
    if (shrunk != nullptr)
        v = shrunk;
}

// Digit count of n, taken from snprintf's return value, used to align the summary columns.
int digits(uint32_t n)
{
    char text[16];
    return snprintf(text, sizeof text, "%u", n);
}

// Zero for an empty whole instead of dividing by zero.
double percentOf(uint32_t part, uint32_t whole) { return whole == 0 ? 0.0 : part * 100.0 / whole; }

// Records are read in blocks through one buffer: a block read gives the same
// bytes as record-by-record reads without a library call per record.
constexpr uint32_t kRecordsPerBlock = 65536;

} // namespace

// Reads the point records from f's current position, so f must already stand at the first record,
// into one vector per selected attribute; with a DEM each kept Z becomes height above the DEM,
// returns outside the DEM or on no-data cells are dropped, the survivors are packed to the front
// and rs._nReturns is lowered to their count.
void readLasIntoVectors(RunState &rs, char **argv, FILE *f)
{
    const LAS12Header &h = *rs._ph12;
    const uint32_t nRecords = rs._nReturns;
    const size_t recordBytes = h.PointDataRecordLength;

    // A file that cannot hold every announced record is refused before
    // anything is allocated: no record is ever taken from beyond its end.
    struct stat st;
    const uint64_t needed = h.OffsetToData + static_cast<uint64_t>(nRecords) * recordBytes;
    // When fstat fails the check is skipped and a short file is caught by the block read instead;
    // held counts the whole records after OffsetToData.
    if (fstat(fileno(f), &st) == 0 && static_cast<uint64_t>(st.st_size) < needed) {
        uint64_t held = static_cast<uint64_t>(st.st_size) > h.OffsetToData
                            ? (static_cast<uint64_t>(st.st_size) - h.OffsetToData) / recordBytes
                            : 0;
        fail("\n%s announces %u point records but holds only %llu\n\n", argv[1], nRecords,
             static_cast<unsigned long long>(held));
    }

    rs._vecX = allocateColumn<int32_t>(nRecords, "\nFailed to allocate memory for vector of return X coordinates");
    rs._vecY = allocateColumn<int32_t>(nRecords, "\nFailed to allocate memory for vector of return Y coordinates");
    if (rs._ZFlag == 0)
        rs._vecZ = allocateColumn<int32_t>(nRecords, "\nFailed to allocate memory for vector of return Z coordinates");
    if (rs._intensityFlag == 0)
        rs._vecIntensity = allocateColumn<uint16_t>(nRecords, "\nFailed to allocate memory for vector of return intensities");
    if (rs._retNumFlag == 0)
        rs._vecRetNum = allocateColumn<uint8_t>(nRecords, "\nFailed to allocate memory for vector of return numbers");
    if (rs._userDataFlag == 0)
        rs._vecUserData = allocateColumn<uint8_t>(nRecords, "\nFailed to allocate memory for vector of return user data values ");
    // The smaller of nRecords and 65536, and at least 1.
    const uint32_t blockRecords = nRecords < kRecordsPerBlock ? (nRecords == 0 ? 1 : nRecords) : kRecordsPerBlock;
    unsigned char *block = static_cast<unsigned char *>(malloc(recordBytes * blockRecords));
    if (block == nullptr)
        fail("\nFailed to allocate memory for a single return record\n");

    const bool heights = rs._ZFlag == 0;
    const bool normalise = heights && rs._DEMFlag == 0;
    if (normalise)
        readDEM(rs, argv);
    else if (heights)
        printf("\nNo DEM specified. H metrics will report elevation, not height\n\n");
    if (heights)
        printf("... reading %s ...%20s", argv[1], " ");

    // One percent of the records; below 100 records the step would be 0, so it becomes 100 x
    // nRecords and only record 0 prints.
    uint32_t report_step = static_cast<uint32_t>(nRecords * 0.01);
    if (report_step == 0)
        report_step = nRecords * 100;

    // Byte offsets within a record following the LAS point layout: X at 0, Y at 4, Z at 8,
    // intensity at 12, the return byte at 14 whose low three bits are the return number, and user
    // data at 17.
    constexpr size_t offset_Z = 8, offset_intensity = 12, offset_retNum = 14, offset_userData = 17;
    uint32_t cntin = 0, cntout = 0, cntnodata = 0;
    for (uint32_t t = 0; t < nRecords;) {
        const uint32_t inBlock = nRecords - t < blockRecords ? nRecords - t : blockRecords;
        const size_t got = fread(block, recordBytes, inBlock, f);
        if (got != inBlock)
            fail("\n%s announces %u point records but holds only %u\n\n", argv[1], nRecords,
                 t + static_cast<uint32_t>(got));
        for (uint32_t b = 0; b < inBlock; ++b, ++t) {
            const unsigned char *rec = block + b * recordBytes;
            int32_t X, Y, Z;
            memcpy(&X, rec, 4);
            memcpy(&Y, rec + 4, 4);
            memcpy(&Z, rec + offset_Z, 4);
            bool keep = true;
            if (normalise) {
                // Floor of the world distance from the DEM's edge, then the
                // division, then truncation toward zero.
                double qr = std::floor(Y * h.YScaleFactor + h.YOffset - rs._DEMminy) / rs._DEMcellsize;
                double qc = std::floor(X * h.XScaleFactor + h.XOffset - rs._DEMminx) / rs._DEMcellsize;
                // Truncation toward zero makes any quotient above -1 and below the row or column
                // count a valid index.
                if (!(qr > -1.0 && qr < rs._nDEMRows && qc > -1.0 && qc < rs._nDEMCols)) {
                    ++cntout;
                    keep = false;
                } else {
                    float d = rs._dem[static_cast<int32_t>(qr)][static_cast<int32_t>(qc)];
                    // A NaN cell has no elevation to subtract: it is no-data too.
                    if (d == rs._DEMNODATAval || std::isnan(d)) {
                        ++cntnodata;
                        keep = false;
                    } else {
                        // Z is in scaled integer steps and d in world units: at scale 0.5, Z = 300
                        // is 150, minus d = 100 gives 50, stored back as 100.
                        Z = static_cast<int32_t>((Z * h.ZScaleFactor - d) / h.ZScaleFactor);
                    }
                }
            }
            if (keep) {
                // Kept records are packed at cntin, so dropped records leave no gap and k is never
                // more than t.
                const uint32_t k = cntin++;
                rs._vecX[k] = X;
                rs._vecY[k] = Y;
                if (heights)
                    rs._vecZ[k] = Z;
                if (rs._intensityFlag == 0)
                    memcpy(&rs._vecIntensity[k], rec + offset_intensity, 2);
                if (rs._retNumFlag == 0)
                    rs._vecRetNum[k] = rec[offset_retNum] & 7;
                if (rs._userDataFlag == 0)
                    rs._vecUserData[k] = rec[offset_userData];
            }
            if (t % report_step == 0) {
                printf("\r... reading %s ... (%3d %% done )", argv[1], static_cast<int>(t / report_step));
                fflush(stdout);
            }
        }
    }
    free(block);

    // Without a DEM every record is kept and rs._nReturns stays as announced.
    if (!normalise)
        return;
    // The columns shrink only when records were dropped and at least one remains; with no
    // survivors the run ends just below.
    if (cntin != nRecords && cntin > 0) {
        shrinkColumn(rs._vecX, cntin);
        shrinkColumn(rs._vecY, cntin);
        shrinkColumn(rs._vecZ, cntin);
        shrinkColumn(rs._vecIntensity, cntin);
        shrinkColumn(rs._vecRetNum, cntin);
        shrinkColumn(rs._vecUserData, cntin);
    }
    int ndigits = digits(cntin);
    if (digits(cntout) > ndigits) ndigits = digits(cntout);
    if (digits(cntnodata) > ndigits) ndigits = digits(cntnodata);
    printf("\r%75s", " ");
    printf("\r%*ld returns in %s\n", ndigits, static_cast<long>(nRecords), argv[1]);
    printf("\r%*ld returns ( %6.2f %% ) on value DEM cells\n", ndigits, static_cast<long>(cntin),
           percentOf(cntin, nRecords));
    printf("\r%*ld returns ( %6.2f %% ) outside the DEM's bounding box\n", ndigits,
           static_cast<long>(cntout), percentOf(cntout, nRecords));
    printf("\r%*ld returns ( %6.2f %% ) in DEM NODATA cells\n\n", ndigits,
           static_cast<long>(cntnodata), percentOf(cntnodata, nRecords));
    if (cntin == 0)
        fail("\rSince no returns found on value DEM cells there is no raster output(s)\n");
    // Lowered last, so the grid and metric stages see only the kept returns.
    rs._nReturns = cntin;
}
