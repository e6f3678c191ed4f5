// Raster writers (ESRI ASCII grid and ESRI float grid) and the return-count
// raster, byte for byte and as a GIS reads them.
#include "exit_expect.h"
#include "las_writer.h"
#include "run_state.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// Little-endian bytes of single-precision values, spelled out.
std::string bytes(std::initializer_list<unsigned> values)
{
    // Each value becomes one char in the order given, so a float's bytes are listed least
    // significant first, as they appear in the file.
    std::string s;
    for (unsigned b : values)
        s += static_cast<char>(b);
    return s;
}
// The float writers put these bytes for a -9999 cell, whether the source array held int32 or float
// values.
const std::string kNodataFloat = bytes({0x00, 0x3C, 0x1C, 0xC6}); // -9999.0f

// A run state with a grid and a header copy, and an argument vector whose
// output prefix points into a fresh directory.
struct RasterRun {
    RunState rs;
    TempDir dir;
    std::string prefix;
    std::vector<std::string> args;
    std::vector<char *> argv;

    RasterRun(uint32_t rows, uint32_t cols, double minX, double minY, double resolution,
              const std::string &prefixName = "out")
    {
        // calloc leaves every other header field zero; only the bounds are filled in, and the
        // destructor frees the header.
        rs._ph12 = static_cast<LAS12Header *>(calloc(1, sizeof(LAS12Header)));
        rs._ph12->MinX = minX;
        rs._ph12->MinY = minY;
        // The bounds span exactly rows by cols cells; for example, 3 columns of 2 from 1002 give
        // MaxX 1008.
        rs._ph12->MaxX = minX + cols * resolution;
        rs._ph12->MaxY = minY + rows * resolution;
        rs._nRasterRows = rows;
        rs._nRasterCols = cols;
        rs._resolution = resolution;
        setPrefix(dir / prefixName);
    }

    void setPrefix(const std::string &p)
    {
        prefix = p;
        // The writers build their file names from the prefix they find in this argument vector, so
        // args and argv always change together.
        args = {"Cellstat", "in.las", "2", prefix};
        argv.clear();
        // argv points into the strings owned by args, and reassigning args can move them, so argv
        // is rebuilt each time and ends with a null entry, as a C argv does.
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
    }

    ~RasterRun()
    {
        free(rs._rasterCellCount);
        free(rs._ph12);
    }

    char **av() { return argv.data(); }

    // Walks subdirectories too, so a test sees every file a writer created anywhere under the
    // directory, including under "sub".
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file())
                names.insert(std::filesystem::relative(entry.path(), dir.path()).string());
        return names;
    }
};

// The corner is printed with two decimals and the cell size with six; the columns line comes
// before the rows line.
const std::string kHeader2x3 = "ncols 3\nnrows 2\nxllcorner 1002.00\nyllcorner 2000.00\ncellsize 2.000000\n"
                               "NODATA_VALUE -9999\n";

TEST(AsciiGrid, IntegerAndFloatRastersByteForByte)
{
    RasterRun run(2, 3, 1002, 2000, 2);
    const int32_t ints[] = {1, -9999, 3, 40, 5, -9999};
    const float floats[] = {1.5f, -9999.0f, 0.25f, -2.125f, 123456.5f, 0.1f};
    writeRasterASCIIInt(run.rs, run.av(), ints, "_Ints");
    writeRasterASCIIFloat(run.rs, run.av(), floats, "_Floats");
    // Array element 0 is printed first, each row ends with a space before its newline, and -9999
    // in the int array appears as written.
    EXPECT_EQ(readFile(run.prefix + "_Ints.asc"), kHeader2x3 + "1 -9999 3 \n40 5 -9999 \n");
    EXPECT_EQ(readFile(run.prefix + "_Floats.asc"),
              kHeader2x3 + "1.500000 -9999.000000 0.250000 \n-2.125000 123456.500000 0.100000 \n");
    // Each ASCII writer makes exactly one file, named prefix plus suffix plus ".asc".
    EXPECT_EQ(run.files(), (std::set<std::string>{"out_Ints.asc", "out_Floats.asc"}));
}

