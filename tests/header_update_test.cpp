// Rewriting a LAS header from its records, and the defaults of new headers.
#include "las_writer.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The fields update_header recomputes, copied out of the packed header so
// that assertions never bind references to misaligned members.
struct Summary {
    uint32_t count;
    uint32_t byReturn[5];
    double maxX, minX, maxY, minY, maxZ, minZ;
};

Summary summaryOf(const std::string &bytes)
{
    Summary s;
    auto field = [&bytes](void *to, size_t offset, size_t size) { std::memcpy(to, bytes.data() + offset, size); };
    field(&s.count, offsetof(LAS12Header, NumberOfPointReturns), 4);
    field(s.byReturn, offsetof(LAS12Header, NumberOfPointsByReturn), 20);
    field(&s.maxX, offsetof(LAS12Header, MaxX), 8);
    field(&s.minX, offsetof(LAS12Header, MinX), 8);
    field(&s.maxY, offsetof(LAS12Header, MaxY), 8);
    field(&s.minY, offsetof(LAS12Header, MinY), 8);
    field(&s.maxZ, offsetof(LAS12Header, MaxZ), 8);
    field(&s.minZ, offsetof(LAS12Header, MinZ), 8);
    return s;
}

// Runs update_header and returns what it printed.
std::string updateHeader(const std::string &path)
{
    testing::internal::CaptureStdout();
    update_header(path.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs update_header in a child that is expected to end the process with
// status -1; its standard output goes to `log`.
void expectRefusal(const std::string &path, const std::string &log)
{
    EXPECT_EXIT(
        {
            fflush(stdout);
            if (freopen(log.c_str(), "w", stdout) == nullptr)
                _exit(3);
            update_header(path.c_str());
        },
        testing::ExitedWithCode(255), "");
}

// Header fields that the update must carry over, set to values no writer
// would choose by accident.
void distinctiveFields(LAS12Header &h)
{
    h.FileSourceID = 0x1234;
    h.GlobalEncoding = 0x5678;
    h.GUIDData1 = 0xDEADBEEF;
    h.GUIDData2 = 0xCAFE;
    h.GUIDData3 = 0xF00D;
    for (int i = 0; i < 8; ++i)
        h.GUIDData4[i] = static_cast<uint8_t>(0xA0 + i);
    std::memset(h.SystemIdentifier, 'S', sizeof h.SystemIdentifier);
    std::memset(h.GeneratingSoftware, 'G', sizeof h.GeneratingSoftware);
    h.FileCreationDay = 123; // the flight date of a 1.0 header
    h.FileCreationYear = 2004;
    // Stale summary fields, all to be recomputed.
    h.NumberOfPointReturns = 1;
    for (int n = 0; n < 5; ++n)
        h.NumberOfPointsByReturn[n] = 99;
    h.MaxX = h.MinX = h.MaxY = h.MinY = h.MaxZ = h.MinZ = 12345.0;
}

// Bytes outside the point count (107-110), the counts by return (111-130)
// and the bounds (179-226) must come through the update unchanged.
void expectOnlySummaryFieldsChanged(const std::string &before, const std::string &after)
{
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        const bool summary = (i >= 107 && i < 131) || (i >= 179 && i < 227);
        if (!summary && before[i] != after[i]) {
            ADD_FAILURE() << "byte " << i << " changed";
            return;
        }
    }
}

// Return numbers 0 to 7, some with the number-of-returns bits set; X from
// -50 to 250, Y from -4 to 6, Z from -2500 to 1500.
std::vector<TestPoint> mixedReturns()
{
    return {
        {-50, 0, 0, 0, 0}, {250, 6, 1500, 0, 1},         {0, -4, 0, 0, 0x0A}, {10, 1, -2500, 0, 3},
        {20, 2, 7, 0, 0x3C}, {30, 3, 8, 0, 5},           {40, 4, 9, 0, 6},    {60, 5, 10, 0, 0xFF},
        {70, 0, 11, 0, 0x39}, {80, 0, 12, 0, 5},
    };
}

struct Layout {
    uint8_t minor, format;
};

class UpdateEveryLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(UpdateEveryLayout, CountsAndBoundsRecomputedEverythingElseKept)
{
    const Layout layout = GetParam();
    TempDir dir;
    LasFixture fx;
    fx.versionMinor = layout.minor;
    fx.format = layout.format;
    fx.scale[0] = 0.01;
    fx.offset[0] = 100.0;
    fx.scale[1] = 0.5;
    fx.offset[1] = -10.0;
    fx.scale[2] = 0.001;
    fx.points = mixedReturns();
    fx.adjust = distinctiveFields;
    const std::string path = dir / "a.las";
    writeLas(path, fx);
    const std::string before = readFile(path);

    EXPECT_EQ(updateHeader(path), "\rHeader of file " + path + " has been updated    ");

    const std::string after = readFile(path);
    expectOnlySummaryFieldsChanged(before, after);
    EXPECT_EQ(after.substr(227), before.substr(227));
    const Summary h = summaryOf(after);
    // Return numbers 0, 6 and 7 count in the total only.
    EXPECT_EQ(h.count, 10u);
    const uint32_t byReturn[5] = {2, 1, 1, 1, 2};
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(h.byReturn[n], byReturn[n]) << "return " << n + 1;
    EXPECT_DOUBLE_EQ(h.minX, 99.5);
    EXPECT_DOUBLE_EQ(h.maxX, 102.5);
    EXPECT_DOUBLE_EQ(h.minY, -12.0);
    EXPECT_DOUBLE_EQ(h.maxY, -7.0);
    EXPECT_DOUBLE_EQ(h.minZ, -2.5);
    EXPECT_DOUBLE_EQ(h.maxZ, 1.5);
    if (layout.minor == 0) {
        uint16_t flightDate[2];
        std::memcpy(flightDate, after.data() + offsetof(LAS10Header, FlightDateJulian), 4);
        EXPECT_EQ(flightDate[0], 123);
        EXPECT_EQ(flightDate[1], 2004);
    }
}

INSTANTIATE_TEST_SUITE_P(LasTypes, UpdateEveryLayout,
                         ::testing::Values(Layout{0, 0}, Layout{0, 1}, Layout{1, 0}, Layout{1, 1},
                                           Layout{2, 0}, Layout{2, 1}, Layout{2, 2}, Layout{2, 3}),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                             return "v1" + std::to_string(info.param.minor) + "_format" +
                                    std::to_string(info.param.format);
                         });

