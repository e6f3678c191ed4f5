// Micro-benchmarks of Cellstat's hot kernels on the returns of the synthetic
// forest plot, in the scan order a real file has them:
//   - the parallel quicksort of cell ids and the whole ranking built on it;
//   - a metric stage reduced to its gather and one pass (the mean);
//   - the per-cell median and percentile walks;
//   - the small-array sort every median and percentile runs per cell.
// The stages write their rasters, as they do in a run, to a scratch folder.
#include "forest_sample.h"
#include "run_state.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps the stages' progress lines out of the benchmark report.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_;
};

// The run state as the run sequence leaves it just before the metric
// stages: returns loaded, cells assigned and counted, returns ranked.
struct Plot {
    LAS12Header header{};
    std::vector<int32_t> x, y, z;
    std::vector<uint16_t> intensity;
    std::vector<uint8_t> returnNumber, userData;
    std::vector<uint32_t> cellIds; // before the ranking, in file order
    RunState rs;
    std::string dir;
    std::string prefix;
    std::vector<char *> argv;
    std::vector<std::string> args;

    explicit Plot(uint32_t n)
    {
        forest::PointStream stream(n, 3);
        std::vector<LAS12fm1> block(65536);
        x.reserve(n), y.reserve(n), z.reserve(n), intensity.reserve(n);
        returnNumber.reserve(n), userData.reserve(n);
        while (size_t got = stream.next(block.data(), block.size()))
            for (size_t k = 0; k < got; ++k) {
                const LAS12fm1 &p = block[k];
                x.push_back(p.X), y.push_back(p.Y), z.push_back(p.Z);
                intensity.push_back(p.Intensity);
                returnNumber.push_back(p.bitfield & 7);
                userData.push_back(p.UserData);
            }

        header.XScaleFactor = header.YScaleFactor = header.ZScaleFactor = forest::kScale;
        header.XOffset = forest::kOffsetX;
        header.YOffset = forest::kOffsetY;
        header.ZOffset = forest::kOffsetZ;
        header.MinX = *std::min_element(x.begin(), x.end()) * forest::kScale + forest::kOffsetX;
        header.MaxX = *std::max_element(x.begin(), x.end()) * forest::kScale + forest::kOffsetX;
        header.MinY = *std::min_element(y.begin(), y.end()) * forest::kScale + forest::kOffsetY;
        header.MaxY = *std::max_element(y.begin(), y.end()) * forest::kScale + forest::kOffsetY;

        char pattern[] = "cellstat-bench-XXXXXX";
        std::string templ = (std::filesystem::temp_directory_path() / pattern).string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        dir = buf.data();
        args = {"kernels_bench", "plot.las", "1", dir + "/k", "FLOAT"};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        rs._ph12 = &header;
        rs._nReturns = n;
        rs._resolution = 1.0;
        rs._vecX = x.data();
        rs._vecY = y.data();
        rs._vecZ = z.data();
        rs._vecIntensity = intensity.data();
        rs._vecRetNum = returnNumber.data();
        rs._vecUserData = userData.data();
        rs._outputTypeFlag = 1;

        QuietStdout quiet;
        generateIndex(rs);
        cellIds.assign(rs._xyIndex, rs._xyIndex + n);
        cmpCellFrequency(rs);
        cmpMaxCellFrequency(rs, rs._rasterCellCount);
        sortIndex(rs, rs._xyIndex);
    }

    ~Plot()
    {
        free(rs._xyIndex);
        free(rs._rasterCellCount);
        free(rs._rasterRowCellCount);
        std::filesystem::remove_all(dir);
    }

    // Switches exactly the given metric options on.
    void select(std::initializer_list<int32_t RunState::*> flags)
    {
        for (int32_t RunState::*f : kMetricFlags)
            rs.*f = -1;
        for (int32_t RunState::*f : flags)
            rs.*f = 0;
    }
};

Plot &plotOf(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Plot>> plots;
    std::unique_ptr<Plot> &p = plots[n];
    if (!p)
        p = std::make_unique<Plot>(static_cast<uint32_t>(n));
    return *p;
}

