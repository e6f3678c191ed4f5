// Point and DEM input: readDEM and readLasIntoVectors, in-process with a run
// state set up as the earlier stages leave it, and end to end where the
// console text is what users see.
#include "exit_expect.h"
#include "las_writer.h"
#include "run_state.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Helpers

std::string blanks(size_t n) { return std::string(n, ' '); }

// `text` right-aligned in a field of `width` characters.
std::string right(size_t width, const std::string &text) { return blanks(width - text.size()) + text; }

// True when `s` ends with `tail`. The size check comes first because `s.size() - tail.size()`
// would wrap around for a shorter `s`. An empty `tail` always matches, which matters for
// `nameDEM`: a path shorter than three characters can never end in "asc".
bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Escapes every regex metacharacter so that a console message can be matched literally by
// ContainsRegex. For example, "a.las (1)" becomes "a\.las \(1\)". Newlines and other plain
// characters pass through unchanged.
std::string regexLiteral(const std::string &text)
{
    std::string re;
    for (char c : text) {
        if (std::strchr("\\.[](){}*+?^$|", c) != nullptr)
            re += '\\';
        re += c;
    }
    return re;
}

// Runs a stage that must end the run with status -1 in a death-test child
// whose standard output is sent to the stream the death test inspects; the
// output must end with `tail` (or be exactly `tail` when `whole`).
void expectRunEnds(const std::function<void()> &stage, const std::string &tail, bool whole = false)
{
    // The trailing "$" makes the output end with `tail`. With `whole`, the leading "^" also pins
    // it to the start, so nothing may be printed before the message.
    const std::string re = (whole ? "^" : "") + regexLiteral(tail) + "$";
    // The stage runs inside the death-test child, so whatever it allocates or prints before ending
    // the run never reaches this process.
    EXPECT_EXIT_PRINTING(stage(), ::testing::ContainsRegex(re));
}

// Releases what the stages under test allocate, so that the leak checker
// reports only leaks of the code itself.
struct TestRunState : RunState {
    TestRunState() = default;
    TestRunState(const TestRunState &) = delete;
    TestRunState &operator=(const TestRunState &) = delete;
    // Frees each of the `_nDEMRows` row blocks, then the row array, then every column and the
    // header. Columns that were never allocated are null here, and free on null does nothing, so
    // any mix of requested families is released correctly.
    ~TestRunState()
    {
        if (_dem != nullptr) {
            for (int32_t r = 0; r < _nDEMRows; ++r)
                free(_dem[r]);
            free(_dem);
        }
        free(_vecX);
        free(_vecY);
        free(_vecZ);
        free(_vecIntensity);
        free(_vecRetNum);
        free(_vecUserData);
        free(_ph12);
    }
};

// What the command line leaves for "-DEM <path>".
void nameDEM(RunState &rs, const std::string &path)
{
    ASSERT_LT(path.size(), sizeof rs._DEMFileName);
    std::strcpy(rs._DEMFileName, path.c_str());
    rs._DEMFlag = 0;
    if (endsWith(path, "asc"))
        rs._flagASCII = 0;
    else
        rs._flagFLOAT = 0;
}

// `readDEM` takes an argv; a one-entry array holding the program name, followed by the null that
// ends it, is enough here.
void runReadDEM(RunState &rs)
{
    char prog[] = "Cellstat";
    char *argv[] = {prog, nullptr};
    readDEM(rs, argv);
}

// Returns everything `readDEM` printed, progress carriage returns included, so tests can compare
// the console text byte for byte.
std::string readDEMCaptured(RunState &rs)
{
    testing::internal::CaptureStdout();
    runReadDEM(rs);
    return testing::internal::GetCapturedStdout();
}

// Emits the raw bits of each float in host order, or swapped when `bigEndian` is set. On a
// little-endian host, 1.0f (0x3F800000) is written as 00 00 80 3F, or as 3F 80 00 00 when swapped.
// Tests use this to pair the bytes with a "byteorder" line.
std::string floatBytes(const std::vector<float> &values, bool bigEndian = false)
{
    std::string bytes;
    for (float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if (bigEndian)
            bits = __builtin_bswap32(bits);
        bytes.append(reinterpret_cast<const char *>(&bits), 4);
    }
    return bytes;
}

// Replaces the last four characters with ".hdr", so "dir/dem.flt" becomes "dir/dem.hdr". The name
// must have at least four characters.
std::string hdrNameOf(const std::string &flt) { return flt.substr(0, flt.size() - 4) + ".hdr"; }

// A DEM written from raw header text: an ASCII grid gets `header` + `body`,
// a float grid gets `header` as its .hdr and `floats` as its body.
struct RawDem {
    bool floatGrid;
    std::string header;
    std::string body;          // ASCII grid body
    std::vector<float> floats; // float grid body
    bool bigEndian = false;
};

// The names are fixed ("dem.asc", "dem.flt", "dem.hdr"), so each call in the same directory
// overwrites the previous grid. That is why the loops below can reuse one TempDir.
std::string writeRawDem(const TempDir &dir, const RawDem &dem)
{
    if (dem.floatGrid) {
        std::string path = dir / "dem.flt";
        writeFile(hdrNameOf(path), dem.header);
        writeFile(path, floatBytes(dem.floats, dem.bigEndian));
        return path;
    }
    std::string path = dir / "dem.asc";
    writeFile(path, dem.header + dem.body);
    return path;
}

// Three columns and two rows, with the south-west corner at (10, 20), cell size 1 and NODATA
// -9999. The bodies paired with it are "1 2 3" then "4 5 6".
const char kHeader3x2[] = "ncols 3\nnrows 2\nxllcorner 10\nyllcorner 20\ncellsize 1\nNODATA_value -9999\n";

