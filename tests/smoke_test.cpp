#include "las_writer.h"
#include "runner.h"

#include <gtest/gtest.h>

TEST(Smoke, CountRasterOfTwoReturns)
{
    TempDir dir;
    LasFixture fx;
    fx.points = {{100, 100, 500}, {350, 250, 700}};
    writeLas(dir / "a.las", fx);
    RunResult r = runCellstat({dir / "a.las", "1", dir / "out", "ASCII", "-CNT"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Completed in"), std::string::npos) << r.out;
}
