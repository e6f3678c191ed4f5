// Cellstat: per-cell statistics rasters from a LAS point cloud.
#include "run_state.h"

int main(int argc, char **argv)
{
    // Static so that the run state stays reachable when a stage ends the
    // process early.
    static RunState rs;
    return runCellstat(rs, argc, argv);
}