// The ASSERTs stop before indexing a grid that is missing or has the wrong shape.
void expectRows3x2(const RunState &rs)
{
    ASSERT_EQ(rs._nDEMRows, 2);
    ASSERT_EQ(rs._nDEMCols, 3);
    ASSERT_NE(rs._dem, nullptr);
    // The first row of the file is the northern one: it lands in the last row.
    EXPECT_EQ(std::vector<float>(rs._dem[1], rs._dem[1] + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(rs._dem[0], rs._dem[0] + 3), (std::vector<float>{4, 5, 6}));
}

// Each label is padded to 13 characters, and its value is right-aligned in the given width; for
// example, "Rows" is followed by 14 more blanks before "2". Each text must fit its width, because
// `right` subtracts the sizes.
std::string attributesBlock(const std::string &rows, const std::string &cols, const std::string &x,
                            const std::string &y, const std::string &cellsize, const std::string &nodata)
{
    return "DEM attributes:\n"
           "Rows         " + right(15, rows) + "\n"
           "Columns      " + right(15, cols) + "\n"
           "SW corner X  " + right(18, x) + "\n"
           "SW corner Y  " + right(18, y) + "\n"
           "Cellsize     " + right(22, cellsize) + "\n"
           "NODATA value " + right(18, nodata) + "\n\n";
}

// The last progress line of a DEM read, followed by 20 blanks that wipe out any longer text left
// on the line.
const std::string kDemDone100 = "\r... reading DEM ... (100 % done ) " + blanks(20);

// The optional per-return columns a run asks for. X and Y are loaded whatever is set here.
struct Families {
    bool z = false, intensity = false, retNum = false, userData = false;
};

// A LAS file opened and positioned as the run sequence leaves it before
// point loading: header in _ph12, record count in _nReturns, stream on the
// first record.
class Loader {
public:
    Loader(const std::string &lasPath, Families fam, const std::string &demPath = "")
        : args_{"Cellstat", lasPath, "1", "out", "ASCII"}
    {
        for (std::string &a : args_)
            argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
        if (fam.z) rs._ZFlag = 0;
        if (fam.intensity) rs._intensityFlag = 0;
        if (fam.retNum) rs._retNumFlag = 0;
        if (fam.userData) rs._userDataFlag = 0;
        if (!demPath.empty())
            nameDEM(rs, demPath);
        // A missing or short file throws, so the test fails at once instead of loading from a bad
        // stream.
        f_ = fopen(lasPath.c_str(), "rb");
        if (f_ == nullptr)
            throw std::runtime_error("cannot open " + lasPath);
        // The header block is taken with malloc so that `TestRunState` can release it with free,
        // like the columns.
        rs._ph12 = static_cast<LAS12Header *>(malloc(sizeof(LAS12Header)));
        if (fread(rs._ph12, sizeof(LAS12Header), 1, f_) != 1)
            throw std::runtime_error("short header in " + lasPath);
        // Seeks to `OffsetToData`, which skips any variable-length records, so the stream rests on
        // the first point record. The record count is copied from the header, as the run sequence
        // does before loading.
        fseek(f_, rs._ph12->OffsetToData, SEEK_SET);
        rs._nReturns = rs._ph12->NumberOfPointReturns;
    }
    ~Loader()
    {
        if (f_ != nullptr)
            fclose(f_);
    }
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    // Loads from the stream at its current position. A test may move that position beforehand
    // through `stream()`.
    void run() { readLasIntoVectors(rs, argv_.data(), f_); }
    std::string runCaptured()
    {
        testing::internal::CaptureStdout();
        run();
        return testing::internal::GetCapturedStdout();
    }
    FILE *stream() { return f_; }

    // Public, so that tests can read the columns and counters the load left behind.
    TestRunState rs;

private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
    FILE *f_ = nullptr;
};

// The search restarts one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty `what` matches at every position, end included.
size_t countOf(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

// Collects the number from each "( N % done )" in output order. Blanks used as padding and a
// leading minus sign are allowed, so "(  0 % done )" yields 0. The regex is static, so it is
// compiled once for all calls.
std::vector<int> percentsIn(const std::string &out)
{
    std::vector<int> percents;
    static const std::regex line(R"(\(\s*(-?\d+) % done \))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        percents.push_back(std::stoi((*it)[1]));
    return percents;
}

// ---------------------------------------------------------------------------
// DEM reader

TEST(DemReader, ThreeByTwoExampleInBothFormatsWithExactConsole)
{
    TempDir dir;
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    const std::string attrs = attributesBlock("2", "3", "10.00", "20.00", "1.000000", "-9999.00");
    {
        // ASCII case: the path after "Used ASCII DEM file" is padded to 75 characters, so the path
        // must be shorter than that.
        const std::string path = writeRawDem(dir, {false, kHeader3x2, "1 2 3\n4 5 6\n", {}});
        TestRunState rs;
        nameDEM(rs, path);
        const std::string out = readDEMCaptured(rs);
        expectRows3x2(rs);
        EXPECT_EQ(out, "\r... reading DEM ..." + kDemDone100 + "\rUsed ASCII DEM file " + path +
                           blanks(75 - path.size()) + "\n" + attrs);
    }
    {
        // The float reader prints 20 blanks after its first progress text and no padding after the
        // path, unlike the ASCII reader.
        const std::string path = writeRawDem(dir, {true, kHeader3x2, "", values});
        TestRunState rs;
        nameDEM(rs, path);
        const std::string out = readDEMCaptured(rs);
        expectRows3x2(rs);
        EXPECT_EQ(out, "\r... reading DEM ..." + blanks(20) + kDemDone100 +
                           "\rUsed floating point DEM file " + path + "\n" + attrs);
    }
}

TEST(DemReader, CornerAndCellSizeHeldInSinglePrecision)
{
    // These fields are single precision. 500000.01 falls where floats are 1/32 apart and is held
    // as 500000.0, while 5123456.7 falls where they are 0.5 apart and is held as 5123456.5. The
    // attribute block prints the held values.
    static_assert(std::is_same_v<decltype(RunState::_DEMminx), float>);
    static_assert(std::is_same_v<decltype(RunState::_DEMminy), float>);
    static_assert(std::is_same_v<decltype(RunState::_DEMcellsize), float>);
    static_assert(std::is_same_v<decltype(RunState::_DEMNODATAval), int32_t>);
    TempDir dir;
    const std::string header =
        "ncols 1\nnrows 1\nxllcorner 500000.01\nyllcorner 5123456.7\ncellsize 0.1\nNODATA_value -9999\n";
    for (bool floatGrid : {false, true}) {
        SCOPED_TRACE(floatGrid ? "float grid" : "ASCII grid");
        // The same one-cell grid serves both formats: the body "7" for ASCII, or the single float
        // 7 for a float grid.
        const std::string path = writeRawDem(dir, {floatGrid, header, "7\n", {7}});
        TestRunState rs;
        nameDEM(rs, path);
        const std::string out = readDEMCaptured(rs);
        EXPECT_EQ(rs._DEMminx, 500000.0f);
        EXPECT_EQ(rs._DEMminy, 5123456.5f);
        EXPECT_EQ(rs._DEMcellsize, 0.1f);
        EXPECT_TRUE(endsWith(out, attributesBlock("1", "1", "500000.00", "5123456.50", "0.100000", "-9999.00")))
            << out;
    }
}

TEST(DemReader, HeaderKeywordsAndLayoutDoNotMatter)
{
    // Values are taken by position; keywords, case, line structure and line
    // ends are irrelevant.
    const std::vector<std::pair<const char *, std::string>> headers = {
        {"capitals", "NCOLS 3\nNROWS 2\nXLLCORNER 10\nYLLCORNER 20\nCELLSIZE 1\nNODATA_VALUE -9999\n"},
        {"cell centres", "ncols 3\nnrows 2\nxllcenter 10\nyllcenter 20\ncellsize 1\nnodata_value -9999\n"},
        {"any words, one line, tabs", "a\t3 b 2\tc 10   d 20 e\t1 f -9999 "},
        {"CRLF line ends", "ncols 3\r\nnrows 2\r\nxllcorner 10\r\nyllcorner 20\r\ncellsize 1\r\nNODATA_value -9999\r\n"},
    };
    // The bodies vary tabs, CRLF, blank lines and line layout. Values are split on any whitespace
    // and filled in file order, so all three must give the same grid.
    const std::vector<std::string> asciiBodies = {"1 2 3\n4 5 6\n", "1\t2\r\n3 4\n\n5\n6", "1 2 3 4 5 6"};
    TempDir dir;
    for (const auto &[what, header] : headers)
        for (bool floatGrid : {false, true}) {
            // A float grid takes its cells from `floats`, so it needs only one pass, with an
            // unused body.
            for (const std::string &body : floatGrid ? std::vector<std::string>{""} : asciiBodies) {
                SCOPED_TRACE(std::string(what) + (floatGrid ? ", float grid" : ", ASCII grid, body " + body));
                const std::string path = writeRawDem(dir, {floatGrid, header, body, {1, 2, 3, 4, 5, 6}});
                TestRunState rs;
                nameDEM(rs, path);
                readDEMCaptured(rs);
                expectRows3x2(rs);
                EXPECT_EQ(rs._DEMminx, 10.0f);
                EXPECT_EQ(rs._DEMminy, 20.0f);
                EXPECT_EQ(rs._DEMcellsize, 1.0f);
                EXPECT_EQ(rs._DEMNODATAval, -9999);
            }
        }
}

// The NODATA value is stored as an int32_t, so "-9999.0" must become -9999. The reader must also
// consume the fraction with it, or ".0" would be taken as the first cell and shift every value.
// `expectRows3x2` catches such a shift.
TEST(DemReader, WholeNodataWrittenAsRealIsAcceptedWithoutShiftingTheBody)
{
    TempDir dir;
    for (const char *nodata : {"-9999.0", "-9999.000", "0.0"}) {
        for (bool floatGrid : {false, true}) {
            SCOPED_TRACE(std::string(nodata) + (floatGrid ? ", float grid" : ", ASCII grid"));
            const std::string header =
                std::string("ncols 3\nnrows 2\nxllcorner 10\nyllcorner 20\ncellsize 1\nNODATA_value ") + nodata + "\n";
            const std::string path = writeRawDem(dir, {floatGrid, header, "1 2 3\n4 5 6\n", {1, 2, 3, 4, 5, 6}});
            TestRunState rs;
            nameDEM(rs, path);
            const std::string out = readDEMCaptured(rs);
            expectRows3x2(rs);
            // `atof` gives -9999.0 or 0.0, and the cast makes them the whole numbers the run state
            // must hold.
            EXPECT_EQ(rs._DEMNODATAval, static_cast<int32_t>(std::atof(nodata)));
            EXPECT_NE(out.find("NODATA value " + right(18, std::string(nodata[0] == '0' ? "0.00" : "-9999.00"))),
                      std::string::npos)
                << out;
        }
    }
}

// Each grid is written in the byte order its line declares, so the rows come out as 1 to 6 only if
// the reader swaps exactly when the line says MSBFIRST. With no line, it reads least significant
// byte first. The last case shows that other lines before "byteorder" are skipped.
TEST(DemReader, ByteOrderLineIsHonouredInAnyCase)
{
    struct Case {
        const char *line;
        bool bigEndian;
    };
    const Case cases[] = {
        {"", false},
        {"byteorder LSBFIRST", false},
        {"BYTEORDER lsbfirst", false},
        {"byteorder MSBFIRST", true},
        {"BYTEORDER msbfirst", true},
        {"ByteOrder MsbFirst", true},
        {"nbits 32\npixeltype float\nbyteorder MSBFIRST", true},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string path =
            writeRawDem(dir, {true, std::string(kHeader3x2) + c.line + "\n", "", {1, 2, 3, 4, 5, 6}, c.bigEndian});
        TestRunState rs;
        nameDEM(rs, path);
        const std::string out = readDEMCaptured(rs);
        expectRows3x2(rs);
        EXPECT_TRUE(endsWith(out, attributesBlock("2", "3", "10.00", "20.00", "1.000000", "-9999.00"))) << out;
    }
}

// Example: 120 rows with a step of 12 gives lines at indices 108, 96, …, 0. At index 108, 12 of
// the 120 rows have been read, which is 10 per cent; index 0 gives 100. A step larger than the row
// count leaves only index 0, which prints a single 100 per cent line.
TEST(DemReader, ProgressIsAWholePerCentOfTheRowsRead)
{
    // Rows are read from the north (index nrows - 1) down to index 0; a line
    // is printed at every index that is a multiple of the step.
    struct Case {
        bool floatGrid;
        int nrows;
        int step;
    };
    const Case cases[] = {
        {true, 120, 12}, {false, 120, 2}, {true, 30, 3}, {false, 30, 3000},
        {true, 29, 2},   {false, 99, 1},  {true, 1, 100}, {false, 1, 100},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE((c.floatGrid ? "float grid of " : "ASCII grid of ") + std::to_string(c.nrows) + " rows");
        const std::string header = "ncols 1\nnrows " + std::to_string(c.nrows) +
                                   "\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n";
        std::string body;
        for (int r = 0; r < c.nrows; ++r)
            body += "0\n";
        const std::string path =
            writeRawDem(dir, {c.floatGrid, header, body, std::vector<float>(static_cast<size_t>(c.nrows), 0.0f)});
        TestRunState rs;
        nameDEM(rs, path);
        const std::string out = readDEMCaptured(rs);

        // The row indices at which a progress line is expected, in the order the rows are read.
        std::vector<int> rowsAtLine;
        for (int r = c.nrows - 1; r >= 0; --r)
            if (r % c.step == 0)
                rowsAtLine.push_back(r);
        const std::vector<int> percents = percentsIn(out);
        ASSERT_EQ(percents.size(), rowsAtLine.size()) << out;
        for (size_t i = 0; i < percents.size(); ++i) {
            // The share counts row r itself as read: (nrows - r) / nrows. With 29 rows and a step
            // of 2, index 28 gives 100 / 29 ≈ 3.45, and either 3 or 4 is accepted, since the test
            // does not fix the rounding.
            const double share = 100.0 * (c.nrows - rowsAtLine[i]) / c.nrows;
            EXPECT_GE(percents[i], std::floor(share)) << "line " << i;
            EXPECT_LE(percents[i], std::ceil(share)) << "line " << i;
        }
        EXPECT_EQ(percents.back(), 100);
        // The final line, with its trailing blanks, must appear exactly once: whole per cents such
        // as 99.9 rounding up to 100 early would add a second one.
        EXPECT_EQ(countOf(out, kDemDone100), 1u) << out;
    }
    // Where the share is whole the per cents are exact.
    const std::string path = writeRawDem(
        dir, {true, "ncols 1\nnrows 120\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n", "",
              std::vector<float>(120, 0.0f)});
    TestRunState rs;
    nameDEM(rs, path);
    // With 120 rows and a step of 12, every line falls on a whole tenth, so the sequence is known
    // exactly.
    EXPECT_EQ(percentsIn(readDEMCaptured(rs)), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

// Every header fault is tried in both formats. The message names the file that holds the header:
// dem.asc for an ASCII grid, dem.hdr beside a float grid.
TEST(DemReaderDeathTest, FaultyDemsEndTheRunNamingTheFile)
{
    TempDir dir;
    const std::string asc = dir / "dem.asc", flt = dir / "dem.flt", hdr = dir / "dem.hdr";
    const std::string body6 = "1 2 3\n4 5 6\n";
    const std::vector<float> floats6 = {1, 2, 3, 4, 5, 6};
    auto header = [](const std::string &ncols, const std::string &nrows, const std::string &xll,
                     const std::string &yll, const std::string &cellsize, const std::string &nodata) {
        return "ncols " + ncols + "\nnrows " + nrows + "\nxllcorner " + xll + "\nyllcorner " + yll +
               "\ncellsize " + cellsize + "\nNODATA_value " + nodata + "\n";
    };
    struct Case {
        const char *what;
        RawDem dem;
        std::string message; // for both formats: %s is the header's file
    };
    // Eighty characters is one more than the reader accepts. The message shows the first 79,
    // followed by "...".
    const std::string word80(80, 'w');
    // Whole-number fields reject "2.5" as not a number, while NODATA gets its own "not a whole
    // number" message. Cell size is checked together with the counts and printed with %f.
    const std::vector<Case> cases = {
        {"ncols not a number", {false, header("three", "2", "10", "20", "1", "-9999"), body6, floats6},
         "\nDEM header of %s: ncols value \"three\" is not a number\n"},
        {"nrows not an integer", {false, header("3", "2.5", "10", "20", "1", "-9999"), body6, floats6},
         "\nDEM header of %s: nrows value \"2.5\" is not a number\n"},
        {"xllcorner not a number", {false, header("3", "2", "east", "20", "1", "-9999"), body6, floats6},
         "\nDEM header of %s: xllcorner value \"east\" is not a number\n"},
        {"yllcorner not a number", {false, header("3", "2", "10", "20,5", "1", "-9999"), body6, floats6},
         "\nDEM header of %s: yllcorner value \"20,5\" is not a number\n"},
        {"cellsize not a number", {false, header("3", "2", "10", "20", "1m", "-9999"), body6, floats6},
         "\nDEM header of %s: cellsize value \"1m\" is not a number\n"},
        {"NODATA not a number", {false, header("3", "2", "10", "20", "1", "none"), body6, floats6},
         "\nDEM header of %s: NODATA_value value \"none\" is not a number\n"},
        {"NODATA with trailing text", {false, header("3", "2", "10", "20", "1", "-9999x"), body6, floats6},
         "\nDEM header of %s: NODATA_value value \"-9999x\" is not a number\n"},
        {"NODATA with a fraction", {false, header("3", "2", "10", "20", "1", "-9999.5"), body6, floats6},
         "\nDEM header of %s: NODATA_value -9999.5 is not a whole number\n"},
        {"header cut short", {false, "ncols 3\nnrows 2\nxllcorner 10\n", "", {}},
         "\nDEM header of %s ends before its yllcorner value\n"},
        {"keyword without value", {false, "ncols 3\nnrows 2\nxllcorner 10\nyllcorner 20\ncellsize 1\nNODATA_value", "", {}},
         "\nDEM header of %s ends before its NODATA_value value\n"},
        {"ncols zero", {false, header("0", "2", "10", "20", "1", "-9999"), body6, floats6},
         "\nDEM header of %s: ncols (0), nrows (2) and cellsize (1.000000) must be positive\n"},
        {"nrows negative", {false, header("3", "-2", "10", "20", "1", "-9999"), body6, floats6},
         "\nDEM header of %s: ncols (3), nrows (-2) and cellsize (1.000000) must be positive\n"},
        {"cellsize zero", {false, header("3", "2", "10", "20", "0", "-9999"), body6, floats6},
         "\nDEM header of %s: ncols (3), nrows (2) and cellsize (0.000000) must be positive\n"},
        {"cellsize negative", {false, header("3", "2", "10", "20", "-1", "-9999"), body6, floats6},
         "\nDEM header of %s: ncols (3), nrows (2) and cellsize (-1.000000) must be positive\n"},
        {"keyword of 80 characters", {false, word80 + " 3\n", "", {}},
         "\nDEM file %s holds a word longer than 79 characters: " + word80.substr(0, 79) + "...\n"},
    };
    for (const Case &c : cases)
        for (bool floatGrid : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (floatGrid ? ", float grid" : ", ASCII grid"));
            RawDem dem = c.dem;
            dem.floatGrid = floatGrid;
            const std::string path = writeRawDem(dir, dem);
            std::string message = c.message;
            // The same case serves both formats by putting the right header file name into the
            // message.
            message.replace(message.find("%s"), 2, floatGrid ? hdr : asc);
            TestRunState rs;
            nameDEM(rs, path);
            expectRunEnds([&] { runReadDEM(rs); }, message);
        }

    // Faults of one format only.
    struct BodyCase {
        const char *what;
        RawDem dem;
        std::string message;
    };
    // The ASCII body count is in values and the float count in bytes (4 per cell, 2 x 3 cells, 24
    // in all). Position numbers count from 0: "x", the second value of the second line, is at row
    // 1 from the north, column 1.
    const std::vector<BodyCase> bodyCases = {
        {"ASCII body one value short", {false, kHeader3x2, "1 2 3\n4 5\n", {}},
         "\nDEM file " + asc + " holds 5 values, fewer than the 2 x 3 = 6 its header announces\n"},
        {"ASCII body empty", {false, kHeader3x2, "\n", {}},
         "\nDEM file " + asc + " holds 0 values, fewer than the 2 x 3 = 6 its header announces\n"},
        {"ASCII value not a number", {false, kHeader3x2, "1 2 3\n4 x 6\n", {}},
         "\nDEM file " + asc + ": value \"x\" (row 1 from the north, column 1) is not a number\n"},
        {"float body one value short", {true, kHeader3x2, "", {1, 2, 3, 4, 5}},
         "\nDEM file " + flt + " holds 20 bytes, fewer than the 4 x 2 x 3 = 24 its header announces\n"},
        {"float body empty", {true, kHeader3x2, "", {}},
         "\nDEM file " + flt + " holds 0 bytes, fewer than the 4 x 2 x 3 = 24 its header announces\n"},
    };
    for (const BodyCase &c : bodyCases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeRawDem(dir, c.dem);
        TestRunState rs;
        nameDEM(rs, path);
        expectRunEnds([&] { runReadDEM(rs); }, c.message);
    }
}

TEST(DemReaderDeathTest, MissingFilesEndTheRun)
{
    TempDir dir;
    {
        TestRunState rs;
        nameDEM(rs, dir / "none.asc");
        // A missing ASCII grid is reported by its own name.
        expectRunEnds([&] { runReadDEM(rs); }, "Failed to open file " + (dir / "none.asc") + " for reading\n");
    }
    {
        // The header is looked for beside the float grid, under its stem.
        writeFile(dir / "g.flt", floatBytes({1, 2, 3, 4, 5, 6}));
        // A header named after the whole grid name ("g.flt.hdr") is not found: the reader looks
        // only for "g.hdr", and the message names that.
        writeFile(dir / "g.flt.hdr", kHeader3x2);
        TestRunState rs;
        nameDEM(rs, dir / "g.flt");
        expectRunEnds([&] { runReadDEM(rs); }, "Failed to open file " + (dir / "g.hdr") + " for reading\n");
    }
    {
        // Here the header exists but the grid does not, so the failure names the .flt file.
        writeFile(dir / "h.hdr", kHeader3x2);
        TestRunState rs;
        nameDEM(rs, dir / "h.flt");
        expectRunEnds([&] { runReadDEM(rs); }, "Failed to open file " + (dir / "h.flt") + " for reading\n");
    }
}

TEST(DemReaderDeathTest, SizeThatCannotBeAllocatedEndsTheRun)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not return null under an address-space limit";
#else
    // An address-space limit in the child makes the large allocations fail
    // on any machine, whatever its memory and overcommit policy.
    auto limited = [](RunState &rs) {
        // 2048L << 20 is 2 GiB, set as both the soft and the hard limit. It applies only inside
        // the death-test child where the lambda runs, so the test program itself is not limited.
        rlimit lim{2048L << 20, 2048L << 20};
        setrlimit(RLIMIT_AS, &lim);
        runReadDEM(rs);
    };
    TempDir dir;
    {
        // About 2^31 row pointers need far more than the 2 GiB allowed, so the row array itself
        // cannot be allocated. The single body value is never reached.
        writeFile(dir / "rows.asc", "ncols 1\nnrows 2147483647\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n0\n");
        TestRunState rs;
        nameDEM(rs, dir / "rows.asc");
        expectRunEnds([&] { limited(rs); }, "\nUnable to allocate memory for dem array\n");
    }
    {
        // Each row of 2^31 floats needs about 8 GiB, so the row array succeeds but the first row
        // does not. With two rows, the message names row 1.
        writeFile(dir / "cols.asc", "ncols 2147483647\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n0\n");
        TestRunState rs;
        nameDEM(rs, dir / "cols.asc");
        expectRunEnds([&] { limited(rs); }, "\nUnable to allocate memory for dem row 1\n");
    }
#endif
}

// ---------------------------------------------------------------------------
// Point loading

struct Record {
    int32_t x, y, z;
    uint16_t intensity;
    uint8_t bitfield, userData;
};

const Record kTwoRecords[] = {
    {100, 200, 300, 7, 0x52, 9},         // return 2 of 2
    {-5, 6, -7, 65535, 0xFF, 255},       // return number 7 in the low bits
};

// Every axis has a scale of 0.25. Records keep their raw integers, so the columns can be compared
// with the Record values directly.
LasFixture fixtureOf(const std::vector<Record> &records, uint8_t format = 0)
{
    LasFixture fx;
    fx.format = format;
    for (int axis = 0; axis < 3; ++axis)
        fx.scale[axis] = 0.25;
    for (const Record &r : records)
        fx.points.push_back({r.x, r.y, r.z, r.intensity, r.bitfield, r.userData});
    return fx;
}

// The count is asserted first, so the indexing below stays in range. A column must exist exactly
// when its family is requested. The null checks avoid dereferencing a column whose absence has
// already been reported.
void expectColumns(const RunState &rs, const std::vector<Record> &kept, Families fam)
{
    ASSERT_EQ(rs._nReturns, kept.size());
    ASSERT_NE(rs._vecX, nullptr);
    ASSERT_NE(rs._vecY, nullptr);
    EXPECT_EQ(rs._vecZ != nullptr, fam.z);
    EXPECT_EQ(rs._vecIntensity != nullptr, fam.intensity);
    EXPECT_EQ(rs._vecRetNum != nullptr, fam.retNum);
    EXPECT_EQ(rs._vecUserData != nullptr, fam.userData);
    for (size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE("return " + std::to_string(k));
        EXPECT_EQ(rs._vecX[k], kept[k].x);
        EXPECT_EQ(rs._vecY[k], kept[k].y);
        if (fam.z && rs._vecZ) {
            EXPECT_EQ(rs._vecZ[k], kept[k].z);
        }
        if (fam.intensity && rs._vecIntensity) {
            EXPECT_EQ(rs._vecIntensity[k], kept[k].intensity);
        }
        if (fam.retNum && rs._vecRetNum) {
            EXPECT_EQ(rs._vecRetNum[k], kept[k].bitfield & 7);
        }
        if (fam.userData && rs._vecUserData) {
            EXPECT_EQ(rs._vecUserData[k], kept[k].userData);
        }
    }
}

TEST(PointLoading, SelectedFamiliesDecideTheColumns)
{
    struct Case {
        const char *what;
        Families fam;
        bool demNamed;
    };
    const Case cases[] = {
        {"count only", {}, false},
        {"intensity", {false, true, false, false}, false},
        {"return number", {false, false, true, false}, false},
        {"user data", {false, false, false, true}, false},
        {"heights, no DEM", {true, false, false, false}, false},
        {"everything, no DEM", {true, true, true, true}, false},
        // Without height metrics a named DEM is not read: its file does not
        // even exist here.
        {"intensity and a DEM", {false, true, false, false}, true},
        {"all but heights and a DEM", {false, true, true, true}, true},
    };
    TempDir dir;
    const std::vector<Record> records(std::begin(kTwoRecords), std::end(kTwoRecords));
    writeLas(dir / "a.las", fixtureOf(records));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A DEM that is named but does not exist would end the run if it were opened, so passing
        // here shows it was not read.
        Loader load(dir / "a.las", c.fam, c.demNamed ? dir / "missing.asc" : "");
        const std::string out = load.runCaptured();
        expectColumns(load.rs, records, c.fam);
        // The note about elevations appears only when heights are asked for without a DEM being
        // read. No case here reads a DEM, so there is never a DEM progress line or a "returns in"
        // summary.
        EXPECT_EQ(out.find("No DEM specified") != std::string::npos, c.fam.z) << out;
        EXPECT_EQ(out.find("reading DEM"), std::string::npos) << out;
        EXPECT_EQ(out.find("returns in"), std::string::npos) << out;
        EXPECT_EQ(load.rs._dem, nullptr);
    }
}

// Formats 0 to 3 have records of different lengths. The second record comes out right only if the
// loader steps by each format's record length, while taking fields from the part the formats
// share.
TEST(PointLoading, FieldsAreTakenAtTheSameOffsetsInEveryPointFormat)
{
    const Families all{true, true, true, true};
    const std::vector<Record> records(std::begin(kTwoRecords), std::end(kTwoRecords));
    for (uint8_t format = 0; format <= 3; ++format) {
        SCOPED_TRACE("point format " + std::to_string(format));
        TempDir dir;
        writeLas(dir / "a.las", fixtureOf(records, format));
        Loader load(dir / "a.las", all);
        load.runCaptured();
        expectColumns(load.rs, records, all);
    }
}

TEST(PointLoading, PlainAndElevationLoadsPrintExactly)
{
    TempDir dir;
    const std::string las = dir / "a.las";
    const std::vector<Record> records(std::begin(kTwoRecords), std::end(kTwoRecords));
    writeLas(las, fixtureOf(records));
    const std::string progress0 = "\r... reading " + las + " ... (  0 % done )";
    {
        // With two records and no heights, only record 0 reports, and nothing follows its line.
        Loader load(las, {false, true, false, false});
        EXPECT_EQ(load.runCaptured(), progress0);
    }
    {
        // Heights without a DEM add the note and the "... reading" text padded by 20 blanks before
        // the same progress line. Without a DEM, the Z column holds the file's raw Z values.
        Loader load(las, {true, false, false, false});
        EXPECT_EQ(load.runCaptured(), "\nNo DEM specified. H metrics will report elevation, not height\n\n"
                                      "... reading " + las + " ..." + blanks(20) + progress0);
        expectColumns(load.rs, records, {true, false, false, false});
    }
}

// The expected values fit a step of records / 100 and a percentage of record index / step. For
// 1999 records the step is 19, giving lines at records 0, 19, …, 1995: 106 lines, the last showing
// 1995 / 19 = 105. For 1000 records, lines fall at 0, 10, …, 990.
TEST(PointLoading, ProgressEveryHundredthOfTheRecords)
{
    struct Case {
        uint32_t records;
        size_t lines;
        int lastPercent;
    };
    // Under 100 records the step is 100 times the count: only record 0
    // reports. The quotient is not capped at 100.
    const Case cases[] = {{1, 1, 0}, {50, 1, 0}, {99, 1, 0}, {100, 100, 99}, {150, 150, 149}, {1000, 100, 99}, {1999, 1999 / 19 + 1, 105}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records");
        writeLas(dir / "a.las", fixtureOf(std::vector<Record>(c.records, Record{1, 2, 3, 4, 1, 5})));
        // Progress must not depend on whether heights are computed.
        for (bool heights : {false, true}) {
            Loader load(dir / "a.las", {heights, false, false, false});
            const std::string out = load.runCaptured();
            const std::vector<int> percents = percentsIn(out);
            ASSERT_EQ(percents.size(), c.lines);
            EXPECT_EQ(percents.front(), 0);
            EXPECT_EQ(percents.back(), c.lastPercent);
        }
    }
}

// DEM-normalised loads. XY scale 0.25 with the DEM's corner as the offset
// makes every tested position exact: X = 4 * (metres east of the corner).
struct DemLoadCase {
    double east, north; // metres from the DEM's south-west corner
    int row, col;       // DEM cell expected, or -1, -1 when outside
};

// The expectations follow one rule: the index is the floor of the offset in metres divided by the
// cell size, then truncated toward zero. An index equal to the column or row count counts as
// outside. So offsets just west or south of the corner still land in row or column 0 when the cell
// size exceeds 1.
TEST(PointLoading, ReturnsAreLocatedOnTheDemByFloorThenTruncate)
{
    struct Group {
        float cellsize;
        int ncols, nrows;
        std::vector<DemLoadCase> cases;
    };
    const Group groups[] = {
        {1.0f, 3, 2,
         {
             {0, 0, 0, 0},           // south-west corner
             {2.75, 1.75, 1, 2},     // just inside the north-east corner
             {0.5, 2.0, -1, -1},     // on the northern edge
             {3.0, 0.5, -1, -1},     // on the eastern edge
             {3.0, 2.0, -1, -1},     // on the north-east corner
             {-0.25, 0.5, -1, -1},   // just west
             {0.5, -0.25, -1, -1},   // just south
         }},
        {2.0f, 2, 2,
         {
             {1, -0.5, 0, 0},        // floor(-0.5) / 2 = -0.5 truncates to row 0
             {-0.5, 1, 0, 0},        // the same on the western side
             {1, -1.5, -1, -1},      // floor(-1.5) / 2 = -1
             {-1.5, 1, -1, -1},
             {3.75, 3.75, 1, 1},
             {4.0, 1, -1, -1},       // on the eastern edge
             {1, 4.0, -1, -1},       // on the northern edge
         }},
        {0.5f, 4, 4,
         {
             {0.25, 0.75, 0, 0},     // floor(0.75) / 0.5 = 0: row 0, not row 1
             {1.25, 1.75, 2, 2},     // floor(1.75) / 0.5 = 2: row 2, not row 3
             {1.75, 0.25, 0, 2},
         }},
    };
    // The DEM corner doubles as the LAS offset, so a raw X of 4 * east decodes to exactly `east`
    // metres from the corner.
    const double xll = 640000, yll = 5100000;
    for (const Group &g : groups) {
        TempDir dir;
        // Every cell's value tells which cell was used: 10 * row + col + 1.
        DemFixture dem;
        dem.ncols = g.ncols;
        dem.nrows = g.nrows;
        dem.xll = xll;
        dem.yll = yll;
        dem.cellsize = g.cellsize;
        // Rows are pushed from the northern one down because the grid file lists its rows from
        // north to south.
        for (int r = g.nrows - 1; r >= 0; --r)
            for (int c = 0; c < g.ncols; ++c)
                dem.values.push_back(static_cast<float>(10 * r + c + 1));
        writeAsciiDem(dir / "dem.asc", dem);
        for (const DemLoadCase &c : g.cases) {
            SCOPED_TRACE("cell size " + std::to_string(g.cellsize) + ", " + std::to_string(c.east) + " m east, " +
                         std::to_string(c.north) + " m north");
            // One return to locate and one that is always kept, so that a
            // dropped return does not end the run.
            LasFixture fx;
            fx.scale[0] = fx.scale[1] = 0.25;
            fx.scale[2] = 1;
            fx.offset[0] = xll;
            fx.offset[1] = yll;
            // The second return is 0.25 m east and north of the corner. It floors to cell 0, 0,
            // whose value is 1, in every group, so it stays on the grid.
            fx.points = {{static_cast<int32_t>(c.east * 4), static_cast<int32_t>(c.north * 4), 1000},
                         {1, 1, 2000}};
            writeLas(dir / "a.las", fx);
            Loader load(dir / "a.las", {true, false, false, false}, dir / "dem.asc");
            const std::string out = load.runCaptured();
            const bool inside = c.row >= 0;
            // A return that falls outside the grid is dropped from the count, not kept with a
            // placeholder height.
            ASSERT_EQ(load.rs._nReturns, inside ? 2u : 1u) << out;
            EXPECT_EQ(load.rs._vecZ[inside ? 1 : 0], 2000 - 1) << "the kept reference return sits on cell 0, 0";
            if (inside) {
                // With a Z scale of 1 and offset 0, the stored value is 1000 minus the ground, so
                // the ground value recovers the cell that was used.
                EXPECT_EQ(1000 - load.rs._vecZ[0], 10 * c.row + c.col + 1) << "the DEM cell used";
            }
            // With two returns, one outside gives 50.00 per cent. The count field is one digit
            // wide.
            EXPECT_NE(out.find(std::string(inside ? "0" : "1") + " returns ( " + (inside ? "  0.00" : " 50.00") +
                               " % ) outside the DEM's bounding box"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(PointLoading, ReturnsAreLocatedAgainstTheSinglePrecisionCorner)
{
    // yllcorner 5123456.7 is held as 5123456.5: a return at 5123456.6 lies
    // 0.1 north of the held corner, on row 0, although it is south of the
    // written one.
    TempDir dir;
    writeFile(dir / "dem.asc",
              "ncols 1\nnrows 1\nxllcorner 0\nyllcorner 5123456.7\ncellsize 1\nNODATA_value -9999\n100\n");
    LasFixture fx;
    fx.scale[0] = fx.scale[1] = 0.01;
    fx.scale[2] = 0.25;
    // Raw Y 45660 at scale 0.01 decodes to 456.60 above 5123000, that is 5123456.6. X decodes to
    // 0.5, and Z 600 at 0.25 decodes to 150.
    fx.offset[1] = 5123000;
    fx.points = {{50, 45660, 600}};
    writeLas(dir / "a.las", fx);
    Loader load(dir / "a.las", {true, false, false, false}, dir / "dem.asc");
    const std::string out = load.runCaptured();
    ASSERT_EQ(load.rs._nReturns, 1u) << out;
    EXPECT_EQ(load.rs._vecZ[0], 200); // (150 - 100) / 0.25
}

TEST(PointLoading, HeightAboveTheDemInZUnitsTruncatedTowardZero)
{
    struct Case {
        double zScale, zOffset;
        int32_t z;
        float ground;
        int32_t stored;
    };
    // The expectations fit stored = trunc(Z - ground / zScale), so the result decodes with the
    // file's own scale and offset to the height. In the first case, 800 - 150 / 0.25 = 200, which
    // decodes to 200 * 0.25 + 100 = 150. In the last, 0 - (-12.5 / 0.5) = 25.
    const Case cases[] = {
        {0.25, 100, 800, 150.0f, 200},  // elevation 300, 150 above the ground; decodes to 150.0 + 100
        {0.5, 0, 1, 1.25f, -1},         // -1.5 units: toward zero, not down
        {0.5, 0, 5, 1.25f, 2},          // 2.5 units
        {0.5, -50, 0, -12.5f, 25},      // ground below the datum
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("Z " + std::to_string(c.z) + " over " + std::to_string(c.ground));
        TempDir dir;
        DemFixture dem;
        dem.ncols = dem.nrows = 1;
        dem.cellsize = 10;
        dem.values = {c.ground};
        writeFloatDem(dir / "dem.flt", dem);
        LasFixture fx;
        fx.scale[2] = c.zScale;
        fx.offset[2] = c.zOffset;
        fx.points = {{100, 100, c.z}};
        writeLas(dir / "a.las", fx);
        Loader load(dir / "a.las", {true, false, false, false}, dir / "dem.flt");
        load.runCaptured();
        ASSERT_EQ(load.rs._nReturns, 1u);
        EXPECT_EQ(load.rs._vecZ[0], c.stored);
    }
}

TEST(PointLoading, NodataAndNaNCellsDropTheirReturns)
{
    // A NaN cell has no elevation to subtract from, so its returns are
    // dropped with those on NODATA cells rather than given a height.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *nodata;
        std::vector<float> cells; // one row, west to east
    };
    // The fourth cell, -9998.5, is close to NODATA but not equal to it, so it counts as ground.
    // NODATA written as "-9999.0" must match the -9999 cells just as "-9999" does.
    const Case cases[] = {
        {"-9999", {-9999.0f, nan, 5.0f, -9998.5f}},
        {"-9999.0", {-9999.0f, nan, 5.0f, -9998.5f}},
    };
    for (const Case &c : cases)
        for (bool floatGrid : {false, true}) {
            SCOPED_TRACE(std::string("NODATA ") + c.nodata + (floatGrid ? ", float grid" : ", ASCII grid"));
            TempDir dir;
            DemFixture dem;
            dem.ncols = 4;
            dem.nrows = 1;
            dem.cellsize = 1;
            dem.nodata = c.nodata;
            dem.values = c.cells;
            const std::string demPath = dir / (floatGrid ? "dem.flt" : "dem.asc");
            // The conditional is used only for its side effect of writing the chosen format.
            floatGrid ? writeFloatDem(demPath, dem) : writeAsciiDem(demPath, dem);
            LasFixture fx;
            fx.scale[0] = fx.scale[1] = fx.scale[2] = 0.5;
            // One return on each cell, west to east, then one outside.
            fx.points = {{1, 1, 20, 10}, {3, 1, 20, 11}, {5, 1, 20, 12}, {7, 1, 20, 13}, {9, 1, 20, 14}};
            writeLas(dir / "a.las", fx);
            Loader load(dir / "a.las", {true, true, false, false}, demPath);
            const std::string out = load.runCaptured();
            ASSERT_EQ(load.rs._nReturns, 2u) << out;
            EXPECT_EQ(load.rs._vecIntensity[0], 12);
            EXPECT_EQ(load.rs._vecZ[0], 10);           // (10 - 5) / 0.5
            EXPECT_EQ(load.rs._vecIntensity[1], 13);
            EXPECT_EQ(load.rs._vecZ[1], 20017);        // (10 + 9998.5) / 0.5
            // Counts: 2 kept (cells 5 and -9998.5), 1 outside, and 2 in NODATA (the -9999 cell and
            // the NaN cell). Each percentage is of the 5 returns.
            EXPECT_TRUE(endsWith(out, "\r5 returns in " + (dir / "a.las") + "\n"
                                      "\r2 returns (  40.00 % ) on value DEM cells\n"
                                      "\r1 returns (  20.00 % ) outside the DEM's bounding box\n"
                                      "\r2 returns (  40.00 % ) in DEM NODATA cells\n\n"))
                << out;
        }
}

// The count field is as wide as the largest of the three counters. The total is printed without
// padding, so 100 returns with counters 99, 1 and 0 still use a two-digit field. Percentages take
// seven characters with two decimals.
TEST(PointLoading, SummaryFieldWidthFollowsTheWidestCounter)
{
    struct Case {
        uint32_t in, out, nodata;
        std::string summary; // %s: the LAS file
    };
    const std::vector<Case> cases = {
        {2, 0, 10,
         "\r12 returns in %s\n"
         "\r 2 returns (  16.67 % ) on value DEM cells\n"
         "\r 0 returns (   0.00 % ) outside the DEM's bounding box\n"
         "\r10 returns (  83.33 % ) in DEM NODATA cells\n\n"},
        // The total is not part of the width and prints wider.
        {99, 1, 0,
         "\r100 returns in %s\n"
         "\r99 returns (  99.00 % ) on value DEM cells\n"
         "\r 1 returns (   1.00 % ) outside the DEM's bounding box\n"
         "\r 0 returns (   0.00 % ) in DEM NODATA cells\n\n"},
        {1, 100, 0,
         "\r101 returns in %s\n"
         "\r  1 returns (   0.99 % ) on value DEM cells\n"
         "\r100 returns (  99.01 % ) outside the DEM's bounding box\n"
         "\r  0 returns (   0.00 % ) in DEM NODATA cells\n\n"},
        {3, 0, 0,
         "\r3 returns in %s\n"
         "\r3 returns ( 100.00 % ) on value DEM cells\n"
         "\r0 returns (   0.00 % ) outside the DEM's bounding box\n"
         "\r0 returns (   0.00 % ) in DEM NODATA cells\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " in, " + std::to_string(c.out) + " out, " + std::to_string(c.nodata) +
                     " on NODATA");
        TempDir dir;
        DemFixture dem;
        dem.ncols = 2;
        dem.nrows = 1;
        dem.values = {7.0f, -9999.0f};
        writeAsciiDem(dir / "dem.asc", dem);
        LasFixture fx;
        fx.scale[0] = fx.scale[1] = 0.5;
        // Raw X values 1, 9 and 3 are used for the valued cell, a spot past the grid and the
        // NODATA cell respectively.
        for (uint32_t i = 0; i < c.in; ++i)
            fx.points.push_back({1, 1, 0});
        for (uint32_t i = 0; i < c.out; ++i)
            fx.points.push_back({9, 1, 0});
        for (uint32_t i = 0; i < c.nodata; ++i)
            fx.points.push_back({3, 1, 0});
        writeLas(dir / "a.las", fx);
        Loader load(dir / "a.las", {true, false, false, false}, dir / "dem.asc");
        const std::string out = load.runCaptured();
        std::string summary = c.summary;
        summary.replace(summary.find("%s"), 2, dir / "a.las");
        // The summary follows a carriage return and 75 blanks, which clear the progress line
        // before the counts are printed.
        EXPECT_TRUE(endsWith(out, "\r" + blanks(75) + summary)) << out;
        EXPECT_EQ(load.rs._nReturns, c.in);
    }
}

// Ten of the thousand records, those with an index ending in 37 in each hundred, sit on the single
// 100 m cell. The rest have X -1000, which puts them outside. The kept ones must come out in file
// order with all their fields.
TEST(PointLoading, KeptReturnsAreCompactedInFileOrderAndColumnsShrunk)
{
    TempDir dir;
    DemFixture dem;
    dem.ncols = dem.nrows = 1;
    dem.cellsize = 100;
    dem.values = {0.0f};
    writeAsciiDem(dir / "dem.asc", dem);
    const uint32_t n = 1000;
    std::vector<Record> all, kept;
    for (uint32_t i = 0; i < n; ++i) {
        // Each record carries distinct intensity, bitfield and user data, so a record copied into
        // the wrong slot shows in any column.
        const bool inside = i % 100 == 37;
        Record r{inside ? static_cast<int32_t>(i / 4) : -1000, static_cast<int32_t>(i / 4), static_cast<int32_t>(i),
                 static_cast<uint16_t>(i * 60), static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7)};
        all.push_back(r);
        if (inside)
            kept.push_back(r);
    }
    writeLas(dir / "a.las", fixtureOf(all));
    const Families fam{true, true, true, true};
    Loader load(dir / "a.las", fam, dir / "dem.asc");
    load.runCaptured();
    expectColumns(load.rs, kept, fam);
    // Blocks sized for all records would be at least this large.
    EXPECT_LT(malloc_usable_size(load.rs._vecX), n * sizeof(int32_t));
    EXPECT_LT(malloc_usable_size(load.rs._vecY), n * sizeof(int32_t));
    EXPECT_LT(malloc_usable_size(load.rs._vecZ), n * sizeof(int32_t));
    EXPECT_LT(malloc_usable_size(load.rs._vecIntensity), n * sizeof(uint16_t));
    EXPECT_LT(malloc_usable_size(load.rs._vecRetNum), n * sizeof(uint8_t));
    EXPECT_LT(malloc_usable_size(load.rs._vecUserData), n * sizeof(uint8_t));
}

// With no records, no progress line is printed, and each percentage shows 0.00 rather than
// dividing by zero. The run then ends because nothing landed on a valued cell.
TEST(PointLoadingDeathTest, NoRecordsWithADemPrintsZeroPercentAndEnds)
{
    TempDir dir;
    DemFixture dem;
    dem.ncols = dem.nrows = 1;
    dem.values = {0.0f};
    writeAsciiDem(dir / "dem.asc", dem);
    writeLas(dir / "a.las", LasFixture{});
    Loader load(dir / "a.las", {true, false, false, false}, dir / "dem.asc");
    expectRunEnds([&] { load.run(); }, "... reading " + (dir / "a.las") + " ..." + blanks(20) + "\r" + blanks(75) +
                                           "\r0 returns in " + (dir / "a.las") + "\n"
                                           "\r0 returns (   0.00 % ) on value DEM cells\n"
                                           "\r0 returns (   0.00 % ) outside the DEM's bounding box\n"
                                           "\r0 returns (   0.00 % ) in DEM NODATA cells\n\n"
                                           "\rSince no returns found on value DEM cells there is no raster output(s)\n");
}

TEST(PointLoadingDeathTest, FileShorterThanItsRecordCountIsRefusedBeforeAnyAllocation)
{
    struct Case {
        const char *what;
        std::function<void(LasFixture &)> spoil;
        std::string message; // %s: the LAS file
    };
    // Format 0 records are 20 bytes each. Cutting at 227 + 40 + 7 leaves two whole records, while
    // the header announces three. In the second case the data starts after the 54 variable-length
    // bytes, and one record follows. An offset of 4000 lies past the end of the file, leaving
    // none.
    const std::vector<Case> cases = {
        {"last record cut", [](LasFixture &fx) { fx.truncateAt = 227 + 2 * 20 + 7; },
         "\n%s announces 3 point records but holds only 2\n\n"},
        {"records after a VLR cut", [](LasFixture &fx) {
             fx.vlrBytes = std::string(54, 'v');
             fx.truncateAt = 227 + 54 + 20;
         },
         "\n%s announces 3 point records but holds only 1\n\n"},
        // A count that could not even be allocated shows the check comes first.
        {"count of four billion", [](LasFixture &fx) { fx.adjust = [](LAS12Header &h) { h.NumberOfPointReturns = 4000000000u; }; },
         "\n%s announces 4000000000 point records but holds only 3\n\n"},
        {"file ends inside the header's data offset", [](LasFixture &fx) {
             fx.adjust = [](LAS12Header &h) { h.OffsetToData = 4000; };
         },
         "\n%s announces 3 point records but holds only 0\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LasFixture fx = fixtureOf({{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 1, 2}, {3, 3, 3, 3, 1, 3}});
        c.spoil(fx);
        writeLas(dir / "a.las", fx);
        std::string message = c.message;
        message.replace(message.find("%s"), 2, dir / "a.las");
        // Heights and a DEM that does not exist: the refusal comes before the
        // DEM is read and before anything is printed.
        Loader load(dir / "a.las", {true, true, true, true}, dir / "missing.asc");
        expectRunEnds([&] { load.run(); }, message, true);
    }
}

TEST(PointLoadingDeathTest, ReadComingUpShortMidWayNamesTheRecordsRead)
{
    // A file that loses its tail after the size check reads like this one,
    // read from one record further on: the last record is never there.
    const uint32_t n = 70000;
    TempDir dir;
    writeLas(dir / "a.las", fixtureOf(std::vector<Record>(n, Record{1, 2, 3, 4, 1, 5})));
    Loader load(dir / "a.las", {false, false, false, false});
    // Starting one 20-byte record late passes the size check made from the header. The read still
    // comes up short after 69999 records, the case that a file shrinking during the load would
    // produce.
    fseek(load.stream(), load.rs._ph12->OffsetToData + 20, SEEK_SET);
    expectRunEnds([&] { load.run(); },
                  "\n" + (dir / "a.las") + " announces 70000 point records but holds only 69999\n\n");
}

// ---------------------------------------------------------------------------
// End to end: what the user sees between the credits and the grid.

std::string inputStagesOf(const std::string &out)
{
    const size_t begin = out.find("\r... reading DEM");
    const size_t end = out.find("\r... Creating indices");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "<input stages not found in>\n" + out;
    return out.substr(begin, end - begin);
}

TEST(InputEndToEnd, DemRunsPrintTheirStagesExactly)
{
    TempDir dir;
    DemFixture dem;
    dem.ncols = 3;
    dem.nrows = 2;
    dem.xll = 10;
    dem.yll = 20;
    // The four returns are meant to hit two valued cells, the -9999 cell and a spot outside the
    // grid, as the expected summary counts show.
    dem.values = {1, 2, 3, 4, 5, -9999};
    writeAsciiDem(dir / "ground.asc", dem);
    writeFloatDem(dir / "ground.flt", dem, "byteorder LSBFIRST");
    LasFixture fx;
    fx.offset[0] = 10;
    fx.offset[1] = 20;
    fx.points = {{50, 150, 1000}, {250, 50, 1000}, {150, 50, 1000}, {350, 50, 1000}};
    writeLas(dir / "a.las", fx);
    // Both formats share everything after the "Used … DEM file" line. The names are relative
    // because the run starts in the temporary directory.
    const std::string rest = attributesBlock("2", "3", "10.00", "20.00", "1.000000", "-9999.00") +
                             "... reading a.las ..." + blanks(20) + "\r... reading a.las ... (  0 % done )" + "\r" +
                             blanks(75) +
                             "\r4 returns in a.las\n"
                             "\r2 returns (  50.00 % ) on value DEM cells\n"
                             "\r1 returns (  25.00 % ) outside the DEM's bounding box\n"
                             "\r1 returns (  25.00 % ) in DEM NODATA cells\n\n";
    {
        RunResult r = runCellstat({"a.las", "1", "out", "ASCII", "-Hmean", "-DEM", "ground.asc"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        // A name of 10 characters is followed by 65 blanks.
        EXPECT_EQ(inputStagesOf(r.out),
                  "\r... reading DEM ..." + kDemDone100 + "\rUsed ASCII DEM file ground.asc" + blanks(65) + "\n" + rest);
    }
    {
        // The options come in a different order and the output is FLOAT. The float reader's own
        // padding differs only in the lines above `rest`.
        RunResult r = runCellstat({"a.las", "1", "out", "FLOAT", "-DEM", "ground.flt", "-Hmax"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(inputStagesOf(r.out), "\r... reading DEM ..." + blanks(20) + kDemDone100 +
                                            "\rUsed floating point DEM file ground.flt\n" + rest);
    }
}

// The DEM's corner lies at 1000, 1000, away from the returns, so both land outside it. The run
// ends with status 255 (the -1 exit) after the summary.
TEST(InputEndToEnd, NoReturnOnTheDemEndsWithoutRasters)
{
    TempDir dir;
    DemFixture dem;
    dem.ncols = dem.nrows = 2;
    dem.xll = 1000;
    dem.yll = 1000;
    dem.values = {1, 2, 3, 4};
    writeAsciiDem(dir / "dem.asc", dem);
    LasFixture fx;
    fx.points = {{100, 100, 500}, {350, 250, 700}};
    writeLas(dir / "a.las", fx);
    RunResult r = runCellstat({"a.las", "1", "out", "ASCII", "-DEM", "dem.asc"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(endsWith(r.out, "\r" + blanks(75) +
                                    "\r2 returns in a.las\n"
                                    "\r0 returns (   0.00 % ) on value DEM cells\n"
                                    "\r2 returns ( 100.00 % ) outside the DEM's bounding box\n"
                                    "\r0 returns (   0.00 % ) in DEM NODATA cells\n\n"
                                    "\rSince no returns found on value DEM cells there is no raster output(s)\n"))
        << r.out;
    // Only the two input files may remain: no raster, not even a partial one, is written when the
    // run ends this way.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path().filename() == "a.las" || entry.path().filename() == "dem.asc") << entry.path();
}

TEST(InputEndToEnd, FaultyDemEndsTheRunWithItsMessage)
{
    TempDir dir;
    // A NODATA value with a fraction ends the whole run with the same message `readDEM` gives. The
    // message names the header file, as the run saw it: "dem.hdr".
    writeFile(dir / "dem.hdr", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999.5\nbyteorder LSBFIRST\n");
    writeFile(dir / "dem.flt", floatBytes({1, 2, 3, 4, 5, 6}));
    LasFixture fx;
    fx.points = {{100, 100, 500}};
    writeLas(dir / "a.las", fx);
    RunResult r = runCellstat({"a.las", "1", "out", "ASCII", "-Hmin", "-DEM", "dem.flt"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(endsWith(r.out, "\nDEM header of dem.hdr: NODATA_value -9999.5 is not a whole number\n")) << r.out;

    // The shortest name the extension check lets through has no stem.
    r = runCellstat({"a.las", "1", "out", "ASCII", "-Hmin", "-DEM", "flt"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(endsWith(r.out, "Failed to open file .hdr for reading\n")) << r.out;
}

} // namespace