void setReturns(benchmark::State &state, int64_t n)
{
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["returns"] = static_cast<double>(n);
}

// The ranking's kernel: cell ids sorted with the identity carried along.
void BM_ParallelQuicksortCellIds(benchmark::State &state)
{
    Plot &plot = plotOf(state.range(0));
    const int32_t n = static_cast<int32_t>(plot.cellIds.size());
    std::vector<int32_t> keys(n), carried(n);
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(keys.data(), plot.cellIds.data(), sizeof(int32_t) * n);
        for (int32_t i = 0; i < n; ++i)
            carried[i] = i;
        state.ResumeTiming();
        l_parallel_quicksort(keys.data(), n, carried.data());
        benchmark::DoNotOptimize(keys.data());
    }
    setReturns(state, n);
}

// The whole ranking: two sorts and the identity fills.
void BM_Ranking(benchmark::State &state)
{
    Plot &plot = plotOf(state.range(0));
    const size_t n = plot.cellIds.size();
    std::vector<uint32_t> ids(n);
    RunState rs = plot.rs;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(ids.data(), plot.cellIds.data(), sizeof(uint32_t) * n);
        state.ResumeTiming();
        QuietStdout quiet;
        sortIndex(rs, ids.data());
    }
    setReturns(state, static_cast<int64_t>(n));
}

template <void (*Stage)(const RunState &, char **)>
void runStage(benchmark::State &state, std::initializer_list<int32_t RunState::*> flags)
{
    Plot &plot = plotOf(state.range(0));
    plot.select(flags);
    for (auto _ : state) {
        QuietStdout quiet;
        Stage(plot.rs, plot.argv.data());
    }
    setReturns(state, static_cast<int64_t>(plot.cellIds.size()));
}

// Gathering 4-byte heights into cell order, then one pass over them.
void BM_HeightGatherAndMean(benchmark::State &state)
{
    runStage<cmpHeightMetrics>(state, {&RunState::_HmeanFlag});
}

// Gathering single bytes into cell order, then one pass over them.
void BM_ReturnNumberGatherAndMean(benchmark::State &state)
{
    runStage<cmpRetNumMetrics>(state, {&RunState::_RNmeanFlag});
}

void BM_HeightMedian(benchmark::State &state)
{
    runStage<cmpHeightMetrics>(state, {&RunState::_HmedianFlag});
}

void BM_HeightOnePercentile(benchmark::State &state)
{
    runStage<cmpHeightMetrics>(state, {&RunState::_H90Flag});
}

void BM_HeightAllNinePercentiles(benchmark::State &state)
{
    runStage<cmpHeightMetrics>(state, {&RunState::_H10Flag, &RunState::_H20Flag, &RunState::_H30Flag,
                                       &RunState::_H40Flag, &RunState::_H50Flag, &RunState::_H60Flag,
                                       &RunState::_H70Flag, &RunState::_H80Flag, &RunState::_H90Flag});
}

// The per-cell sort of medians and percentiles, on as many heights as a cell
// holds, copied in afresh each time as the stages do.
void BM_SortVectorLong(benchmark::State &state)
{
    Plot &plot = plotOf(1000000);
    const int32_t n = static_cast<int32_t>(state.range(0));
    std::vector<int32_t> buffer(n);
    size_t start = 0;
    for (auto _ : state) {
        // Successive returns of the file, so that each sort sees a fresh
        // mix of canopy and ground.
        if (start + n > plot.z.size())
            start = 0;
        memcpy(buffer.data(), plot.z.data() + start, sizeof(int32_t) * n);
        start += n;
        sortVectorLong(buffer.data(), 0, n - 1);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_ParallelQuicksortCellIds)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ranking)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeightGatherAndMean)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReturnNumberGatherAndMean)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeightMedian)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeightOnePercentile)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeightAllNinePercentiles)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortVectorLong)->Arg(8)->Arg(20)->Arg(80)->Arg(500);

BENCHMARK_MAIN();
