// The command line and the run sequence: the built tool run end to end with
// its exact console text and exit status, and the command-line stages called
// in-process for the flags they set.
#include "exit_expect.h"
#include "las_writer.h"
#include "run_state.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The expected banner is taken from whatever credits() prints, so every expectation that starts
// with it follows changes to the credits text instead of keeping its own copy.
std::string banner()
{
    CaptureStdout();
    credits();
    return GetCapturedStdout();
}

std::string usageText()
{
    // The usage message is the banner followed by this fixed block, so every failure that ends in
    // usage also repeats the banner; a change to either text changes all of those expectations at
    // once.
    return banner() +
           "\nUsage:\n"
           "Cellstat <LAS File> <Raster Resolution> <Output Prefix>\n"
           "           <Output File Type (ASCII or FLOAT)>\n"
           "           (optional) [-DEM FileName (.asc, .txt, or .flt)]\n"
           "           (optional) [Output Metrics]\n\n"
           "   Metrics:\n"
           "      -CNT(return count)\n"
           "      -Hmin -Hmedian -Hmean -Hmax -Hstdev (return height)\n"
           "      -H10 -H20 -H30 -H40 -H50 -H60 -H70 -H80 -H90 (height percentiles)\n"
           "      -Imin -Imedian -Imean -Imax -Istdev (intensity)\n"
           "      -I10 -I20 -I30 -I40 -I50 -I60 -I70 -I80 -I90 (intensity percentiles)\n"
           "      -RNmean -RNmedian -RNstdev (return number)\n"
           "      -UDmean -UDmedian -UDstdev (user data)\n\n"
           "   If no metrics are specified, all will be computed\n"
           "   Metrics should be placed after the Output File Type\n\n";
}

std::string attributes(const std::string &las, const char *resolution, int rows, int cols)
{
    char buf[512];
    // The resolution is passed in already formatted (for example "1.00" or "2.50") and
    // right-aligned in seven columns, while rows and columns take six; a wider value pushes the
    // column out instead of being cut, as in the PrintRasterAttributes rows.
    snprintf(buf, sizeof buf,
             "File:                    %s\n"
             "Attributes of metric raster(s):\n"
             "   Selected resolution:  %7s\n"
             "   # Rows:             %6d\n"
             "   # Columns:          %6d\n\n",
             las.c_str(), resolution, rows, cols);
    return buf;
}

// The output with the elapsed seconds of its last line replaced by "#.###";
// a run without that line is returned unchanged and fails the comparison.
std::string maskTiming(const std::string &out)
{
    // The pattern is anchored at the end and needs exactly three decimals, so only a final timing
    // line is masked; it is static so it is compiled once for all calls.
    static const std::regex timing("\nCompleted in [0-9]+\\.[0-9]{3} seconds\n$");
    return std::regex_replace(out, timing, "\nCompleted in #.### seconds\n");
}

// The masked last line that every successful run must end with, once maskTiming has been applied.
const std::string kTiming = "\nCompleted in #.### seconds\n";

// Two returns; X from 1.0 to 3.5 and Y from 1.0 to 2.5.
LasFixture plotFixture()
{
    LasFixture fx;
    // The expected attributes show the grid snapped outward to multiples of the resolution: at 1,
    // X 1.0..3.5 becomes 1..4 (3 columns) and Y 1.0..2.5 becomes 1..3 (2 rows); at 2.5, X becomes
    // 0..5 (2 columns) and Y becomes 0..2.5 (1 row).
    fx.points = {{100, 100, 500, 10, 1, 3}, {350, 250, 700, 20, 2, 4}};
    return fx;
}

// A file that passes the LAS check but ends inside the 227-byte header.
void writeHeaderCutAt(const std::string &path, long size)
{
    LasFixture fx = plotFixture();
    // truncateAt makes writeLas stop the file at that many bytes; the tests use 60 to fail the
    // early length check and 107, 150 and 226 to get past it but still end inside the header.
    fx.truncateAt = size;
    writeLas(path, fx);
}

// One failing command line: args leave out the program name, and out is the whole expected stdout,
// not a fragment.
struct FailureCase {
    std::string label;
    std::vector<std::string> args;
    std::string out;
};

// Each case must end with status 255 and print exactly its text; SCOPED_TRACE tags any mismatch
// with the case label, and the loop goes on after a failure so that every row is reported.
void expectFailures(const std::string &cwd, const std::vector<FailureCase> &cases)
{
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The tool runs with the temp directory as its working directory, so relative names such
        // as plot.las and none.las resolve inside it.
        const RunResult r = runCellstat(c.args, cwd);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
    }
}

