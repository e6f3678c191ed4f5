/*
 * Runs the built tool end to end on a two-point LAS file and checks that it completes. It also
 * checks that the executable exports a fixed list of library functions in its dynamic symbol
 * table.
 */
#include "las_writer.h"
#include "runner.h"

#include <gtest/gtest.h>

TEST(Smoke, CountRasterOfTwoReturns)
{
    TempDir dir;
    LasFixture fx;
    fx.points = {{100, 100, 500}, {350, 250, 700}};
    writeLas(dir / "a.las", fx);
    // Resolution 1 with ASCII output and -CNT asks for the return-count raster; paths are
    // absolute, so no working directory is given.
    RunResult r = runCellstat({dir / "a.las", "1", dir / "out", "ASCII", "-CNT"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Completed in"), std::string::npos) << r.out;
}

// Plug-ins loaded into the tool resolve the library's functions from the
// executable itself, so every one must be in its dynamic symbol table.
TEST(Smoke, ExecutableExportsTheLibraryFunctions)
{
    // nm -D lists the dynamic symbol table, and --defined-only drops names the executable only
    // imports.
    RunResult r = runShell(std::string("nm -D --defined-only ") + CELLSTAT_BIN);
    ASSERT_EQ(r.status, 0) << r.out;
    const char *names[] = {"check_DEM",     "check_YN",       "check_file_extension", "check_las",
                           "check_numeric_argument", "credits", "error_msg",          "file_access",
                           "l_qs",          "l_quicksort",    "l_parallel_qs",        "l_parallel_quicksort",
                           "d_qs",          "d_quicksort",    "d_parallel_qs",        "d_parallel_quicksort",
                           "update_header", "initialize_header10", "initialize_header11",
                           "initialize_header12"};
    for (const char *name : names)
        EXPECT_NE(r.out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}