TEST(UpdateHeader, HeaderBytesBeyond227AreKept)
{
    TempDir dir;
    LasFixture fx;
    fx.points = mixedReturns();
    for (int i = 0; i < 40; ++i)
        fx.vlrBytes.push_back(static_cast<char>(0x80 + i));
    fx.adjust = [](LAS12Header &h) {
        distinctiveFields(h);
        h.HeaderSize = 227 + 40;
    };
    const std::string path = dir / "long.las";
    writeLas(path, fx);
    const std::string before = readFile(path);

    updateHeader(path);

    const std::string after = readFile(path);
    expectOnlySummaryFieldsChanged(before, after);
    EXPECT_EQ(after.substr(227), before.substr(227));
    // The records were found past the extra header bytes.
    EXPECT_EQ(summaryOf(after).count, 10u);
    EXPECT_DOUBLE_EQ(summaryOf(after).maxX, 2.5);
}

TEST(UpdateHeader, ScanRunsToTheLastWholeRecord)
{
    TempDir dir;
    LasFixture fx;
    fx.scale[0] = fx.scale[1] = fx.scale[2] = 1.0;
    fx.points = {{1, 2, 3, 0, 1}, {4, 5, 6, 0, 2}, {7, 8, 9, 0, 1}, {-1, -2, -3, 0, 1}};
    // The header announces two records; a partial fifth one with an extreme
    // X follows the four whole ones.
    fx.adjust = [](LAS12Header &h) { h.NumberOfPointReturns = 2; };
    const int32_t farX = 1000000;
    fx.trailingBytes.assign(reinterpret_cast<const char *>(&farX), 4);
    fx.trailingBytes.append(15, '\x01');
    const std::string path = dir / "tail.las";
    writeLas(path, fx);
    const std::string before = readFile(path);

    updateHeader(path);

    const std::string after = readFile(path);
    ASSERT_EQ(after.size(), before.size());
    const Summary h = summaryOf(after);
    EXPECT_EQ(h.count, 4u);
    EXPECT_EQ(h.byReturn[0], 3u);
    EXPECT_EQ(h.byReturn[1], 1u);
    EXPECT_DOUBLE_EQ(h.maxX, 7.0);
    EXPECT_DOUBLE_EQ(h.minX, -1.0);
    EXPECT_DOUBLE_EQ(h.minZ, -3.0);
    EXPECT_DOUBLE_EQ(h.maxZ, 9.0);
}