// Each test gets a fresh directory holding only plot.las, so rows naming none.las rely on that
// file never existing and output files never carry over between tests.
class CommandLine : public testing::Test {
protected:
    void SetUp() override { writeLas(dir / "plot.las", plotFixture()); }
    TempDir dir;
};

TEST_F(CommandLine, ArgumentCountAndPlacementFailures)
{
    const std::string usage = usageText();
    const std::string missing = "\nMissing required arguments\n" + usage;
    const std::string placement = "Metric arguments should be specified AFTER the OutputFileType\n\n";
    const std::string demName = "-DEM should be followed by DEM filename\n";
    auto demExtension = [](const std::string &name) {
        // The two blanks before the last quoted extension are part of the expected text and must
        // match the tool's output exactly.
        return "\nFile extension of " + name + " should be either \"asc\" or  \"flt\"\n";
    };
    // The rows show the order of checks: no argument prints usage only, one to three arguments
    // print the missing-arguments text, and a keyword in any of the first four places gives the
    // placement message even when -DEM ends the line, so placement is judged before the DEM name.
    // The accepted "groundasc" elsewhere and the refused "sc" here show that the DEM extension is
    // read from the last three characters.
    expectFailures(dir.path(), {
        {"no argument", {}, usage},
        {"one argument", {"plot.las"}, missing},
        {"two arguments", {"plot.las", "1"}, missing},
        {"three arguments", {"plot.las", "1", "out"}, missing},
        {"keyword as the LAS file", {"-Hmin", "1", "out", "ASCII"}, placement},
        {"keyword as the LAS file, whatever follows", {"-Hmin", "x", "y", "z", "bogus", "-DEM"}, placement},
        {"-DEM as the resolution", {"plot.las", "-DEM", "g.asc", "out", "ASCII"}, placement},
        {"keyword as the prefix", {"plot.las", "1", "-CNT", "ASCII"}, placement},
        {"output type left out", {"plot.las", "1", "out", "-Hmin"}, placement},
        {"-DEM last", {"plot.las", "1", "out", "ASCII", "-CNT", "-DEM"}, demName},
        {"-DEM then a keyword", {"plot.las", "1", "out", "ASCII", "-DEM", "-Hmin"}, demName},
        {"-DEM twice in a row", {"plot.las", "1", "out", "ASCII", "-DEM", "-DEM", "g.asc"}, demName},
        {"DEM .txt", {"plot.las", "1", "out", "ASCII", "-DEM", "ground.txt"}, demExtension("ground.txt")},
        {"DEM in capitals", {"plot.las", "1", "out", "ASCII", "-DEM", "ground.ASC"}, demExtension("ground.ASC")},
        {"DEM name of two characters", {"plot.las", "1", "out", "ASCII", "-DEM", "sc"}, demExtension("sc")},
        {"stray word", {"plot.las", "1", "out", "ASCII", "extra"}, "Invalid argument extra\n"},
        {"keyword in wrong case", {"plot.las", "1", "out", "ASCII", "-CNT", "-hmin"}, "Invalid argument -hmin\n"},
        {"second name after -DEM", {"plot.las", "1", "out", "ASCII", "-DEM", "g.asc", "h.flt"},
         "Invalid argument h.flt\n"},
        // Every DEM name is checked before any stray word, wherever it stands.
        {"DEM extension before an earlier stray word",
         {"plot.las", "1", "out", "ASCII", "bogus", "-DEM", "ground.txt"}, demExtension("ground.txt")},
    });
}

