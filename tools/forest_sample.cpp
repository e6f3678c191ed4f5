#include "forest_sample.h"

#include <cmath>

namespace forest {

namespace {

// Salts that keep the fields drawn from one seed independent of each other.
enum Salt : uint64_t {
    kTerrain1 = 0x11, kTerrain2, kTerrain3, kTerrain4,
    kSiteHeight1 = 0x21, kSiteHeight2,
    kStocking1 = 0x31, kStocking2,
    kMixture = 0x41,
    kTreeCell = 0x51,
    kPulses = 0x61,
    kEstimate = 0x71,
};

uint64_t cellHash(uint64_t seed, uint64_t salt, int64_t i, int64_t j)
{
    return mix64(mix64(mix64(seed ^ (salt * 0xD1B54A32D192ED03ull)) ^ static_cast<uint64_t>(i)) ^
                 static_cast<uint64_t>(j));
}

double unitOf(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Smooth value noise in [0, 1): random values on the integer lattice,
// blended with a quintic curve so that slopes are continuous.
double valueNoise(uint64_t seed, uint64_t salt, double x, double y)
{
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
    const double u = fade(x - fx), v = fade(y - fy);
    const double v00 = unitOf(cellHash(seed, salt, ix, iy));
    const double v10 = unitOf(cellHash(seed, salt, ix + 1, iy));
    const double v01 = unitOf(cellHash(seed, salt, ix, iy + 1));
    const double v11 = unitOf(cellHash(seed, salt, ix + 1, iy + 1));
    const double south = v00 + (v10 - v00) * u;
    const double north = v01 + (v11 - v01) * u;
    return south + (north - south) * v;
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Largest crown radius any tree gets; with stems kept inside the middle of
// their stand cells, crowns reach at most two cells beyond their own.
constexpr double kMaxCrownRadius = 5.5;
constexpr int64_t kReach = 2;
static_assert((kReach + 0.1) * kStandCell > kMaxCrownRadius, "crowns stay within reach");

// Smallest vertical distance between two returns of one pulse that the
// simulated receiver separates.
constexpr double kMinSeparation = 1.0;

struct SpeciesTraits {
    double interception; // chance that a pulse hitting the crown returns from it
    double goOn;         // chance of one more return inside the crown
    double reflectance;  // intensity of a full-energy return
};

SpeciesTraits traits(Surface s)
{
    switch (s) {
    case kPine: return {0.80, 0.40, 1650};
    case kBirch: return {0.78, 0.50, 2500};
    case kShrub: return {0, 0, 2100};
    case kGround: return {0, 0, 1500};
    case kSpruce: break;
    }
    return {0.92, 0.55, 1300};
}

} // namespace

uint64_t mix64(uint64_t v)
{
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    return v ^ (v >> 31);
}

uint64_t SplitMix64::next()
{
    state_ += 0x9E3779B97F4A7C15ull;
    return mix64(state_);
}

double SplitMix64::uniform() { return unitOf(next()); }

double SplitMix64::normal()
{
    // The sum of four uniforms has variance 1/3.
    const double sum = uniform() + uniform() + uniform() + uniform();
    return (sum - 2.0) * 1.7320508075688772;
}

double groundElevation(uint64_t seed, double x, double y)
{
    return 170.0 + 25.0 * valueNoise(seed, kTerrain1, x / 420.0, y / 420.0) +
           6.0 * valueNoise(seed, kTerrain2, x / 130.0, y / 130.0) +
           2.0 * valueNoise(seed, kTerrain3, x / 40.0, y / 40.0) +
           0.4 * valueNoise(seed, kTerrain4, x / 12.0, y / 12.0);
}

Tree treeInCell(uint64_t seed, int64_t i, int64_t j)
{
    Tree t;
    const double cx = (static_cast<double>(i) + 0.5) * kStandCell;
    const double cy = (static_cast<double>(j) + 0.5) * kStandCell;

    // Stands: how well stocked the ground is (clearings where it is low),
    // how tall the site lets trees grow, and which species dominate.
    const double stocking = 0.7 * valueNoise(seed, kStocking1, cx / 60.0, cy / 60.0) +
                            0.3 * valueNoise(seed, kStocking2, cx / 25.0, cy / 25.0);
    const double occupancy = clamp((stocking - 0.18) * 2.2, 0.0, 0.9);
    const double site = 0.65 * valueNoise(seed, kSiteHeight1, cx / 160.0, cy / 160.0) +
                        0.35 * valueNoise(seed, kSiteHeight2, cx / 70.0, cy / 70.0);
    const double siteHeight = 8.0 + 24.0 * site;
    const double mixture = valueNoise(seed, kMixture, cx / 120.0, cy / 120.0);

    SplitMix64 rng(cellHash(seed, kTreeCell, i, j));
    if (rng.uniform() >= occupancy)
        return t;
    t.present = true;
    t.x = (static_cast<double>(i) + 0.1 + 0.8 * rng.uniform()) * kStandCell;
    t.y = (static_cast<double>(j) + 0.1 + 0.8 * rng.uniform()) * kStandCell;
    // Suppressed trees under dominant ones: heights from about half the
    // site's height to a little above it.
    t.height = siteHeight * (0.55 + 0.5 * rng.uniform());

    const double pick = rng.uniform();
    const double pineShare = clamp((mixture - 0.35) * 1.6, 0.0, 0.85);
    if (pick < 0.08 + 0.12 * (1.0 - mixture))
        t.species = kBirch;
    else if (rng.uniform() < pineShare)
        t.species = kPine;
    else
        t.species = kSpruce;

    const double a = rng.uniform(), b = rng.uniform();
    switch (t.species) {
    case kPine:
        t.crownBase = t.height * (0.50 + 0.15 * a);
        t.crownRadius = t.height * (0.15 + 0.07 * b);
        break;
    case kBirch:
        t.crownBase = t.height * (0.35 + 0.15 * a);
        t.crownRadius = t.height * (0.17 + 0.07 * b);
        break;
    default:
        t.crownBase = t.height * (0.20 + 0.15 * a);
        t.crownRadius = t.height * (0.12 + 0.05 * b);
        break;
    }
    t.crownRadius = clamp(t.crownRadius, 0.6, kMaxCrownRadius);
    return t;
}

void Canopy::cacheColumns(int64_t firstCol, size_t count)
{
    rows_.clear();
    firstCol_ = firstCol;
    rowLength_ = count;
}

const Tree &Canopy::tree(int64_t i, int64_t j)
{
    const bool cachedColumn = rowLength_ > 0 && i >= firstCol_ &&
                              static_cast<uint64_t>(i - firstCol_) < rowLength_;
    if (!cachedColumn || j < firstRow_) {
        scratch_ = treeInCell(seed_, i, j);
        return scratch_;
    }
    while (j >= firstRow_ + static_cast<int64_t>(rows_.size())) {
        const int64_t row = firstRow_ + static_cast<int64_t>(rows_.size());
        std::vector<Tree> trees(rowLength_);
        for (size_t k = 0; k < rowLength_; ++k)
            trees[k] = treeInCell(seed_, firstCol_ + static_cast<int64_t>(k), row);
        rows_.push_back(std::move(trees));
    }
    return rows_[static_cast<size_t>(j - firstRow_)][static_cast<size_t>(i - firstCol_)];
}

size_t Canopy::pulse(double x, double y, SplitMix64 &rng, Echo (&echoes)[5])
{
    const int64_t ci = static_cast<int64_t>(std::floor(x / kStandCell));
    const int64_t cj = static_cast<int64_t>(std::floor(y / kStandCell));
    if (rowLength_ > 0) {
        while (!rows_.empty() && firstRow_ < cj - kReach - 1) {
            rows_.pop_front();
            ++firstRow_;
        }
        if (rows_.empty())
            firstRow_ = cj - kReach;
    }

    // The outermost crown surface above the pulse, and the lowest crown base
    // among the crowns it passes through.
    double top = -1.0, lowestBase = 0.0;
    Surface species = kSpruce;
    bool covered = false;
    for (int64_t j = cj - kReach; j <= cj + kReach; ++j)
        for (int64_t i = ci - kReach; i <= ci + kReach; ++i) {
            const Tree &t = tree(i, j);
            if (!t.present)
                continue;
            const double dx = x - t.x, dy = y - t.y;
            const double d2 = dx * dx + dy * dy;
            if (d2 >= t.crownRadius * t.crownRadius)
                continue;
            const double q = std::sqrt(d2) / t.crownRadius;
            // Spruce crowns are cones; pine and birch crowns are domes.
            const double depth = t.height - t.crownBase;
            const double surface = t.species == kSpruce ? t.height - depth * q
                                                        : t.crownBase + depth * std::sqrt(1.0 - q * q);
            if (!covered || surface > top) {
                top = surface;
                species = t.species;
            }
            lowestBase = !covered || t.crownBase < lowestBase ? t.crownBase : lowestBase;
            covered = true;
        }

    size_t n = 0;
    if (covered && rng.uniform() < traits(species).interception) {
        double h = top + 0.08 * rng.normal();
        echoes[n++] = {h, species};
        double goOn = traits(species).goOn;
        while (n < 5 && h - kMinSeparation > lowestBase && rng.uniform() < goOn) {
            h = h - kMinSeparation - rng.uniform() * (h - kMinSeparation - lowestBase);
            echoes[n++] = {h, species};
            goOn *= 0.75;
        }
        const double shrubTop = h - kMinSeparation < 2.2 ? h - kMinSeparation : 2.2;
        if (n < 5 && shrubTop > 0.5 && rng.uniform() < 0.2)
            echoes[n++] = {0.4 + rng.uniform() * (shrubTop - 0.4), kShrub};
        if (n < 5 && rng.uniform() < 0.55)
            echoes[n++] = {0.03 * rng.normal(), kGround};
    } else if (rng.uniform() < 0.1) {
        echoes[n++] = {0.3 + 1.5 * rng.uniform(), kShrub};
        if (rng.uniform() < 0.8)
            echoes[n++] = {0.03 * rng.normal(), kGround};
    }
    // A pulse that the canopy swallowed whole still leaves the ground.
    if (n == 0)
        echoes[n++] = {0.03 * rng.normal(), kGround};
    return n;
}

double plotWidth(uint64_t points)
{
    const double side = std::ceil(std::sqrt(static_cast<double>(points) / kDensity));
    return side < 10.0 ? 10.0 : side;
}

PointStream::PointStream(uint64_t points, uint64_t seed)
    : total_(points), seed_(seed), width_(plotWidth(points)), rng_(mix64(seed ^ kPulses)),
      canopy_(seed)
{
    // Returns per pulse depend on the forest; a few thousand trial pulses
    // over the plot tell how densely to lay the pulses for the plot to come
    // out about as long as it is wide.
    SplitMix64 trial(mix64(seed ^ kEstimate));
    Canopy sampler(seed);
    Echo echoes[5];
    const int trials = 4096;
    uint64_t returns = 0;
    for (int k = 0; k < trials; ++k) {
        const double x = trial.uniform() * width_, y = trial.uniform() * width_;
        returns += sampler.pulse(x, y, trial, echoes);
    }
    const double pulseDensity = kDensity / (static_cast<double>(returns) / trials);
    const double spacing = 1.0 / std::sqrt(pulseDensity);
    const double perLine = std::floor(width_ / spacing + 0.5);
    pulsesPerLine_ = perLine < 1 ? 1 : static_cast<uint64_t>(perLine);
    dx_ = width_ / static_cast<double>(pulsesPerLine_);
    dy_ = 1.0 / (pulseDensity * dx_);
    canopy_.cacheColumns(-kReach - 1, static_cast<size_t>(std::ceil(width_ / kStandCell)) + 2 * kReach + 3);
}

size_t PointStream::next(LAS12fm1 *out, size_t cap)
{
    size_t n = 0;
    Echo echoes[5];
    while (written_ < total_ && n + 5 <= cap) {
        const uint64_t line = pulse_ / pulsesPerLine_;
        const uint64_t k = pulse_ % pulsesPerLine_;
        const bool eastward = line % 2 == 0;
        const uint64_t column = eastward ? k : pulsesPerLine_ - 1 - k;
        const double x = clamp((static_cast<double>(column) + 0.5 + 0.7 * (rng_.uniform() - 0.5)) * dx_,
                               0.0, width_);
        const double y = (static_cast<double>(line) + 0.5 + 0.6 * (rng_.uniform() - 0.5)) * dy_;

        size_t returns = canopy_.pulse(x, y, rng_, echoes);
        // The last pulse may have to stop short so that the count is exact;
        // its returns are then numbered out of what it kept.
        if (returns > total_ - written_)
            returns = static_cast<size_t>(total_ - written_);

        const double ground = groundElevation(seed_, x, y);
        const double angle = (x / width_ * 2.0 - 1.0) * 20.0;
        const int32_t angleRank = static_cast<int32_t>(std::floor(angle + 0.5));
        const double falloff = 1.0 - 0.2 * (angle / 20.0) * (angle / 20.0);
        const double gpsTime = 345600.0 + static_cast<double>(pulse_) * 4e-6;
        const int32_t X = static_cast<int32_t>(std::floor((kOriginX - kOffsetX + x) / kScale + 0.5));
        const int32_t Y = static_cast<int32_t>(std::floor((kOriginY - kOffsetY + y) / kScale + 0.5));
        const uint8_t flags = static_cast<uint8_t>((returns << 3) | (eastward ? 0x40 : 0) |
                                                   (k + 1 == pulsesPerLine_ ? 0x80 : 0));
        double energy = returns == 1 ? 1.0 : 0.7;
        for (size_t r = 0; r < returns; ++r) {
            const Echo &e = echoes[r];
            LAS12fm1 &rec = out[n++];
            rec.X = X;
            rec.Y = Y;
            rec.Z = static_cast<int32_t>(std::floor((ground + e.height - kOffsetZ) / kScale + 0.5));
            const double intensity =
                traits(e.surface).reflectance * energy * falloff * (1.0 + 0.1 * rng_.normal());
            rec.Intensity = static_cast<uint16_t>(clamp(std::floor(intensity + 0.5), 1.0, 65535.0));
            rec.bitfield = static_cast<int8_t>(flags | (r + 1));
            rec.Classification = e.surface == kGround ? 2 : e.height < 0.5 ? 3 : e.height < 2.0 ? 4 : 5;
            rec.ScanAngleRank = static_cast<uint8_t>(angleRank & 0xFF);
            rec.UserData = e.surface;
            rec.PointSourceID = 1;
            rec.GPSTime = gpsTime;
            energy *= 0.6;
        }
        written_ += returns;
        ++pulse_;
    }
    return n;
}

} // namespace forest
