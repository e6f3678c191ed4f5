// A synthetic forest plot for demonstrations, tests and benchmarks: rolling
// terrain, a stand of spruce, pine and birch of varied heights and crown
// sizes, and the returns of an airborne scanner flying over it, generated
// pulse by pulse in scan order so that any number of returns can be streamed.
//
// Everything follows from the seed and the number of returns alone. Only
// integer arithmetic, the four basic operations, floor and square root are
// used, each rounded on its own (no fused multiply-add: see CMakeLists.txt),
// so the same seed gives the same bytes on every IEEE 754 platform and with
// every standard library.
#ifndef CELLSTAT_FOREST_SAMPLE_H
#define CELLSTAT_FOREST_SAMPLE_H

#include "Quorvel_LiDAR.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace forest {

// Where the plot lies: a UTM-like south-west corner, and the offsets and
// scale of the LAS coordinates. The corner is a whole number of metres, so
// that cell edges of whole-metre rasters fall on it.
constexpr double kOriginX = 512000.0;
constexpr double kOriginY = 6812000.0;
constexpr double kOffsetX = 500000.0;
constexpr double kOffsetY = 6800000.0;
constexpr double kOffsetZ = 0.0;
constexpr double kScale = 0.01;
// Returns per square metre the plot is sized for.
constexpr double kDensity = 20.0;

// What a return's user data byte holds: the surface it came from.
enum Surface : uint8_t { kGround = 0, kShrub = 1, kSpruce = 2, kPine = 3, kBirch = 4 };

// Small, fast and fixed: the generator's only source of randomness.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t state) : state_(state) {}
    uint64_t next();
    // Uniform in [0, 1), 53 random bits.
    double uniform();
    // Approximately standard normal: a scaled sum of four uniforms, bounded
    // at about 3.5 standard deviations.
    double normal();

private:
    uint64_t state_;
};

// The splitmix64 finaliser: a well-mixed 64-bit hash of v.
uint64_t mix64(uint64_t v);

// Ground elevation (metres above the vertical datum) at plot coordinates:
// metres east and north of the plot's south-west corner.
double groundElevation(uint64_t seed, double x, double y);

struct Tree {
    bool present = false;
    double x = 0, y = 0;          // stem, plot coordinates
    double height = 0;            // top of the crown above the ground
    double crownBase = 0;         // lowest living branches above the ground
    double crownRadius = 0;
    Surface species = kSpruce;
};

// The tree growing in stand cell (i, j), if any; stand cells are squares of
// kStandCell metres from the plot's south-west corner.
constexpr double kStandCell = 3.5;
Tree treeInCell(uint64_t seed, int64_t i, int64_t j);

// One return of a pulse, before it is turned into a record.
struct Echo {
    double height; // above the ground under the pulse
    Surface surface;
};

// The returns of one pulse at plot coordinates (x, y), highest first, at
// most five; always at least one.
class Canopy {
public:
    explicit Canopy(uint64_t seed) : seed_(seed) {}
    // Keeps the stand cells of columns [firstCol, firstCol + count) of the
    // rows that pulses reach; without it every tree is computed afresh.
    void cacheColumns(int64_t firstCol, size_t count);
    size_t pulse(double x, double y, SplitMix64 &rng, Echo (&echoes)[5]);

private:
    const Tree &tree(int64_t i, int64_t j);

    uint64_t seed_;
    // Pulses advance northward, so rows behind them are dropped as they go.
    std::deque<std::vector<Tree>> rows_;
    int64_t firstRow_ = 0;
    int64_t firstCol_ = 0;
    size_t rowLength_ = 0;
    Tree scratch_;
};

// The returns of a whole plot, in the order a scanner records them: scan
// lines across the plot, alternately west to east and east to west, moving
// north line by line.
class PointStream {
public:
    PointStream(uint64_t points, uint64_t seed);

    // Returns produced so far.
    uint64_t written() const { return written_; }

    // Fills up to cap records (cap at least 5) with whole pulses and returns
    // how many it wrote; 0 once every return has been produced.
    size_t next(LAS12fm1 *out, size_t cap);

private:
    uint64_t total_;
    uint64_t seed_;
    double width_;
    double dx_, dy_;
    uint64_t pulsesPerLine_;
    uint64_t pulse_ = 0;
    uint64_t written_ = 0;
    SplitMix64 rng_;
    Canopy canopy_;
};

// Side of the square the plot is sized for, in metres.
double plotWidth(uint64_t points);

} // namespace forest

#endif