TEST_F(CommandLine, ResolutionLasFileAndOutputTypeFailures)
{
    const std::string usage = usageText();
    // The rows also show that the resolution is checked first (none.las with 0 gives only this
    // message), then the LAS file, then the output type (none.las with "ascii" gives only the LAS
    // message).
    auto resolution = [&](const std::string &value) {
        return "\n" + value + " is an invalid argument. Resolution should be a positive quantity\n" + usage;
    };
    auto outputType = [&](const std::string &value) {
        return value + " is invalid argument. Output type should be either ASCII of FLOAT\n" + usage;
    };
    LasFixture old = plotFixture();
    // Version 1.1 with point format 2 is refused, while EveryAcceptedVersionAndFormatRuns accepts
    // formats 0 and 1 for versions 1.0 and 1.1 and formats 0 to 3 for version 1.2.
    old.versionMinor = 1;
    old.format = 2;
    writeLas(dir / "old.las", old);
    // At 60 bytes the file ends before the point record length and count, which the expected
    // message places before byte 107.
    writeHeaderCutAt(dir / "short.las", 60);
    // Plain text under a .las name, for the check that rejects a file that is not a LAS file.
    writeFile(dir / "text.las", "ncols 3\nnrows 3\n");
    // The extension check is case-sensitive: this file is refused for its name alone.
    writeLas(dir / "plot.LAS", plotFixture());

    // Each row also carries the faults that later checks would report, so
    // the order of the checks shows.
    expectFailures(dir.path(), {
        {"resolution 0", {"none.las", "0", "out", "ascii"}, resolution("0")},
        {"negative resolution", {"none.las", "-2.5", "out", "ascii"}, resolution("-2.5")},
        {"resolution without a number", {"none.las", "abc", "out", "ascii"}, resolution("abc")},
        {"empty resolution", {"none.las", "", "out", "ascii"}, resolution("")},
        {"infinite resolution", {"plot.las", "inf", "out", "ASCII"}, resolution("inf")},
        {"resolution beyond double", {"plot.las", "1e999", "out", "ASCII"}, resolution("1e999")},
        {"resolution nan", {"plot.las", "nan", "out", "ASCII"}, resolution("nan")},
        {"missing LAS file", {"none.las", "1", "out", "ascii"},
         "Unable to open file none.las in file_access()\n\nFile none.las does NOT exist\n"
         "none.las is not a valid LAS file\n" + usage},
        {"1.1 file of format 2", {"old.las", "1", "out", "ascii"}, "old.las is not a valid LAS file\n" + usage},
        {"LAS file cut before byte 107", {"short.las", "1", "out", "ascii"},
         "\nshort.las is too short to be a LAS file: it ends at byte 60, before the point record length "
         "and count\n\nshort.las is not a valid LAS file\n" + usage},
        {"not a LAS file", {"text.las", "1", "out", "ascii"},
         "\ntext.las is not a valid .las file\n\ntext.las is not a valid LAS file\n" + usage},
        {"LAS extension in capitals", {"plot.LAS", "1", "out", "ascii"},
         "\nFile extension of plot.LAS is not .las\nplot.LAS is not a valid LAS file\n" + usage},
        {"output type in lower case", {"plot.las", "1", "out", "ascii"}, outputType("ascii")},
        {"output type Float", {"plot.las", "1", "out", "Float"}, outputType("Float")},
        {"output type with a trailing blank", {"plot.las", "1", "out", "FLOAT "}, outputType("FLOAT ")},
        {"empty output type", {"plot.las", "1", "out", ""}, outputType("")},
    });
}

TEST_F(CommandLine, RepeatedKeywordsAreRefusedAfterPlacementBeforeTheRest)
{
    // The rows fix where the duplicate check stands: after every placement rule (a stray word or a
    // bad DEM extension is reported first) but before the resolution, the LAS file and the output
    // type are examined.
    expectFailures(dir.path(), {
        {"-CNT twice", {"plot.las", "1", "out", "ASCII", "-CNT", "-CNT"}, "Duplicated argument (-CNT) found\n"},
        {"-DEM twice", {"plot.las", "1", "out", "ASCII", "-DEM", "g.asc", "-DEM", "h.flt"},
         "Duplicated argument (-DEM) found\n"},
        // Before the resolution, the LAS file and the output type.
        {"before every later check", {"none.las", "0", "out", "ascii", "-Hmin", "-CNT", "-Hmin"},
         "Duplicated argument (-Hmin) found\n"},
        // After every placement rule.
        {"after a stray word", {"plot.las", "1", "out", "ASCII", "-Hmin", "-CNT", "-Hmin", "bogus"},
         "Invalid argument bogus\n"},
        {"after the DEM extension", {"plot.las", "1", "out", "ASCII", "-DEM", "g.asc", "-Imean", "-DEM", "h.txt"},
         "\nFile extension of h.txt should be either \"asc\" or  \"flt\"\n"},
    });
}