TEST(UpdateHeader, ExtremesStartInsideTheStoredRange)
{
    // A record at the very edge of the 32-bit range never replaces the start
    // value on its own side (2147483646, and 10000000 for Z).
    TempDir dir;
    LasFixture fx;
    fx.scale[0] = fx.scale[1] = fx.scale[2] = 1.0;
    fx.points = {{2147483647, -2147483647 - 1, 20000000, 0, 1}};
    const std::string path = dir / "edge.las";
    writeLas(path, fx);

    updateHeader(path);

    const Summary h = summaryOf(readFile(path));
    EXPECT_DOUBLE_EQ(h.maxX, 2147483647.0);
    EXPECT_DOUBLE_EQ(h.minX, 2147483646.0);
    EXPECT_DOUBLE_EQ(h.maxY, -2147483646.0);
    EXPECT_DOUBLE_EQ(h.minY, -2147483648.0);
    EXPECT_DOUBLE_EQ(h.maxZ, 20000000.0);
    EXPECT_DOUBLE_EQ(h.minZ, 10000000.0);
}

TEST(UpdateHeader, NoRecordsGivesZeroCountsAndBounds)
{
    TempDir dir;
    LasFixture fx;
    fx.adjust = [](LAS12Header &h) {
        distinctiveFields(h);
        h.NumberOfPointReturns = 3;
    };
    const std::string path = dir / "empty.las";
    writeLas(path, fx);
    const std::string before = readFile(path);

    updateHeader(path);

    const std::string after = readFile(path);
    expectOnlySummaryFieldsChanged(before, after);
    const Summary h = summaryOf(after);
    EXPECT_EQ(h.count, 0u);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(h.byReturn[n], 0u);
    for (double bound : {h.maxX, h.minX, h.maxY, h.minY, h.maxZ, h.minZ})
        EXPECT_EQ(bound, 0.0);
}

