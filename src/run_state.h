// The whole state of one Cellstat run. Every stage takes it, reads what the
// earlier stages left and leaves its own results for the later ones.
// Flags hold -1 when off and 0 when on.
#ifndef CELLSTAT_RUN_STATE_H
#define CELLSTAT_RUN_STATE_H

#include "Quorvel_LiDAR.h"

#include <cstdint>
#include <cstdio>

#include <omp.h>

struct RunState {
    // Input and grid geometry.
    uint16_t _LASType = 0;
    LAS12Header *_ph12 = nullptr;
    uint32_t _nReturns = 0;
    double _resolution = 0.0;
    uint32_t _nRasterRows = 0;
    uint32_t _nRasterCols = 0;

    // Point columns, one entry per kept return.
    int32_t *_vecX = nullptr;
    int32_t *_vecY = nullptr;
    int32_t *_vecZ = nullptr;
    uint16_t *_vecIntensity = nullptr;
    uint8_t *_vecRetNum = nullptr;
    uint8_t *_vecUserData = nullptr;

    // Family flags.
    int8_t _ZFlag = -1;
    int8_t _intensityFlag = -1;
    int8_t _retNumFlag = -1;
    int8_t _userDataFlag = -1;

    // Cell index.
    uint32_t *_xyIndex = nullptr;
    int32_t *_rasterCellCount = nullptr;
    int32_t *_rasterRowCellCount = nullptr;
    uint32_t _maxFreq = 0;

    // Selection flags; the 35 from _CNTFlag to _UDstdevFlag follow the order of
    // the option keywords after "-DEM" (see kMetricFlags).
    int32_t _metricFlag = -1;
    int32_t _CNTFlag = -1;
    int32_t _HminFlag = -1, _HmedianFlag = -1, _HmeanFlag = -1, _HmaxFlag = -1, _HstdevFlag = -1;
    int32_t _H10Flag = -1, _H20Flag = -1, _H30Flag = -1, _H40Flag = -1, _H50Flag = -1;
    int32_t _H60Flag = -1, _H70Flag = -1, _H80Flag = -1, _H90Flag = -1;
    int32_t _IminFlag = -1, _ImedianFlag = -1, _ImeanFlag = -1, _ImaxFlag = -1, _IstdevFlag = -1;
    int32_t _I10Flag = -1, _I20Flag = -1, _I30Flag = -1, _I40Flag = -1, _I50Flag = -1;
    int32_t _I60Flag = -1, _I70Flag = -1, _I80Flag = -1, _I90Flag = -1;
    int32_t _RNmeanFlag = -1, _RNmedianFlag = -1, _RNstdevFlag = -1;
    int32_t _UDmeanFlag = -1, _UDmedianFlag = -1, _UDstdevFlag = -1;
    int32_t _DEMFlag = -1;

    // DEM.
    char _DEMFileName[80] = "";
    float **_dem = nullptr;
    int32_t _flagASCII = -1;
    int32_t _flagFLOAT = -1;
    int32_t _nDEMCols = 0;
    int32_t _nDEMRows = 0;
    float _DEMminx = 0;
    float _DEMminy = 0;
    float _DEMcellsize = 0;
    int32_t _DEMNODATAval = 0;

    // Output.
    int32_t _outputTypeFlag = 0;
};

// The option keywords; slot 0 is "-DEM", slots 1 to 35 select the metrics.
extern const char _optionalArgsArray[36][10];

// Selection flag of option slot s + 1, for s = 0 .. 34.
extern int32_t RunState::*const kMetricFlags[35];

// Raster suffix of option slot s + 1, for s = 0 .. 34.
extern const char *const kMetricSuffixes[35];

// Longest file name any stage writes or reads; names live in 80-byte buffers.
constexpr size_t kMaxFileName = 79;

// Cells without returns in every output raster.
constexpr int32_t nodatavalue = -9999;

// Prints the message and ends the run with status -1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Team for a loop over returns: the calling thread alone up to one million
// returns, the runtime's default team above that.
inline int teamForReturns(uint32_t nReturns) { return nReturns > 1000000 ? omp_get_max_threads() : 1; }

// Runs fn(begin, end) on `team` threads, each taking one contiguous block of
// [0, n) of ceil(n / team) items (the last block shorter or empty).
template <typename Fn>
void forBlocks(uint32_t n, int team, Fn fn)
{
#pragma omp parallel num_threads(team)
    {
        const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
        const uint64_t block = (n + threads - 1) / threads;
        const uint64_t begin = block * static_cast<uint64_t>(omp_get_thread_num());
        const uint64_t end = begin + block < n ? begin + block : n;
        if (begin < end)
            fn(static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    }
}

// --- Command line and run sequence (command_line.cpp) ---
void usage();
void checkBasicArgumentLength(int argc, char **argv);
void checkMetricArgumentPlacement(RunState &rs, int argc, char **argv);
int32_t findOptionalArgs(RunState &rs, int argc, char **argv);
void checkNoMetricArguments(RunState &rs, int argc, char **argv);
void determineWorkFlow(RunState &rs);
void checkOutputNameLength(const RunState &rs, char **argv);
void printRasterAttributes(const RunState &rs, char **argv);
void releaseRunState(RunState &rs);
int runCellstat(RunState &rs, int argc, char **argv);

// --- Point and DEM input (input.cpp) ---
void readDEM(RunState &rs, char **argv);
void readLasIntoVectors(RunState &rs, char **argv, FILE *f);

// --- Grid and cell index (grid.cpp) ---
void generateIndex(RunState &rs);
void cmpCellFrequency(RunState &rs);
void cmpMaxCellFrequency(RunState &rs, const int32_t *vec);
void sortIndex(RunState &rs, uint32_t *vec);

// --- Cell metrics (metrics.cpp) ---
void sortVectorLong(int32_t *p, int32_t left, int32_t right);
void cmpHeightMetrics(const RunState &rs, char **argv);
void cmpIntensityMetrics(const RunState &rs, char **argv);
void cmpRetNumMetrics(const RunState &rs, char **argv);
void cmpUserDataMetrics(const RunState &rs, char **argv);

// --- Raster output (raster_output.cpp) ---
void ASCIIgridHeader(const RunState &rs, FILE *f);
void writeRasterASCIIInt(const RunState &rs, char **argv, const int32_t *vec, const char *suffix);
void writeRasterASCIIFloat(const RunState &rs, char **argv, const float *vec, const char *suffix);
void writeRasterFLOATInt(const RunState &rs, char **argv, const int32_t *vec, const char *suffix);
void writeRasterFLOATFloat(const RunState &rs, char **argv, const float *vec, const char *suffix);
void writeCNT2File(const RunState &rs, char **argv);

#endif
