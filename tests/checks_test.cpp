// The library's file and argument checks, called in-process: their results
// and the exact texts they print.
#include "Quorvel_LiDAR.h"
#include "exit_expect.h"
#include "las_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Expected texts name the file as "{f}".
std::string withName(std::string pattern, const std::string &name)
{
    // The search resumes after the inserted name, so a path that itself contains "{f}" is not
    // replaced again.
    for (size_t at = pattern.find("{f}"); at != std::string::npos; at = pattern.find("{f}", at + name.size()))
        pattern.replace(at, 3, name);
    return pattern;
}

size_t openDescriptors()
{
    // On Linux every open descriptor of the process is listed in /proc/self/fd; the iterator's own
    // descriptor is counted in both before and after, so only leaks change the difference.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A one-record file whose header fields that check_las reads are set one by
// one; recordLength -1 keeps the format's own record size.
std::string lasHeaderFile(uint8_t major, uint8_t minor, uint8_t format, int recordLength)
{
    LasFixture fx;
    fx.versionMinor = minor;
    fx.format = format;
    fx.points = {{100, 200, 300}};
    // The lambda captures major and recordLength by value and changes only those header fields;
    // recordLength is cast to 16 bits, so 65535 is the largest length a case can request.
    fx.adjust = [=](LAS12Header &h) {
        h.VersionMajor = major;
        if (recordLength >= 0)
            h.PointDataRecordLength = static_cast<uint16_t>(recordLength);
    };
    return lasBytes(fx);
}

// type is the value check_las should return: a positive type for an accepted file, 0 for a silent
// refusal, -1 for a printed refusal.
struct LasCase {
    std::string label;
    std::string bytes;
    short type;
    std::string out; // "{f}" is the file name
};

void expectLasCases(const std::vector<LasCase> &cases)
{
    // One directory serves every case; each case overwrites the same plot.las before calling
    // check_las.
    TempDir dir;
    for (const LasCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir / "plot.las";
        writeFile(path, c.bytes);
        // The count is taken after writeFile has closed its file, so only descriptors left by
        // check_las change it.
        const size_t before = openDescriptors();
        CaptureStdout();
        const short type = check_las(path.c_str());
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(out, withName(c.out, path));
        EXPECT_EQ(openDescriptors(), before) << "the file was left open";
    }
}

// Accepted pairs are numbered in order: 1.0 formats 0 and 1 give 1 and 2, 1.1 gives 3 and 4, and
// 1.2 formats 0 to 3 give 5 to 8.
TEST(CheckLas, TypeOfEveryVersionAndFormat)
{
    std::vector<LasCase> cases;
    struct Row {
        uint8_t minor, format;
        short type;
    };
    // 1.0 and 1.1 files declaring format 2 or 3 are refused silently with 0.
    const Row rows[] = {
        {0, 0, 1}, {0, 1, 2}, {0, 2, 0}, {0, 3, 0},
        {1, 0, 3}, {1, 1, 4}, {1, 2, 0}, {1, 3, 0},
        {2, 0, 5}, {2, 1, 6}, {2, 2, 7}, {2, 3, 8},
    };
    for (const Row &r : rows)
        cases.push_back({"1." + std::to_string(r.minor) + " format " + std::to_string(r.format),
                         lasHeaderFile(1, r.minor, r.format, -1), r.type, ""});
    // For those pairs the record length is not looked at.
    cases.push_back({"1.1 format 2, odd record length", lasHeaderFile(1, 1, 2, 99), 0, ""});
    // Even a record length of 0 does not turn the silent 0 into a printed refusal.
    cases.push_back({"1.0 format 3, odd record length", lasHeaderFile(1, 0, 3, 0), 0, ""});
    expectLasCases(cases);
}

TEST(CheckLas, RecordLengthMustMatchTheFormatExactly)
{
    // The pattern goes through snprintf for %c and %d; "{f}" contains no conversion, so it
    // survives for withName to replace.
    const std::string mismatch = "\nData format of {f} (%c) is incompatible with Length of Data Record (%d)\n";
    auto message = [&](char format, int length) {
        char buf[256];
        snprintf(buf, sizeof buf, mismatch.c_str(), format, length);
        return std::string(buf);
    };
    // Each length here is one that check_las must reject for its format, down to 0 and up to the
    // 16-bit maximum.
    expectLasCases({
        {"1.2 format 3, 36 bytes", lasHeaderFile(1, 2, 3, 36), -1, message('3', 36)},
        {"1.0 format 0, 28 bytes", lasHeaderFile(1, 0, 0, 28), -1, message('0', 28)},
        {"1.1 format 1, 20 bytes", lasHeaderFile(1, 1, 1, 20), -1, message('1', 20)},
        {"1.2 format 2, 0 bytes", lasHeaderFile(1, 2, 2, 0), -1, message('2', 0)},
        // 284 is 0x011C: its low byte alone would read as the 28 of format 1.
        {"1.2 format 1, 284 bytes", lasHeaderFile(1, 2, 1, 284), -1, message('1', 284)},
        {"1.2 format 0, 65535 bytes", lasHeaderFile(1, 2, 0, 65535), -1, message('0', 65535)},
    });
}

TEST(CheckLas, UnsupportedVersionOrFormat)
{
    // A version is accepted only as 1.0, 1.1 or 1.2; the version is checked before the format, as
    // the 1.4 format 7 case shows.
    expectLasCases({
        {"1.3", lasHeaderFile(1, 3, 0, -1), -1, "\nCannot handle las files of version 1.3\n"},
        {"2.0", lasHeaderFile(2, 0, 0, -1), -1, "\nCannot handle las files of version 2.x\n"},
        {"0.9", lasHeaderFile(0, 9, 0, -1), -1, "\nCannot handle las files of version 0.x\n"},
        // Numbers are printed as one character, the number plus '0'.
        {"10.0", lasHeaderFile(10, 0, 0, -1), -1, "\nCannot handle las files of version :.x\n"},
        {"1.10", lasHeaderFile(1, 10, 0, -1), -1, "\nCannot handle las files of version 1.:\n"},
        {"version before format", lasHeaderFile(1, 4, 7, -1), -1, "\nCannot handle las files of version 1.4\n"},
        {"format 4", lasHeaderFile(1, 2, 4, -1), -1,
         "\nPointDataFormatID in {f} is 4. Only 0, 1, 2, or 3 is accepted\n"},
        {"format 10", lasHeaderFile(1, 2, 10, 20), -1,
         "\nPointDataFormatID in {f} is :. Only 0, 1, 2, or 3 is accepted\n"},
        // The format is refused before the 1.0/1.1 silent refusal applies.
        {"1.0 format 5", lasHeaderFile(1, 0, 5, -1), -1,
         "\nPointDataFormatID in {f} is 5. Only 0, 1, 2, or 3 is accepted\n"},
    });
}

TEST(CheckLas, BrokenSignatureAndShortFiles)
{
    const std::string good = lasHeaderFile(1, 2, 0, -1);
    std::string lower = good;
    // The signature check distinguishes case, so "lasf" fails like any other wrong four bytes.
    lower.replace(0, 4, "lasf");
    std::string other = good;
    other[3] = 'G';
    const std::string notLas = "\n{f} is not a valid .las file\n\n";
    auto shortFile = [](size_t size) {
        return "\n{f} is too short to be a LAS file: it ends at byte " + std::to_string(size) +
               ", before the point record length and count\n\n";
    };
    // Files shorter than the four-byte signature report an invalid file, not a short one.
    expectLasCases({
        {"lower-case signature", lower, -1, notLas},
        {"LASG", other, -1, notLas},
        {"empty file", "", -1, notLas},
        {"three bytes", "LAS", -1, notLas},
        {"ends inside the version", good.substr(0, 25), -1, shortFile(25)},
        {"ends before the record length", good.substr(0, 104), -1, shortFile(104)},
        {"ends inside the record length", good.substr(0, 106), -1, shortFile(106)},
        // The check itself needs nothing beyond byte 106.
        {"107 bytes", good.substr(0, 107), 5, ""},
    });
}

TEST(CheckLas, MissingFileAndBadNames)
{
    TempDir dir;
    const std::string good = lasHeaderFile(1, 2, 0, -1);
    // Both files hold a valid header, so their refusals come from the names alone.
    writeFile(dir / "upper.LAS", good);
    writeFile(dir / "data.lasx", good);
    // A wrong name is reported before the content is looked at.
    writeFile(dir / "junk.LAS", "not a las file at all");
    struct Row {
        std::string name;
        std::string out;
    };
    // A missing file prints file_access's line first, then the "does NOT exist" line, whatever its
    // extension.
    const Row rows[] = {
        {dir / "none.las", "Unable to open file {f} in file_access()\n\nFile {f} does NOT exist\n"},
        // Existence is checked before the name.
        {dir / "none.txt", "Unable to open file {f} in file_access()\n\nFile {f} does NOT exist\n"},
        {dir / "upper.LAS", "\nFile extension of {f} is not .las\n"},
        {dir / "junk.LAS", "\nFile extension of {f} is not .las\n"},
        {dir / "data.lasx", "\nExtension of file {f} should be preceeded by a dot (.)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CaptureStdout();
        EXPECT_EQ(check_las(r.name.c_str()), -1);
        EXPECT_EQ(GetCapturedStdout(), withName(r.out, r.name));
    }
}

TEST(FileAccess, ReadableFileOrMessage)
{
    TempDir dir;
    writeFile(dir / "empty.txt", "");
    CaptureStdout();
    // An empty file still opens, so file_access reports success and prints nothing.
    EXPECT_EQ(file_access((dir / "empty.txt").c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "");

    const std::string missing = dir / "missing.las";
    CaptureStdout();
    EXPECT_EQ(file_access(missing.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), "Unable to open file " + missing + " in file_access()\n");
}

TEST(CheckFileExtension, DotAndThreeCharacterExtension)
{
    struct Row {
        const char *name, *extension;
        short result;
        std::string out;
    };
    // ".las" and "" are refused as too short, while the five-character "a.las" passes, so a name
    // needs more than the dot and extension.
    const Row rows[] = {
        {"a.las", "las", 0, ""},
        {"dir/plot.flt", "flt", 0, ""},
        {".las", "las", -1, "\nFile name (.las) is too short\n"},
        {"", "las", -1, "\nFile name () is too short\n"},
        {"file.LAS", "las", -1, "\nFile extension of file.LAS is not .las\n"},
        {"a.asc", "flt", -1, "\nFile extension of a.asc is not .flt\n"},
        {"data.lasx", "las", -1, "\nExtension of file data.lasx should be preceeded by a dot (.)\n"},
        {"plotlas", "las", -1, "\nExtension of file plotlas should be preceeded by a dot (.)\n"},
        // Only the last three characters are compared.
        {"a.tif", "tiff", -1, "\nFile extension of a.tif is not .tiff\n"},
        {"ab.tiff", "tiff", -1, "\nExtension of file ab.tiff should be preceeded by a dot (.)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + r.extension);
        CaptureStdout();
        EXPECT_EQ(check_file_extension(r.name, r.extension), r.result);
        EXPECT_EQ(GetCapturedStdout(), r.out);
    }
}

TEST(ErrorMsg, ThreeNumberedMessagesAndSilenceOtherwise)
{
    struct Row {
        int i;
        std::string out;
    };
    // Only codes 1, 2 and 3 print; 0, 4 and -1 produce no output.
    const Row rows[] = {
        {1, "\nFile g.asc does NOT exist\n"},
        {2, "\nFile g.asc already exists\n"},
        {3, "\nSame file name (g.asc) has been specified twice\n"},
        {0, ""},
        {4, ""},
        {-1, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.i);
        CaptureStdout();
        error_msg(r.i, "g.asc");
        EXPECT_EQ(GetCapturedStdout(), r.out);
    }
}

TEST(CheckYN, SingleLetterFlagsOnly)
{
    const std::string message = "\nASCII Header Flag should be either Y (y) or N (n)\n";
    struct Row {
        const char *text;
        short result;
    };
    // Only a single Y, N, y or n passes; a trailing space or a second letter fails.
    const Row rows[] = {{"Y", 0}, {"N", 0}, {"y", 0}, {"n", 0},
                        {"yes", -1}, {"YN", -1}, {"", -1}, {"Y ", -1}, {"x", -1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("\"") + r.text + "\"");
        CaptureStdout();
        EXPECT_EQ(check_YN(r.text), r.result);
        EXPECT_EQ(GetCapturedStdout(), r.result == 0 ? "" : message);
    }
}

TEST(CheckNumericArgument, PlainDecimalsReturnSilently)
{
    // Where the dot and the dash stand is not examined.
    for (const char *text : {"12.5", "-3", "0", "", ".5", "007", "5-", "-.", "3.-"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        CaptureStdout();
        check_numeric_argument(text);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(CheckNumericArgumentDeathTest, AnythingElseEndsTheProcess)
{
    // Two dots, two dashes, a lone dash or dot, an exponent, a plus sign, a space or a comma each
    // end the process with the same message.
    for (const char *text : {"1.2.3", "--1", "-", ".", "1e5", "+1", " 1", "1,5", "12a"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // The macro expects the call to end the process and print exactly the given text.
        EXPECT_EXIT_PRINTING(check_numeric_argument(text),
                             std::string("\nInvalid argument value (") + text + ")\n");
    }
}

TEST(CheckDem, AcceptedNamesReturnAfterTheMismatchLine)
{
    TempDir dir;
    // A directory path under 70 characters leaves room for the generated stems below.
    ASSERT_LT(dir.path().size(), 70u);
    writeFile(dir / "ground.hdr", "ncols 1\n");
    // The longest name that fits the 80-character buffers, header beside it.
    const std::string stem = dir / std::string(79 - dir.path().size() - 1 - 4, 'd');
    writeFile(stem + ".hdr", "ncols 1\n");
    ASSERT_EQ((stem + ".flt").size(), 79u);

    struct Row {
        std::string name;
        std::string out;
    };
    const Row rows[] = {
        // An ASCII grid is not opened here, so it need not exist.
        {dir / "ground.asc", "\nFile extension of {f} is not .flt\n"},
        {dir / "ground.flt", "\nFile extension of {f} is not .asc\n"},
        {stem + ".flt", "\nFile extension of {f} is not .asc\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CaptureStdout();
        check_DEM(r.name.c_str());
        EXPECT_EQ(GetCapturedStdout(), withName(r.out, r.name));
    }
}

TEST(CheckDemDeathTest, RefusedNamesEndTheProcess)
{
    TempDir dir;
    ASSERT_LT(dir.path().size(), 70u);
    const std::string extension =
        "\nDEM file extension should be either '.asc' (ASCII) or '.flt' (floating point binary)\n";
    const std::string noHeader = dir / "ground.flt";
    // One character past the 79 limit, this name is refused with the length message alone.
    const std::string tooLong = dir / (std::string(80 - dir.path().size() - 1 - 4, 'd') + ".asc");
    ASSERT_EQ(tooLong.size(), 80u);
    struct Row {
        std::string name;
        std::string out;
    };
    // A name failing both extension checks prints both checks' messages before the closing line
    // about accepted extensions.
    const Row rows[] = {
        {"g.txt", "\nFile extension of g.txt is not .asc\n\nFile extension of g.txt is not .flt\n" + extension},
        {"g.ASC", "\nFile extension of g.ASC is not .asc\n\nFile extension of g.ASC is not .flt\n" + extension},
        {"gasc", "\nFile name (gasc) is too short\n\nFile name (gasc) is too short\n" + extension},
        {"grid_asc",
         "\nExtension of file grid_asc should be preceeded by a dot (.)\n"
         "\nExtension of file grid_asc should be preceeded by a dot (.)\n" + extension},
        {noHeader, "\nFile extension of " + noHeader + " is not .asc\nUnable to open file " + dir.path() +
                       "/ground.hdr in file_access()\n"
                       "\nFloating point binary DEM files also require a ASCII header file ('.hdr')\n"},
        {tooLong, "\nDEM file name " + tooLong + " is longer than 79 characters\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT_PRINTING(check_DEM(r.name.c_str()), r.out);
    }
}

TEST(Credits, BannerHasItsThreeMiddleLines)
{
    CaptureStdout();
    credits();
    const std::string out = GetCapturedStdout();
    // Two line breaks, then three non-empty lines, each after a line break.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n\n[^\n]+\n[^\n]+\n[^\n]+"))) << out;
    // The banner uses bare line feeds only.
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

} // namespace