TEST(FloatGrid, HeaderWithByteOrderAndLittleEndianBody)
{
    RasterRun run(2, 3, 1002, 2000, 2);
    const int32_t ints[] = {1, -9999, 3, 40, 5, -9999};
    const float floats[] = {0.1f, -2.5f, -9999.0f, 16777216.0f, -0.0f, 1.0f};
    writeRasterFLOATInt(run.rs, run.av(), ints, "_Ints");
    writeRasterFLOATFloat(run.rs, run.av(), floats, "_Floats");

    // The float-grid header repeats the ASCII grid header and adds one byte-order line.
    const std::string hdr = kHeader2x3 + "BYTEORDER LSBFIRST\n";
    EXPECT_EQ(readFile(run.prefix + "_Ints.hdr"), hdr);
    EXPECT_EQ(readFile(run.prefix + "_Floats.hdr"), hdr);
    // The int raster is converted to 4-byte floats, so the int -9999 cells come out as the same
    // bytes as a float no-data cell.
    EXPECT_EQ(readFile(run.prefix + "_Ints.flt"), bytes({0x00, 0x00, 0x80, 0x3F}) + kNodataFloat +
                                                      bytes({0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x20, 0x42,
                                                             0x00, 0x00, 0xA0, 0x40}) +
                                                      kNodataFloat);
    // Covers a value that float cannot store exactly, negative zero and a large power of two, all
    // written as their raw little-endian bits.
    EXPECT_EQ(readFile(run.prefix + "_Floats.flt"),
              bytes({0xCD, 0xCC, 0xCC, 0x3D, 0x00, 0x00, 0x20, 0xC0}) + kNodataFloat +
                  bytes({0x00, 0x00, 0x80, 0x4B, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(run.files(),
              (std::set<std::string>{"out_Ints.hdr", "out_Ints.flt", "out_Floats.hdr", "out_Floats.flt"}));
}

TEST(RasterWriters, OneByOneGrid)
{
    // A negative corner and a fractional cell size check the sign and the decimal places in the
    // header.
    RasterRun run(1, 1, -30, 45, 0.5);
    const int32_t one = 7;
    const float value = -9999.0f;
    writeRasterASCIIInt(run.rs, run.av(), &one, "_I");
    writeRasterASCIIFloat(run.rs, run.av(), &value, "_F");
    writeRasterFLOATInt(run.rs, run.av(), &one, "_I");
    writeRasterFLOATFloat(run.rs, run.av(), &value, "_F");
    const std::string header =
        "ncols 1\nnrows 1\nxllcorner -30.00\nyllcorner 45.00\ncellsize 0.500000\nNODATA_VALUE -9999\n";
    EXPECT_EQ(readFile(run.prefix + "_I.asc"), header + "7 \n");
    EXPECT_EQ(readFile(run.prefix + "_F.asc"), header + "-9999.000000 \n");
    EXPECT_EQ(readFile(run.prefix + "_I.hdr"), header + "BYTEORDER LSBFIRST\n");
    // Even a single cell with no header in the body yields just the four bytes of one float.
    EXPECT_EQ(readFile(run.prefix + "_I.flt"), bytes({0x00, 0x00, 0xE0, 0x40}));
    EXPECT_EQ(readFile(run.prefix + "_F.flt"), kNodataFloat);
}

TEST(GridHeader, CornerWithTwoDecimalsAndCellSizeWithSix)
{
    struct Case {
        double minX, minY, resolution;
        std::string lines;
    };
    const Case cases[] = {
        {1234.5678, 4100000.126, 0.3, "xllcorner 1234.57\nyllcorner 4100000.13\ncellsize 0.300000\n"},
        {-0.25, -1000, 1.0 / 3, "xllcorner -0.25\nyllcorner -1000.00\ncellsize 0.333333\n"},
        {500000, 0, 1000, "xllcorner 500000.00\nyllcorner 0.00\ncellsize 1000.000000\n"},
    };
    for (const Case &c : cases) {
        RasterRun run(12, 345, c.minX, c.minY, c.resolution);
        FILE *f = fopen((run.dir / "h.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Only the header is written to the open file; its caller owns the stream and closes it.
        ASCIIgridHeader(run.rs, f);
        fclose(f);
        EXPECT_EQ(readFile(run.dir / "h.txt"), "ncols 345\nnrows 12\n" + c.lines + "NODATA_VALUE -9999\n");
    }
}

TEST(ReturnCountRaster, EmptyCellsHoldNodataAndTheCountsKeepTheirZeros)
{
    struct Case {
        int32_t outputType;
        std::string prefix;
        std::string progress;
        std::set<std::string> files;
    };
    // The progress messages end with exactly 23 blanks before the newline, and the test compares
    // them character for character.
    const std::string blanks(23, ' ');
    const std::string ascii = "... Writing cell frequency into an ASCII raster file ..." + blanks + "\n";
    const std::string binary = "... Writing cell frequency into a binary raster file ..." + blanks + "\n";
    const Case cases[] = {
        {0, "out", ascii, {"out_ReturnCount.asc"}},
        {1, "out", binary, {"out_ReturnCount.hdr", "out_ReturnCount.flt"}},
        // A prefix that ends in an extension keeps it.
        {0, "sub/plot.asc", ascii, {"sub/plot.asc_ReturnCount.asc"}},
        {1, "sub/plot.flt", binary, {"sub/plot.flt_ReturnCount.hdr", "sub/plot.flt_ReturnCount.flt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix + (c.outputType == 0 ? " ASCII" : " FLOAT"));
        RasterRun run(2, 2, 1000, 2000, 5, c.prefix);
        // Only the "sub" cases need this directory; the others just leave it empty.
        std::filesystem::create_directory(run.dir / "sub");
        // Setting _CNTFlag to 0 is what selects the return-count output in this test; the next
        // test leaves the run state's own value and expects nothing.
        run.rs._CNTFlag = 0;
        run.rs._outputTypeFlag = c.outputType;
        // Cells holding 0 count as empty: they must appear as -9999 in the file but stay 0 in the
        // array.
        const std::vector<int32_t> counts = {0, 2, 1, 0};
        run.rs._rasterCellCount = static_cast<int32_t *>(malloc(sizeof(int32_t) * 4));
        std::copy(counts.begin(), counts.end(), run.rs._rasterCellCount);

        testing::internal::CaptureStdout();
        writeCNT2File(run.rs, run.av());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.progress);

        // The writer substitutes no-data only in its output and leaves the caller's count array
        // unchanged.
        EXPECT_EQ(std::vector<int32_t>(run.rs._rasterCellCount, run.rs._rasterCellCount + 4), counts);
        EXPECT_EQ(run.files(), c.files);
        const std::string header = "ncols 2\nnrows 2\nxllcorner 1000.00\nyllcorner 2000.00\ncellsize 5.000000\n"
                                   "NODATA_VALUE -9999\n";
        const std::string base = run.prefix + "_ReturnCount";
        if (c.outputType == 0) {
            // Row-major from element 0: counts 0 2 / 1 0 come out as -9999 2 / 1 -9999.
            EXPECT_EQ(readFile(base + ".asc"), header + "-9999 2 \n1 -9999 \n");
        } else {
            EXPECT_EQ(readFile(base + ".hdr"), header + "BYTEORDER LSBFIRST\n");
            EXPECT_EQ(readFile(base + ".flt"), kNodataFloat + bytes({0x00, 0x00, 0x00, 0x40}) +
                                                   bytes({0x00, 0x00, 0x80, 0x3F}) + kNodataFloat);
        }
    }
}

TEST(ReturnCountRaster, NothingWrittenWhenNotSelected)
{
    // Both output types are checked, and neither may print or create anything.
    for (int32_t outputType : {0, 1}) {
        RasterRun run(1, 2, 0, 0, 1);
        run.rs._outputTypeFlag = outputType;
        run.rs._rasterCellCount = static_cast<int32_t *>(calloc(2, sizeof(int32_t)));
        testing::internal::CaptureStdout();
        writeCNT2File(run.rs, run.av());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(run.files().empty());
    }
}

TEST(RasterWritersDeathTest, FilesThatCannotBeOpened)
{
    const int32_t ints[] = {1, 2};
    {
        // The missing directory makes every open fail.
        RasterRun run(1, 2, 0, 0, 1, "missing/out");
        // The ASCII message starts with a newline; the float writer opens the header first, so its
        // failure names the .hdr file.
        EXPECT_EXIT_PRINTING(writeRasterASCIIInt(run.rs, run.av(), ints, "_X"),
                             "\nCannot open ASCII file " + run.prefix + "_X.asc for writing\n");
        EXPECT_EXIT_PRINTING(writeRasterFLOATInt(run.rs, run.av(), ints, "_X"),
                             "Failed to open ASCII file " + run.prefix + "_X.hdr for writing\n");
    }
    {
        // The body's name is taken by a directory: the header is written and stays.
        RasterRun run(1, 2, 0, 0, 1);
        // A directory in the body's place makes only the body's open fail, so the header already
        // written stays behind.
        std::filesystem::create_directory(run.prefix + "_X.flt");
        EXPECT_EXIT_PRINTING(writeRasterFLOATInt(run.rs, run.av(), ints, "_X"),
                             "Failed to open binary file " + run.prefix + "_X.flt for writing\n");
        EXPECT_EQ(readFile(run.prefix + "_X.hdr"),
                  "ncols 2\nnrows 1\nxllcorner 0.00\nyllcorner 0.00\ncellsize 1.000000\nNODATA_VALUE -9999\n"
                  "BYTEORDER LSBFIRST\n");
    }
}

TEST(RasterWritersDeathTest, NamesLongerThan79CharactersAreNeverBuilt)
{
    RasterRun run(1, 1, 0, 0, 1);
    const int32_t one = 1;
    // Fill the prefix so that prefix + "_X" + extension is exactly 79 characters.
    const std::string base = run.dir / "";
    ASSERT_LT(base.size(), 70u) << "temporary directory path too long for this test";
    // "_X" plus a four-character extension is 6 characters, and ".asc", ".hdr" and ".flt" are all
    // four, so each name is 79 characters long.
    run.setPrefix(base + std::string(79 - 6 - base.size(), 'p'));
    writeRasterASCIIInt(run.rs, run.av(), &one, "_X");
    writeRasterFLOATInt(run.rs, run.av(), &one, "_X");
    // Three files at the limit: the .asc, the .hdr and the .flt.
    EXPECT_EQ(run.files().size(), 3u);

    // One more character makes each name 80 long, one past the limit.
    run.setPrefix(run.prefix + "q");
    const std::string tail = " is longer than 79 characters; use a shorter output prefix\n";
    EXPECT_EXIT_PRINTING(writeRasterASCIIInt(run.rs, run.av(), &one, "_X"),
                         "\nOutput file name " + run.prefix + "_X.asc" + tail);
    // The float writer checks the header's name first, so its message names the .hdr file.
    EXPECT_EXIT_PRINTING(writeRasterFLOATInt(run.rs, run.av(), &one, "_X"),
                         "\nOutput file name " + run.prefix + "_X.hdr" + tail);
    // The count is unchanged, so the over-long names were refused before any file was created,
    // header included.
    EXPECT_EQ(run.files().size(), 3u);
}

// The tool checks every name it will write before it reads the LAS file.
TEST(OutputNames, TooLongPrefixIsRefusedBeforeAnyWork)
{
    struct Case {
        std::vector<std::string> options;
        std::string format, longestSuffix;
    };
    // Each case lists the longest name those options produce; the tool's message names that file.
    const Case cases[] = {
        {{}, "FLOAT", "_MedianReturnNumber.flt"},
        {{"-CNT"}, "ASCII", "_ReturnCount.asc"},
        {{"-CNT", "-H90", "-Imedian"}, "ASCII", "_MedianIntensity.asc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.longestSuffix);
        TempDir dir;
        LasFixture fx;
        fx.points = {{100, 100, 500, 10}, {350, 250, 700, 20}};
        writeLas(dir / "a.las", fx);
        // fits plus the longest suffix is exactly 79 characters; one more "p" makes it 80.
        const std::string fits(79 - c.longestSuffix.size(), 'p');
        for (const std::string &prefix : {fits + "p", fits}) {
            std::vector<std::string> args = {"a.las", "1", prefix, c.format};
            args.insert(args.end(), c.options.begin(), c.options.end());
            RunResult r = runCellstat(args, dir.path());
            const bool tooLong = prefix.size() > fits.size();
            if (tooLong) {
                // Exit status -1 is reported as 255.
                EXPECT_EQ(r.status, 255);
                EXPECT_EQ(r.out, "\nOutput file name " + prefix + c.longestSuffix +
                                     " is longer than 79 characters; use a shorter output prefix\n");
                // Only a.las remains in the directory, so nothing was written before the refusal.
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                        std::filesystem::directory_iterator()),
                          1);
            } else {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_TRUE(std::filesystem::exists(dir / (prefix + c.longestSuffix)));
            }
        }
    }
}

// A raster cut short (a full disk, a quota) must end the run with status
// -1, not with "Completed". A file size limit of a few blocks stands in for
// the full disk, even for root; the run's own output goes to a pipe, which the
// limit does not touch. The whole raster would take over 18 KB.
TEST(RasterWriters, RasterCutShortEndsTheRun)
{
    TempDir dir;
    LasFixture fx;
    // Forty points spread along a diagonal at resolution 0.5 make a grid whose raster is far
    // larger than the limit.
    for (int i = 0; i < 40; ++i)
        fx.points.push_back({i * 100, i * 100, 500});
    writeLas(dir / "a.las", fx);
    const std::string bin = CELLSTAT_BIN;
    for (const std::string format : {"ASCII", "FLOAT"}) {
        SCOPED_TRACE(format);
        const std::string raster = format == "ASCII" ? "out_ReturnCount.asc" : "out_ReturnCount.flt";
        // trap '' XFSZ ignores the signal the kernel sends on exceeding the size limit, so the
        // write fails with an error instead of killing the process; ulimit -f 2 allows 2 blocks,
        // and exec makes the tool's status the shell's.
        RunResult r = runShell("cd '" + dir.path() + "' && trap '' XFSZ && ulimit -f 2 && exec '" + bin +
                               "' a.las 0.5 out " + format + " -CNT");
        // A file over 2048 bytes would mean the limit never applied, and the rest of the test
        // would prove nothing.
        ASSERT_LE(std::filesystem::file_size(dir / raster), 2048u) << "the file size limit did not hold";
        EXPECT_EQ(r.status, 255) << r.out;
        const std::string tail = "\nFailed to write raster file " + raster + "\n";
        ASSERT_GE(r.out.size(), tail.size());
        // The failure message must be the last thing printed, and nothing may say the run
        // completed.
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_EQ(r.out.find("Completed"), std::string::npos);
    }
}

// A GIS opens both formats: GDAL's command-line tools read the size, the
// georeferencing, the no-data value and the cell values back.
TEST(ReturnCountRaster, ReadByGdal)
{
    // Both GDAL tools must be on the PATH; the test fails rather than skips without them.
    ASSERT_EQ(runShell("command -v gdalinfo gdallocationinfo >/dev/null").status, 0)
        << "gdal-bin is needed (scripts/install-deps.sh installs it)";
    TempDir dir;
    LasFixture fx;
    // 4 x 3 cells of 2 units from (1000, 2000); counts, north row first:
    // 2 . . 1 / . 3 . . / 1 . . 1
    fx.points = {{100000, 200000, 0}, {100799, 200599, 0}, {100050, 200450, 0}, {100150, 200550, 0},
                 {100250, 200250, 0}, {100250, 200250, 0}, {100299, 200201, 0}, {100650, 200050, 0}};
    writeLas(dir / "a.las", fx);

    struct Case {
        std::string format, file, driver, type;
    };
    const Case cases[] = {
        {"ASCII", "ascii_ReturnCount.asc", "Driver: AAIGrid/", "Type=Int32"},
        {"FLOAT", "float_ReturnCount.flt", "Driver: EHdr/", "Type=Float32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        const std::string prefix = c.format == "ASCII" ? "ascii" : "float";
        RunResult run = runCellstat({"a.las", "2", prefix, c.format, "-CNT"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.out;

        const std::string path = dir / c.file;
        RunResult info = runShell("gdalinfo '" + path + "' 2>&1");
        ASSERT_EQ(info.status, 0) << info.out;
        // The origin is the north-west corner: 2000 plus 3 rows of 2 gives 2006, and the negative
        // y pixel size makes row 0 the north row.
        const std::vector<std::string> expected = {c.driver,
                                                   "Size is 4, 3\n",
                                                   "Origin = (1000.000000000000000,2006.000000000000000)\n",
                                                   "Pixel Size = (2.000000000000000,-2.000000000000000)\n",
                                                   c.type,
                                                   "NoData Value=-9999\n"};
        for (const std::string &line : expected)
            EXPECT_NE(info.out.find(line), std::string::npos) << line << " not in\n" << info.out;

        // Pixel (column, row) from the north-west corner.
        const std::string pixels = "0 0\\n3 0\\n1 0\\n1 1\\n2 1\\n0 2\\n3 2\\n2 2\\n";
        RunResult values = runShell("printf '" + pixels + "' | gdallocationinfo -valonly '" + path + "' 2>&1");
        ASSERT_EQ(values.status, 0) << values.out;
        // One value per pixel, in order: the drawn counts from the layout comment above, with the
        // empty cells read as -9999.
        EXPECT_EQ(values.out, "2\n1\n-9999\n3\n-9999\n1\n1\n-9999\n");
    }
}

} // namespace