// With TEST_F ValidCommandLinesRunToTheTimingLine, this sets the limit: 79 characters pass and 80
// are refused, and the second row shows the length is checked before the extension, the stray word
// and the resolution of 0.
TEST_F(CommandLine, OverlongDemNameIsRefusedInThePlacementCheck)
{
    // 76 + 4 = 80 characters, one over the limit.
    const std::string name80 = std::string(76, 'g') + ".asc";
    const std::string txt80 = std::string(76, 'g') + ".txt";
    auto refused = [](const std::string &name) {
        return "\nDEM file name " + name + " is longer than 79 characters\n";
    };
    expectFailures(dir.path(), {
        {"80 characters", {"plot.las", "1", "out", "ASCII", "-CNT", "-DEM", name80}, refused(name80)},
        // Ahead of its extension, of a stray word before it and of a bad resolution.
        {"80 characters, wrong extension", {"plot.las", "0", "out", "ASCII", "bogus", "-DEM", txt80}, refused(txt80)},
    });
}

TEST_F(CommandLine, OverlongOutputNameIsRefusedBeforeTheLasFileIsRead)
{
    // The longest name a run writes is prefix + longest selected suffix +
    // extension; one character too many stops the run before the banner.
    const std::string prefix64(64, 'p');
    // 57 + "_MedianReturnNumber.flt" (23) = 80, and 64 + "_ReturnCount.asc" (16) = 80; with no
    // metric options the longest suffix of all 35 rasters sets the length.
    const std::string prefix57(57, 'p');
    auto refused = [](const std::string &name) {
        return "\nOutput file name " + name + " is longer than 79 characters; use a shorter output prefix\n";
    };
    expectFailures(dir.path(), {
        {"count raster", {"plot.las", "1", prefix64, "ASCII", "-CNT"}, refused(prefix64 + "_ReturnCount.asc")},
        {"every raster", {"plot.las", "1", prefix57, "FLOAT"}, refused(prefix57 + "_MedianReturnNumber.flt")},
    });
    // Only the LAS file is there: no raster was started.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The banner is printed before this failure, so it falls after every argument check and at the
// start of the header read.
TEST_F(CommandLine, HeaderShorterThan227BytesEndsAfterTheBanner)
{
    // Each size is past the early 107-byte check but below 227; the same cut.las is rewritten on
    // each pass.
    for (long size : {107L, 150L, 226L}) {
        SCOPED_TRACE(size);
        writeHeaderCutAt(dir / "cut.las", size);
        const RunResult r = runCellstat({"cut.las", "1", "out", "ASCII", "-CNT"}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, banner() + "\nCannot read the 227-byte header of cut.las: the file is shorter\n\n");
    }
}

TEST_F(CommandLine, CountRunPrintsEveryStageInOrder)
{
    const RunResult r = runCellstat({"plot.las", "1", "out", "ASCII", "-CNT"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // Each progress stage ends in padding and a carriage return, so on a terminal it is
    // overwritten by the next one; the padding counts and the trailing newline of the last stage
    // are part of the exact text.
    EXPECT_EQ(maskTiming(r.out),
              banner() + "\r... reading plot.las ... (  0 % done )" + "\r... Creating indices ..." +
                  std::string(52, ' ') + "\r" + attributes("plot.las", "1.00", 2, 3) +
                  "... Computing return frequency per raster cell ..." + std::string(25, ' ') + "\r" +
                  "... Computing largest return frequency across all raster cells ..." +
                  std::string(12, ' ') + "\r" + "... Writing cell frequency into an ASCII raster file ..." +
                  std::string(23, ' ') + "\n" + kTiming);
    // With only -CNT selected, the single raster is named prefix + "_ReturnCount" + ".asc".
    EXPECT_TRUE(std::filesystem::exists(dir / "out_ReturnCount.asc"));
}

TEST_F(CommandLine, ValidCommandLinesRunToTheTimingLine)
{
    // 75 + 4 = 79 characters, the longest DEM name accepted.
    const std::string name79 = std::string(75, 'g') + ".flt";
    const std::string prefix63(63, 'p');
    // 63 + "_ReturnCount.asc" (16) = 79 and 56 + "_MedianReturnNumber.asc" (23) = 79: each is one
    // under the limit refused in OverlongOutputNameIsRefusedBeforeTheLasFileIsRead.
    const std::string prefix56(56, 'p');
    struct Row {
        std::string label;
        std::vector<std::string> args;
        std::string attributes;
        std::string written; // one of the files the run leaves
    };
    const Row rows[] = {
        // A DEM named with intensity metrics only is checked by name but never read.
        {"-DEM between metrics, DEM absent", {"plot.las", "1", "out", "ASCII", "-Imean", "-DEM", "none.asc", "-CNT"},
         attributes("plot.las", "1.00", 2, 3), "out_MeanIntensity.asc"},
        {"DEM name ending in asc without a dot", {"plot.las", "1", "out", "FLOAT", "-DEM", "groundasc", "-CNT"},
         attributes("plot.las", "1.00", 2, 3), "out_ReturnCount.flt"},
        {"DEM name of 79 characters", {"plot.las", "1", "out", "ASCII", "-CNT", "-DEM", name79, "-UDmean"},
         attributes("plot.las", "1.00", 2, 3), "out_MeanUserData.asc"},
        // atof takes the leading number; the grid is snapped outward to it.
        {"resolution with a unit", {"plot.las", "2.5m", "out", "ASCII", "-RNmean"},
         attributes("plot.las", "2.50", 1, 2), "out_MeanReturnNumber.asc"},
        {"longest name exactly 79 characters", {"plot.las", "1", prefix63, "ASCII", "-CNT"},
         attributes("plot.las", "1.00", 2, 3), prefix63 + "_ReturnCount.asc"},
        {"every raster, longest name 79 characters", {"plot.las", "1", prefix56, "ASCII"},
         attributes("plot.las", "1.00", 2, 3), prefix56 + "_MedianReturnNumber.asc"},
    };
    const std::string head = banner();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const RunResult r = runCellstat(row.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string out = maskTiming(r.out);
        // Each run must begin with the banner, so nothing (no warning about an odd argument) is
        // printed before it.
        EXPECT_EQ(out.substr(0, head.size()), head);
        // The summary follows the carriage return that ends the index stage, so finding it after
        // "\r" also checks where it stands.
        EXPECT_NE(out.find("\r" + row.attributes), std::string::npos) << out;
        // This guard stops the loop before substr is called with a start past the end, which would
        // throw std::out_of_range.
        ASSERT_GE(out.size(), kTiming.size());
        EXPECT_EQ(out.substr(out.size() - kTiming.size()), kTiming) << out;
        EXPECT_TRUE(std::filesystem::exists(dir / row.written));
    }
}

TEST_F(CommandLine, RunWithoutMetricOptionsWritesEveryRasterFamilyByFamily)
{
    // With no metric options, all 35 rasters are written as binary .flt files.
    const RunResult r = runCellstat({"plot.las", "1", "out", "FLOAT"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    size_t at = 0;
    // The stages show the sequence: the count raster is written before the indices are sorted, and
    // then the height, intensity, return-number and user-data families follow in that order.
    for (const char *stage : {"... Writing cell frequency into a binary raster file ...",
                              "... Sorting indices ...",
                              "... Writing cell mean height into a binary raster file ...",
                              "... Writing cell mean intensity into a binary raster file ...",
                              "... Writing cell mean return number into a binary raster file ...",
                              "... Writing cell mean user data into a binary raster file ...",
                              "\nCompleted in "}) {
        // Each search starts where the previous stage was found, so a stage printed out of order
        // is counted as missing.
        const size_t found = r.out.find(stage, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << stage;
        // On a miss, the position is left where it was so the later stages are still checked for
        // order.
        if (found != std::string::npos)
            at = found;
    }
    size_t rasters = 0;
    // Only .flt files are counted, so plot.las and files with any other extension do not change
    // the total.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".flt")
            ++rasters;
    // One raster for each of the 35 metric keywords.
    EXPECT_EQ(rasters, 35u);
}

TEST_F(CommandLine, EveryAcceptedVersionAndFormatRuns)
{
    const std::string head = banner();
    struct Row {
        uint8_t minor, format;
    };
    // Every combination of version and point format that the tool accepts; each pass rewrites
    // v.las and the count raster.
    for (const Row &row : {Row{0, 0}, Row{0, 1}, Row{1, 0}, Row{1, 1}, Row{2, 0}, Row{2, 1}, Row{2, 2}, Row{2, 3}}) {
        SCOPED_TRACE("1." + std::to_string(row.minor) + " format " + std::to_string(row.format));
        LasFixture fx = plotFixture();
        fx.versionMinor = row.minor;
        fx.format = row.format;
        writeLas(dir / "v.las", fx);
        const RunResult r = runCellstat({"v.las", "1", "out", "ASCII", "-CNT"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string out = maskTiming(r.out);
        EXPECT_EQ(out.substr(0, head.size()), head);
        EXPECT_NE(out.find(attributes("v.las", "1.00", 2, 3)), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - kTiming.size()), kTiming) << out;
    }
}

// --- In-process: the flags the command-line stages set ---

struct Argv {
    // The pointers refer into the owned strings and a null pointer closes the array, as with
    // main's argv; words must not be resized after construction or the pointers would dangle.
    explicit Argv(std::vector<std::string> args) : words(std::move(args))
    {
        for (std::string &w : words)
            ptrs.push_back(&w[0]);
        ptrs.push_back(nullptr);
    }
    // The count leaves out the null pointer at the end, matching argc.
    int argc() const { return static_cast<int>(words.size()); }
    // The array is mutable because the stages under test take char ** like main.
    char **argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// After kCount, the order matches familyFlags, so family - 1 indexes it; the count has no family
// flag of its own.
enum Family { kCount, kHeight, kIntensity, kReturnNumber, kUserData };

// The flag is a pointer to an int32_t member, so one table can read or set any RunState flag
// through rs.*flag.
struct Keyword {
    const char *word;
    int32_t RunState::*flag;
    Family family;
};

// The 35 metric keywords in the order of the flag block.
const Keyword kKeywords[35] = {
    {"-CNT", &RunState::_CNTFlag, kCount},
    {"-Hmin", &RunState::_HminFlag, kHeight},
    {"-Hmedian", &RunState::_HmedianFlag, kHeight},
    {"-Hmean", &RunState::_HmeanFlag, kHeight},
    {"-Hmax", &RunState::_HmaxFlag, kHeight},
    {"-Hstdev", &RunState::_HstdevFlag, kHeight},
    {"-H10", &RunState::_H10Flag, kHeight},
    {"-H20", &RunState::_H20Flag, kHeight},
    {"-H30", &RunState::_H30Flag, kHeight},
    {"-H40", &RunState::_H40Flag, kHeight},
    {"-H50", &RunState::_H50Flag, kHeight},
    {"-H60", &RunState::_H60Flag, kHeight},
    {"-H70", &RunState::_H70Flag, kHeight},
    {"-H80", &RunState::_H80Flag, kHeight},
    {"-H90", &RunState::_H90Flag, kHeight},
    {"-Imin", &RunState::_IminFlag, kIntensity},
    {"-Imedian", &RunState::_ImedianFlag, kIntensity},
    {"-Imean", &RunState::_ImeanFlag, kIntensity},
    {"-Imax", &RunState::_ImaxFlag, kIntensity},
    {"-Istdev", &RunState::_IstdevFlag, kIntensity},
    {"-I10", &RunState::_I10Flag, kIntensity},
    {"-I20", &RunState::_I20Flag, kIntensity},
    {"-I30", &RunState::_I30Flag, kIntensity},
    {"-I40", &RunState::_I40Flag, kIntensity},
    {"-I50", &RunState::_I50Flag, kIntensity},
    {"-I60", &RunState::_I60Flag, kIntensity},
    {"-I70", &RunState::_I70Flag, kIntensity},
    {"-I80", &RunState::_I80Flag, kIntensity},
    {"-I90", &RunState::_I90Flag, kIntensity},
    {"-RNmean", &RunState::_RNmeanFlag, kReturnNumber},
    {"-RNmedian", &RunState::_RNmedianFlag, kReturnNumber},
    {"-RNstdev", &RunState::_RNstdevFlag, kReturnNumber},
    {"-UDmean", &RunState::_UDmeanFlag, kUserData},
    {"-UDmedian", &RunState::_UDmedianFlag, kUserData},
    {"-UDstdev", &RunState::_UDstdevFlag, kUserData},
};

// A flag of 0 means on and -1 means off; the words come back in table order, not command-line
// order, so "-Hmin -CNT" yields {"-CNT", "-Hmin"}.
std::vector<std::string> onFlags(const RunState &rs)
{
    std::vector<std::string> on;
    for (const Keyword &k : kKeywords)
        if (rs.*k.flag == 0)
            on.push_back(k.word);
    return on;
}

std::vector<std::string> allKeywords()
{
    std::vector<std::string> all;
    for (const Keyword &k : kKeywords)
        all.push_back(k.word);
    return all;
}

// The family flags in the order of Family minus one: height, intensity, return number, user data.
std::vector<int> familyFlags(const RunState &rs)
{
    return {rs._ZFlag, rs._intensityFlag, rs._retNumFlag, rs._userDataFlag};
}

TEST(RunStateStart, EveryFlagStartsOff)
{
    // Every flag starts at -1 (off) except _outputTypeFlag, which starts at 0, and the DEM name
    // starts empty.
    const RunState rs;
    EXPECT_TRUE(onFlags(rs).empty());
    for (const Keyword &k : kKeywords)
        EXPECT_EQ(rs.*k.flag, -1) << k.word;
    EXPECT_EQ(familyFlags(rs), (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(rs._metricFlag, -1);
    EXPECT_EQ(rs._DEMFlag, -1);
    EXPECT_EQ(rs._flagASCII, -1);
    EXPECT_EQ(rs._flagFLOAT, -1);
    EXPECT_EQ(rs._outputTypeFlag, 0);
    EXPECT_STREQ(rs._DEMFileName, "");
}

TEST(FindOptionalArgs, EachKeywordSwitchesItsOwnFlagAndFamily)
{
    for (const Keyword &k : kKeywords) {
        SCOPED_TRACE(k.word);
        RunState rs;
        Argv a({"Cellstat", "plot.las", "1", "out", "ASCII", k.word});
        // The return value counts the optional words after the output type, here only the keyword.
        EXPECT_EQ(findOptionalArgs(rs, a.argc(), a.argv()), 1);
        EXPECT_EQ(onFlags(rs), std::vector<std::string>{k.word});
        EXPECT_EQ(rs._metricFlag, 0);
        EXPECT_EQ(rs._DEMFlag, -1);

        // determineWorkFlow switches on the family of each selected keyword; -CNT belongs to no
        // family, so it leaves all four off.
        determineWorkFlow(rs);
        std::vector<int> expected(4, -1);
        if (k.family != kCount)
            expected[k.family - 1] = 0;
        EXPECT_EQ(familyFlags(rs), expected);
    }
}

TEST(FindOptionalArgs, CountsAndFlagsOfWholeCommandLines)
{
    struct Row {
        std::string label;
        std::vector<std::string> options;
        int32_t count;
        std::vector<std::string> on;
        int32_t metricFlag, demFlag;
    };
    // The count includes the DEM name (so "-DEM g.asc" counts 2), and with no metric keyword every
    // metric flag is switched on while _metricFlag stays -1, even when a DEM is given.
    const Row rows[] = {
        {"no option: every metric", {}, 0, allKeywords(), -1, -1},
        {"only a DEM: every metric", {"-DEM", "g.asc"}, 2, allKeywords(), -1, 0},
        {"-Hmin -CNT", {"-Hmin", "-CNT"}, 2, {"-CNT", "-Hmin"}, 0, -1},
        {"-CNT -Hmin", {"-CNT", "-Hmin"}, 2, {"-CNT", "-Hmin"}, 0, -1},
        {"DEM among metrics", {"-I90", "-DEM", "g.flt", "-UDstdev"}, 4, {"-I90", "-UDstdev"}, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        RunState rs;
        std::vector<std::string> words = {"Cellstat", "plot.las", "1", "out", "ASCII"};
        words.insert(words.end(), row.options.begin(), row.options.end());
        Argv a(words);
        EXPECT_EQ(findOptionalArgs(rs, a.argc(), a.argv()), row.count);
        EXPECT_EQ(onFlags(rs), row.on);
        EXPECT_EQ(rs._metricFlag, row.metricFlag);
        EXPECT_EQ(rs._DEMFlag, row.demFlag);
    }
}

TEST(DetermineWorkFlow, FamiliesOfSeveralFlagsAndFlagsAlreadyOn)
{
    RunState all;
    for (const Keyword &k : kKeywords)
        all.*k.flag = 0;
    // With every keyword on, all four families are switched on.
    determineWorkFlow(all);
    EXPECT_EQ(familyFlags(all), (std::vector<int>{0, 0, 0, 0}));

    RunState countOnly;
    countOnly._CNTFlag = 0;
    determineWorkFlow(countOnly);
    EXPECT_EQ(familyFlags(countOnly), (std::vector<int>{-1, -1, -1, -1}));

    // Nothing is ever switched back off.
    RunState preset;
    preset._ZFlag = 0;
    preset._UDmedianFlag = 0;
    determineWorkFlow(preset);
    EXPECT_EQ(familyFlags(preset), (std::vector<int>{0, -1, -1, 0}));
}

TEST(CheckMetricArgumentPlacement, DemNameAndItsTypeAreKept)
{
    const std::string name79 = std::string(75, 'g') + ".asc";
    struct Row {
        std::vector<std::string> options;
        std::string name;
        int32_t ascii, flt;
    };
    // The whole name is kept as typed, including a directory part, and the type flag follows its
    // last three characters: "groundasc" counts as ASCII, and with no -DEM both flags stay -1.
    const Row rows[] = {
        {{"-CNT"}, "", -1, -1},
        {{"-DEM", "ground.asc"}, "ground.asc", 0, -1},
        {{"-Hmin", "-DEM", "dir/ground.flt", "-CNT"}, "dir/ground.flt", -1, 0},
        {{"-DEM", "groundasc"}, "groundasc", 0, -1},
        {{"-DEM", name79}, name79, 0, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RunState rs;
        std::vector<std::string> words = {"Cellstat", "plot.las", "1", "out", "ASCII"};
        words.insert(words.end(), row.options.begin(), row.options.end());
        Argv a(words);
        checkMetricArgumentPlacement(rs, a.argc(), a.argv());
        EXPECT_STREQ(rs._DEMFileName, row.name.c_str());
        EXPECT_EQ(rs._flagASCII, row.ascii);
        EXPECT_EQ(rs._flagFLOAT, row.flt);
    }
}

// Rows no command typed in a shell can reach: a program name that is a
// keyword, no argument vector at all, and an argument count that the
// placement rules would already have refused.
TEST(CommandLineDeathTest, FailuresBehindThePlacementRules)
{
    const std::string usage = usageText();
    {
        RunState rs;
        // The placement scan also covers argv[0], so a program name that is a keyword triggers the
        // message.
        Argv a({"-CNT", "plot.las", "1", "out", "ASCII"});
        EXPECT_EXIT_PRINTING(checkMetricArgumentPlacement(rs, a.argc(), a.argv()),
                             "Metric arguments should be specified AFTER the OutputFileType\n\n");
    }
    {
        // An empty Argv still holds its closing null pointer, so argv() points to a one-element
        // array with argc 0.
        Argv a({});
        EXPECT_EXIT_PRINTING(checkBasicArgumentLength(0, a.argv()), "\nMissing required arguments\n" + usage);
    }
    {
        RunState rs;
        // A fresh RunState has every flag off, so the extra word is counted as an excess argument
        // instead of a metric.
        Argv a({"Cellstat", "plot.las", "1", "out", "ASCII", "extra"});
        EXPECT_EXIT_PRINTING(checkNoMetricArguments(rs, a.argc(), a.argv()),
                             "\nMissing, or excessive number of, arguments\n\n" + usage);
    }
}

TEST(PrintRasterAttributes, SummaryAsTyped)
{
    struct Row {
        double resolution;
        uint32_t rows, cols;
        std::string out;
    };
    // The resolution is printed with two decimals (12345.678 becomes 12345.68), and the file name
    // is argv[1] exactly as typed, a relative path included.
    const Row rows[] = {
        {2.5, 7, 12,
         "File:                    ../plot.las\n"
         "Attributes of metric raster(s):\n"
         "   Selected resolution:     2.50\n"
         "   # Rows:                  7\n"
         "   # Columns:              12\n\n"},
        // Wider values push the columns out rather than being cut.
        {12345.678, 1234567, 1,
         "File:                    ../plot.las\n"
         "Attributes of metric raster(s):\n"
         "   Selected resolution:  12345.68\n"
         "   # Rows:             1234567\n"
         "   # Columns:               1\n\n"},
        {0.5, 0, 0,
         "File:                    ../plot.las\n"
         "Attributes of metric raster(s):\n"
         "   Selected resolution:     0.50\n"
         "   # Rows:                  0\n"
         "   # Columns:               0\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.resolution);
        RunState rs;
        rs._resolution = row.resolution;
        rs._nRasterRows = row.rows;
        rs._nRasterCols = row.cols;
        Argv a({"Cellstat", "../plot.las", "1", "out", "ASCII"});
        // The summary goes to stdout, so it is captured around the call alone and compared in
        // full.
        CaptureStdout();
        printRasterAttributes(rs, a.argv());
        EXPECT_EQ(GetCapturedStdout(), row.out);
    }
}

} // namespace
