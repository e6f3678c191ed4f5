// Cell metrics: per-cell statistics of height, intensity, return number and
// user data, each raster handed to the writers as soon as it is complete.
#include "run_state.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Sorts p[left..right] inclusive in place by partitioning around the middle element; it recurses
// into the left part and loops on the right, and an empty range such as right = -1 does nothing.
void sortVectorLong(int32_t *p, int32_t left, int32_t right)
{
    while (left < right) {
        const int32_t v = p[(left + right) / 2];
        int32_t i = left, j = right;
        do {
            // The bound checks stop i at right and j at left, so neither leaves the range.
            while (p[i] < v && i < right)
                ++i;
            while (v < p[j] && j > left)
                --j;
            if (i <= j) {
                const int32_t t = p[i];
                p[i] = p[j];
                p[j] = t;
                ++i;
                --j;
            }
        } while (i <= j);
        if (left < j)
            sortVectorLong(p, left, j);
        left = i;
    }
}

namespace {

// Positions of the options in kMetricFlags and kMetricSuffixes.
enum Slot {
    // kNone marks a statistic a family lacks; selected() tests it before indexing.
    kNone = -1,
    // The gaps leave room for nine percentiles from the 10th: kH10 = 6 through 14 for height, kI10
    // = 20 through 28 for intensity.
    kHmin = 1, kHmedian, kHmean, kHmax, kHstdev, kH10,
    kImin = 15, kImedian, kImean, kImax, kIstdev, kI10,
    kRNmean = 29, kRNmedian, kRNstdev,
    kUDmean = 32, kUDmedian, kUDstdev,
};

// The slot chooses both the flag that requests the statistic and its file suffix.
struct Statistic {
    int slot;                   // kNone: the family has no such statistic
    const char *allocMessage;   // when its result vector cannot be allocated
    const char *message[2];     // printed before writing, ASCII and binary output
};

// Everything cmpFamily needs to run one attribute: messages for each allocation, the five summary
// statistics and where the percentile slots begin.
struct Family {
    const char *gatherAllocMessage;
    Statistic mean, min, max, stdev, median;
    const char *medianBufferMessage;
    int firstPercentile;        // slot of the 10th percentile, or kNone
    const char *percAllocMessage;
    const char *percBufferMessage;
    const char *percFormat[2];
    // Set only for user data; the other families walk rows serially.
    bool rowParallelMoments;    // mean and standard deviation run over rows in parallel
};

const Family kHeight = {
    "Failed to assign memory to Height vector",
    {kHmean, "Failed to allocate memory for mean height vector",
     {"... Writing cell mean height into an ASCII raster file ...",
      "... Writing cell mean height into a binary raster file ..."}},
    {kHmin, "Failed to allocate memory for minimum height vector",
     {"... Writing cell minimum height into an ASCII raster file ...",
      "... Writing cell minimum height into a binary raster file ..."}},
    {kHmax, "Failed to allocate memory for maximum height vector",
     {"... Writing cell maximum height into an ASCII raster file ...",
      "... Writing cell maximum height into a binary raster file ..."}},
    {kHstdev, "Failed to allocate memory for vector of height standard deviation",
     {"... Writing cell height standard deviation into an ASCII raster file ...",
      "... Writing cell height standard deviation into a binary raster file ..."}},
    {kHmedian, "Failed to allocate memory for vector of median height",
     {"... Writing cell median height into an ASCII raster file ...",
      "... Writing cell median height into a binary raster file ..."}},
    "Failed to allocate memory for a vector buffer",
    kH10,
    "Failed to allocate memory for vector of height percentiles",
    "Failed to allocate memory for a height vector buffer",
    {"... Writing cell height %d%%-ile into an ASCII raster file ...\n",
     "... Writing cell height %d%%-ile into a binary raster file ...\n"},
    false,
};

const Family kIntensity = {
    "Failed to assign memory to Intensity vector",
    {kImean, "Failed to allocate memory for mean intensity vector",
     {"... Writing cell mean intensity into an ASCII raster file ...",
      "... Writing cell mean intensity into a binary raster file ..."}},
    {kImin, "Failed to allocate memory for minimum intensity vector",
     {"... Writing cell minimum intensity into an ASCII raster file ...",
      "... Writing cell minimum intensity into a binary raster file ..."}},
    {kImax, "Failed to allocate memory for maximum intensity vector",
     {"... Writing cell maximum intensity into an ASCII raster file ...",
      "... Writing cell maximum intensity into a binary raster file ..."}},
    {kIstdev, "Failed to allocate memory for vector of intensity standard deviation",
     {"... Writing cell intensity standard deviation into an ASCII raster file ...",
      "... Writing cell intensity standard deviation into a binary raster file ..."}},
    {kImedian, "Failed to allocate memory for vector of median intensity",
     {"... Writing cell median intensity into an ASCII raster file ...",
      "... Writing cell median intensity into a binary raster file ..."}},
    "Failed to allocate memory for a vector buffer",
    kI10,
    "Failed to allocate memory for vector of intensity percentile(s)",
    "Failed to allocate memory for a invensity vector buffer",
    {"... Writing cell intensity %2d%%-ile into an ASCII raster file ...\n",
     "... Writing cell intensity %2d%%-ile into a binary raster file ...\n"},
    false,
};

// Slot kNone, so selected() is false and its null messages are never read.
const Statistic kAbsent = {kNone, nullptr, {nullptr, nullptr}};

// Return number and user data have no minimum, maximum or percentiles.
const Family kReturnNumber = {
    "Failed to assign memory to Return Number vector",
    {kRNmean, "Failed to allocate memory for mean return number vector",
     {"... Writing cell mean return number into an ASCII raster file ...",
      "... Writing cell mean return number into a binary raster file ..."}},
    kAbsent,
    kAbsent,
    {kRNstdev, "Failed to allocate memory for vector of return number standard deviation",
     {"... Writing cell return number standard deviation into an ASCII raster file ...",
      "... Writing cell return number standard deviation into a binary raster file ..."}},
    {kRNmedian, "Failed to allocate memory for vector of median return number",
     {"... Writing cell median return number into an ASCII raster file ...",
      "... Writing cell median return number into a binary raster file ..."}},
    "Failed to allocate memory for a vector buffer",
    kNone, nullptr, nullptr, {nullptr, nullptr},
    false,
};

const Family kUserData = {
    "Failed to assign memory to User Data vector",
    {kUDmean, "Failed to allocate memory for mean user data vector",
     {"... Writing cell mean user data into an ASCII raster file ...",
      "... Writing cell mean user data into a binary raster file ..."}},
    kAbsent,
    kAbsent,
    {kUDstdev, "Failed to allocate memory for vector of user data standard deviation",
     {"... Writing cell user data standard deviation into an ASCII raster file ...",
      "... Writing cell user data standard deviation into a binary raster file ..."}},
    {kUDmedian, "Failed to allocate memory for vector of median user data",
     {"... Writing cell median user data into an ASCII raster file ...",
      "... Writing cell median user data into a binary raster file ..."}},
    "Failed to allocate memory for a vector buffer",
    kNone, nullptr, nullptr, {nullptr, nullptr},
    true,
};

template <typename T>
T *allocateOrFail(size_t count, const char *message)
{
    // At least one element, so an empty input is not mistaken for an allocation failure.
    T *v = static_cast<T *>(malloc(sizeof(T) * (count == 0 ? 1 : count)));
    if (v == nullptr)
        fail("%s\n", message);
    return v;
}

// Runs over the cells of rows [r0, r1); each cell's returns are one run of
// the gathered vector starting at its row's offset.
template <typename T, typename CellValue>
void walkRows(const RunState &rs, const T *gathered, uint32_t r0, uint32_t r1, float *out,
              CellValue cellValue)
{
    // Cell ids within a row follow the same row-major order as the ranks, so each cell's run
    // follows the previous one and off just advances by n.
    for (uint32_t r = r0; r < r1; ++r) {
        uint32_t off = static_cast<uint32_t>(rs._rasterRowCellCount[r]);
        for (uint32_t c = 0; c < rs._nRasterCols; ++c) {
            const uint32_t id = r * rs._nRasterCols + c;
            const uint32_t n = static_cast<uint32_t>(rs._rasterCellCount[id]);
            // Empty cells get nodatavalue, so cellValue is only called with n of at least 1 and
            // may divide by n or read x[0].
            out[id] = n == 0 ? static_cast<float>(nodatavalue)
                             : static_cast<float>(cellValue(gathered + off, n, id));
            off += n;
        }
    }
}

template <typename T, typename CellValue>
void walk(const RunState &rs, const T *gathered, float *out, bool parallelRows, CellValue cellValue)
{
    // Row blocks are independent: each row reads its own offset and writes only its own cells of
    // out.
    if (parallelRows)
        forBlocks(rs._nRasterRows, omp_get_max_threads(), [&](uint32_t begin, uint32_t end) {
            walkRows(rs, gathered, begin, end, out, cellValue);
        });
    else
        walkRows(rs, gathered, 0, rs._nRasterRows, out, cellValue);
}

// rs.*kMetricFlags[slot] reads the RunState member for that slot through a pointer to member; 0
// means requested.
bool selected(const RunState &rs, int slot) { return slot != kNone && rs.*kMetricFlags[slot] == 0; }

void writeFloatRaster(const RunState &rs, char **argv, const float *vec, const char *suffix)
{
    // Flag 0 writes ASCII, any other value the binary form; produce picks message[0] or message[1]
    // by the same flag.
    if (rs._outputTypeFlag == 0)
        writeRasterASCIIFloat(rs, argv, vec, suffix);
    else
        writeRasterFLOATFloat(rs, argv, vec, suffix);
}

void produce(const RunState &rs, char **argv, const float *vec, const Statistic &stat)
{
    puts(stat.message[rs._outputTypeFlag]);
    writeFloatRaster(rs, argv, vec, kMetricSuffixes[stat.slot]);
}

// Copies a cell's stored values into the buffer and sorts them; medians and
// percentiles are taken from the stored integers, then decoded.
template <typename T>
void sortedCopy(const T *x, uint32_t n, int32_t *buffer)
{
    // Values are widened to int32_t; buffer must hold n values, which rs._maxFreq bounds.
    for (uint32_t j = 0; j < n; ++j)
        buffer[j] = static_cast<int32_t>(x[j]);
    sortVectorLong(buffer, 0, static_cast<int32_t>(n) - 1);
}

// One family: gather into cell order, then each selected statistic in the
// family's fixed order. decode turns a stored value into the statistic's unit.
template <typename T, typename Decode>
void cmpFamily(const RunState &rs, char **argv, const T *source, const Family &fam, Decode decode)
{
    const uint32_t nReturns = rs._nReturns;
    const uint32_t ncells = rs._nRasterRows * rs._nRasterCols;

    // _xyIndex is read as the rank sortIndex leaves there, a permutation, so every slot of
    // gathered is written once and blocks never write the same slot.
    T *gathered = allocateOrFail<T>(nReturns, fam.gatherAllocMessage);
    const uint32_t *rank = rs._xyIndex;
    forBlocks(nReturns, teamForReturns(nReturns), [&](uint32_t begin, uint32_t end) {
        for (uint32_t i = begin; i < end; ++i)
            gathered[rank[i]] = source[i];
    });

    float *Mean = nullptr;
    // The mean is computed whenever the standard deviation is wanted too, because the latter reads
    // it per cell; it is freed only after the standard deviation is done.
    if (selected(rs, fam.mean.slot) || selected(rs, fam.stdev.slot)) {
        Mean = allocateOrFail<float>(ncells, fam.mean.allocMessage);
        walk(rs, gathered, Mean, fam.rowParallelMoments, [&](const T *x, uint32_t n, uint32_t) {
            double sum = 0;
            for (uint32_t j = 0; j < n; ++j)
                sum += decode(x[j]);
            return sum / n;
        });
        if (selected(rs, fam.mean.slot))
            produce(rs, argv, Mean, fam.mean);
    }

    if (selected(rs, fam.min.slot)) {
        float *Min = allocateOrFail<float>(ncells, fam.min.allocMessage);
        walk(rs, gathered, Min, false, [&](const T *x, uint32_t n, uint32_t) {
            // One return is its own minimum, so the loop is skipped.
            if (n == 1)
                return decode(x[0]);
            double m = 999999;
            for (uint32_t j = 0; j < n; ++j)
                if (decode(x[j]) < m)
                    m = decode(x[j]);
            return m;
        });
        produce(rs, argv, Min, fam.min);
        free(Min);
    }

    if (selected(rs, fam.max.slot)) {
        float *Max = allocateOrFail<float>(ncells, fam.max.allocMessage);
        walk(rs, gathered, Max, false, [&](const T *x, uint32_t n, uint32_t) {
            if (n == 1)
                return decode(x[0]);
            double m = -999999;
            for (uint32_t j = 0; j < n; ++j)
                if (decode(x[j]) > m)
                    m = decode(x[j]);
            return m;
        });
        produce(rs, argv, Max, fam.max);
        free(Max);
    }

    if (selected(rs, fam.stdev.slot)) {
        float *StDev = allocateOrFail<float>(ncells, fam.stdev.allocMessage);
        // Sample deviation divides by n - 1; a single return gives 0.
        walk(rs, gathered, StDev, fam.rowParallelMoments, [&](const T *x, uint32_t n, uint32_t id) {
            if (n == 1)
                return 0.0;
            // Deviations from the stored 32-bit mean, as the mean raster holds it.
            const double m = Mean[id];
            double squares = 0;
            for (uint32_t j = 0; j < n; ++j)
                squares += (decode(x[j]) - m) * (decode(x[j]) - m);
            return std::sqrt(squares / (n - 1));
        });
        produce(rs, argv, StDev, fam.stdev);
        free(StDev);
    }
    free(Mean);

    // The largest return count of any cell, so one buffer fits every cell; cmpMaxCellFrequency
    // must have run on the cell counts first.
    const size_t bufferSlots = rs._maxFreq;
    if (selected(rs, fam.median.slot)) {
        float *Median = allocateOrFail<float>(ncells, fam.median.allocMessage);
        // The buffer is reused across cells; each call overwrites only the first n slots.
        int32_t *vectorBuffer = allocateOrFail<int32_t>(bufferSlots, fam.medianBufferMessage);
        walk(rs, gathered, Median, false, [&](const T *x, uint32_t n, uint32_t) {
            if (n == 1)
                return decode(x[0]);
            sortedCopy(x, n, vectorBuffer);
            // Odd n takes the middle element, e.g. n = 5 gives index 2. Even n averages the two
            // middle stored values before decoding; decode is affine, so this equals the mean of
            // the decoded values.
            if (n % 2 == 1)
                return decode(vectorBuffer[(n + 1) / 2 - 1]);
            return decode(0.5 * (static_cast<double>(vectorBuffer[n / 2 - 1]) + vectorBuffer[n / 2]));
        });
        produce(rs, argv, Median, fam.median);
        free(vectorBuffer);
        free(Median);
    }

    // One scan over the nine percentile slots decides whether any buffer is needed at all.
    bool anyPercentile = false;
    for (int i = 0; fam.firstPercentile != kNone && i < 9; ++i)
        anyPercentile = anyPercentile || selected(rs, fam.firstPercentile + i);
    if (anyPercentile) {
        float *Perc = allocateOrFail<float>(ncells, fam.percAllocMessage);
        int32_t *vectorBuffer = allocateOrFail<int32_t>(bufferSlots, fam.percBufferMessage);
        // One Perc vector serves every percentile: walk overwrites each cell before each write.
        for (int i = 0; i < 9; ++i) {
            const int slot = fam.firstPercentile + i;
            if (!selected(rs, slot))
                continue;
            // 64-bit so n * k cannot overflow. Index n * k / 10: for n = 7 and the 50th
            // percentile, 35 / 10 = 3, the fourth smallest; k is at most 9, so the index stays
            // below n.
            const uint64_t k = static_cast<uint64_t>(i + 1);
            walk(rs, gathered, Perc, false, [&](const T *x, uint32_t n, uint32_t) {
                if (n == 1)
                    return decode(x[0]);
                sortedCopy(x, n, vectorBuffer);
                return decode(vectorBuffer[n * k / 10]);
            });
            // The printed percentile is 10, 20, up to 90, matching the slot's index i.
            printf(fam.percFormat[rs._outputTypeFlag], 10 * (i + 1));
            writeFloatRaster(rs, argv, Perc, kMetricSuffixes[slot]);
        }
        free(vectorBuffer);
        free(Perc);
    }
    // gathered serves every statistic of the family and is freed last.
    free(gathered);
}

double asIs(double stored) { return stored; }

} // namespace

// Heights are stored as scaled integers; decoding applies the header's Z scale and offset, so
// every height raster is in world units.
void cmpHeightMetrics(const RunState &rs, char **argv)
{
    const double zScale = rs._ph12->ZScaleFactor, zOffset = rs._ph12->ZOffset;
    cmpFamily(rs, argv, rs._vecZ, kHeight,
              [zScale, zOffset](double stored) { return stored * zScale + zOffset; });
}

void cmpIntensityMetrics(const RunState &rs, char **argv)
{
    // Intensity, return number and user data are reported in their stored units.
    cmpFamily(rs, argv, rs._vecIntensity, kIntensity, asIs);
}

void cmpRetNumMetrics(const RunState &rs, char **argv)
{
    cmpFamily(rs, argv, rs._vecRetNum, kReturnNumber, asIs);
}

void cmpUserDataMetrics(const RunState &rs, char **argv)
{
    cmpFamily(rs, argv, rs._vecUserData, kUserData, asIs);
}