TEST(UpdateHeader, RefusedFilesAreLeftUntouched)
{
    TempDir dir;
    struct Case {
        const char *name;
        uint8_t minor, format;
        std::function<void(LAS12Header &)> adjust;
        std::string message; // "%s" stands for the file name
        long truncateAt = -1;
    };
    const std::string noLayout =
        "\n%s declares a point format that its LAS version does not define; its header was not updated\n";
    const Case cases[] = {
        {"v10_format2.las", 0, 2, nullptr, noLayout},
        {"v11_format3.las", 1, 3, nullptr, noLayout},
        {"bad_signature.las", 2, 0, [](LAS12Header &h) { h.LASF[3] = 'X'; }, "\n%s is not a valid .las file\n\n"},
        {"bad_length.las", 2, 1, [](LAS12Header &h) { h.PointDataRecordLength = 20; },
         "\nData format of %s (1) is incompatible with Length of Data Record (20)\n"},
        // Long enough for the checks, too short for a whole header.
        {"short.las", 2, 0, nullptr, "\nCannot read the 227-byte header of %s\n\n", 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LasFixture fx;
        fx.versionMinor = c.minor;
        fx.format = c.format;
        fx.points = mixedReturns();
        fx.truncateAt = c.truncateAt;
        fx.adjust = [&c](LAS12Header &h) {
            distinctiveFields(h);
            if (c.adjust)
                c.adjust(h);
        };
        const std::string path = dir / c.name;
        writeLas(path, fx);
        const std::string before = readFile(path);

        expectRefusal(path, dir / "log.txt");

        std::string want = c.message;
        want.replace(want.find("%s"), 2, path);
        EXPECT_EQ(readFile(dir / "log.txt"), want);
        EXPECT_EQ(readFile(path), before);
    }
}

// True when this process may lower its file size limit so far that a
// header write at offset 0 fails; tried in a child on a scratch file.
bool fileSizeLimitStopsWrites(const std::string &scratch)
{
    writeFile(scratch, std::string(300, 'x'));
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 100;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(0);
        FILE *f = fopen(scratch.c_str(), "r+b");
        if (f == nullptr)
            _exit(0);
        char block[227] = {};
        const bool written = fwrite(block, sizeof block, 1, f) == 1;
        _exit(fclose(f) == 0 && written ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(UpdateHeader, FailedHeaderWriteIsReported)
{
    TempDir dir;
    if (!fileSizeLimitStopsWrites(dir / "probe.bin"))
        GTEST_SKIP() << "cannot make a header write fail here: the file size limit is not enforced";
    LasFixture fx;
    fx.points = mixedReturns();
    const std::string path = dir / "a.las";
    writeLas(path, fx);
    const std::string log = dir / "log.txt";

    EXPECT_EXIT(
        {
            fflush(stdout);
            if (freopen(log.c_str(), "w", stdout) == nullptr)
                _exit(3);
            // The log is opened before the limit, and its text stays far below it.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 100;
            setrlimit(RLIMIT_FSIZE, &limit);
            update_header(path.c_str());
        },
        testing::ExitedWithCode(255), "");

    EXPECT_EQ(readFile(log), "\nCannot write the updated header of " + path + "\n\n");
}

// ---------------------------------------------------------------------------
// New headers: each written byte set, every byte not written left as it was.

template <typename Header>
std::array<uint8_t, 227> initialized(void (*init)(Header *))
{
    std::array<uint8_t, 227> bytes;
    bytes.fill(0xA5);
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    init(&h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

std::array<uint8_t, 227> expectedNewHeader(uint8_t minor)
{
    std::array<uint8_t, 227> b;
    b.fill(0xA5);
    auto zero = [&b](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            b[i] = 0;
    };
    std::memcpy(&b[0], "LASF", 4);
    zero(4, 17); // bytes 4-7, GUID data 1-3 and the first byte of GUID data 4
    b[24] = 1;
    b[25] = minor;
    b[26] = 0;   // empty system identifier
    std::memcpy(&b[58], "Quorvel LiDAR Utilities", 24); // with its terminator
    zero(90, 94);
    b[94] = 227; // header size
    b[95] = 0;
    b[96] = 227; // offset to data
    zero(97, 131);
    const double one = 1.0;
    for (size_t axis = 0; axis < 3; ++axis)
        std::memcpy(&b[131 + 8 * axis], &one, 8);
    zero(155, 227);
    return b;
}

TEST(InitializeHeader, EachVersionByteByByte)
{
    struct Case {
        const char *name;
        uint8_t minor;
        std::array<uint8_t, 227> got;
    };
    const Case cases[] = {
        {"1.0", 0, initialized<LAS10Header>(initialize_header10)},
        {"1.1", 1, initialized<LAS11Header>(initialize_header11)},
        {"1.2", 2, initialized<LAS12Header>(initialize_header12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<uint8_t, 227> want = expectedNewHeader(c.minor);
        for (size_t i = 0; i < 227; ++i)
            EXPECT_EQ(int(c.got[i]), int(want[i])) << "byte " << i;
    }
}

// ---------------------------------------------------------------------------

TEST(HeaderServices, ExportedByNameFromLibraryAndTool)
{
    const char *names[] = {"update_header", "initialize_header10", "initialize_header11",
                           "initialize_header12"};
    void *const addresses[] = {reinterpret_cast<void *>(&update_header),
                               reinterpret_cast<void *>(&initialize_header10),
                               reinterpret_cast<void *>(&initialize_header11),
                               reinterpret_cast<void *>(&initialize_header12)};
    const RunResult nm = runShell(std::string("nm -D --defined-only '") + CELLSTAT_BIN + "'");
    ASSERT_EQ(nm.status, 0);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        // This test program reaches them through the shared library.
        Dl_info info;
        ASSERT_NE(dladdr(addresses[i], &info), 0);
        EXPECT_NE(std::string(info.dli_fname).find("Quorvel_LiDAR"), std::string::npos) << info.dli_fname;
        EXPECT_STREQ(info.dli_sname, names[i]);
        EXPECT_NE(nm.out.find(std::string(" T ") + names[i] + "\n"), std::string::npos);
    }
}

} // namespace
