// Raster grid and cell index: grid geometry, cell ids, counts per cell and
// the ranking of the returns into cell order.
#include "run_state.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Cell ids are sorted as signed 32-bit keys.
constexpr double kMaxCells = 2147483647.0;

// The edges passed in are multiples of resolution, so the quotient is near a whole number, and
// adding 0.499999 before the floor rounds away floating error such as 2.9999999. Example: edges
// 100 and 130 at resolution 10 give 3.
double cellsAlong(double minEdge, double maxEdge, double resolution)
{
    double cells = std::floor((maxEdge - minEdge) / resolution + 0.499999);
    // All returns on one multiple of the cell size still need one cell.
    return cells < 1 ? 1 : cells;
}

} // namespace

// Assigns each return the row-major id of its cell in rs._xyIndex, row 0 being the northern row,
// and sets the raster size from the header box snapped to the cell size.
void generateIndex(RunState &rs)
{
    printf("\r... Creating indices ...%52s\r", " ");
    LAS12Header &h = *rs._ph12;
    const double res = rs._resolution;

    if (!std::isfinite(h.MinX) || !std::isfinite(h.MaxX) || !std::isfinite(h.MinY) ||
        !std::isfinite(h.MaxY) || h.MinX > h.MaxX || h.MinY > h.MaxY)
        fail("\nThe bounding box in the LAS header (X %f to %f, Y %f to %f) is not a valid "
             "extent\n",
             h.MinX, h.MaxX, h.MinY, h.MaxY);
    // Snapping outward: MinX 103.2 and MaxX 127.9 at res 10 become 100 and 130, three columns.
    const double minX = std::floor(h.MinX / res) * res;
    const double minY = std::floor(h.MinY / res) * res;
    const double maxX = std::ceil(h.MaxX / res) * res;
    const double maxY = std::ceil(h.MaxY / res) * res;
    const double cols = cellsAlong(minX, maxX, res);
    const double rows = cellsAlong(minY, maxY, res);
    // The negated test also refuses a NaN product; the limit keeps every id, and the outside id
    // equal to rows times columns, inside a signed 32-bit sort key.
    if (!(rows * cols <= kMaxCells))
        fail("\nA grid of %.0f rows and %.0f columns of cell size %f would hold more than "
             "2147483647 cells; choose a larger cell size\n",
             rows, cols, res);

    rs._xyIndex = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (rs._nReturns == 0 ? 1 : rs._nReturns)));
    if (rs._xyIndex == nullptr)
        fail("Failed to assign memory to xyIndex vector\n\n");

    // The header box is replaced by the snapped extent only once both checks have passed.
    h.MinX = minX;
    h.MinY = minY;
    h.MaxX = maxX;
    h.MaxY = maxY;
    rs._nRasterCols = static_cast<uint32_t>(cols);
    rs._nRasterRows = static_cast<uint32_t>(rows);

    const int32_t *vecX = rs._vecX;
    const int32_t *vecY = rs._vecY;
    uint32_t *xyIndex = rs._xyIndex;
    const double xScale = h.XScaleFactor, xOffset = h.XOffset;
    const double yScale = h.YScaleFactor, yOffset = h.YOffset;
    const int64_t nCols = rs._nRasterCols, nRows = rs._nRasterRows;
    // A return may lie up to half a coordinate step outside the grid through
    // rounding; it still belongs to the edge cell. Anything farther out lies
    // outside the header's box and gets the id one past the last cell.
    const double loX = minX - 0.5 * std::fabs(xScale), hiX = minX + nCols * res + 0.5 * std::fabs(xScale);
    const double loY = minY - 0.5 * std::fabs(yScale), hiY = minY + nRows * res + 0.5 * std::fabs(yScale);
    // Sorts after every real cell id, so outside returns end up behind all cell runs.
    const uint32_t outside = rs._nRasterRows * rs._nRasterCols;
    uint32_t nOutside = 0;

    // Blocks share only nOutside, and each adds its local count once under an atomic.
    forBlocks(rs._nReturns, teamForReturns(rs._nReturns), [&](uint32_t begin, uint32_t end) {
        uint32_t localOutside = 0;
        for (uint32_t i = begin; i < end; ++i) {
            const double wx = vecX[i] * xScale + xOffset;
            const double wy = vecY[i] * yScale + yOffset;
            if (!(wx >= loX && wx <= hiX && wy >= loY && wy <= hiY)) {
                xyIndex[i] = outside;
                ++localOutside;
                continue;
            }
            int64_t column = static_cast<int64_t>(std::floor((wx - minX) / res));
            int64_t k = static_cast<int64_t>(std::floor((wy - minY) / res));
            // Clamping puts the half-step overhang, and a return exactly on the right or top edge
            // where floor yields nCols or nRows, into the edge cell.
            column = column < 0 ? 0 : column >= nCols ? nCols - 1 : column;
            k = k < 0 ? 0 : k >= nRows ? nRows - 1 : k;
            // k counts from the south; with 3 rows, a return in the southern band (k = 0) goes to
            // row 2.
            const int64_t row = nRows - 1 - k;
            xyIndex[i] = static_cast<uint32_t>(row * nCols + column);
        }
#pragma omp atomic
        nOutside += localOutside;
    });

    if (nOutside > 0)
        printf("\r%u returns lay outside the bounding box of the LAS header and were left out of "
               "every raster\n",
               nOutside);
}

// rs._rasterRowCellCount[r] ends as the number of returns in all rows above r, which is where row
// r's run starts once the returns are ranked into row-major cell order.
void cmpCellFrequency(RunState &rs)
{
    printf("... Computing return frequency per raster cell ...%25s\r", " ");
    const uint32_t ncells = rs._nRasterCols * rs._nRasterRows;
    rs._rasterCellCount = static_cast<int32_t *>(calloc(ncells, sizeof(int32_t)));
    if (rs._rasterCellCount == nullptr)
        fail("\nFailed to allocate memory for vector of return frequency per raster cell\n");
    rs._rasterRowCellCount = static_cast<int32_t *>(calloc(rs._nRasterRows, sizeof(int32_t)));
    if (rs._rasterRowCellCount == nullptr)
        fail("\nFailed to allocate memory for vector of incremental cell frequencies per raster "
             "row\n");

    int32_t *counts = rs._rasterCellCount;
    const uint32_t *xyIndex = rs._xyIndex;
    forBlocks(rs._nReturns, teamForReturns(rs._nReturns), [&](uint32_t begin, uint32_t end) {
        for (uint32_t i = begin; i < end; ++i) {
            const uint32_t id = xyIndex[i];
            if (id >= ncells)
                continue; // outside the grid
#pragma omp atomic
            // Blocks can hit the same cell, hence the atomic increment.
            ++counts[id];
        }
    });

    rs._rasterRowCellCount[0] = 0;
    int32_t s = 0;
    // Example: a 2 x 2 grid with counts 1, 2, 0, 3 gives row offsets 0 and 3; the last row's total
    // is never needed.
    for (uint32_t r = 0; r + 1 < rs._nRasterRows; ++r) {
        for (uint32_t c = 0; c < rs._nRasterCols; ++c)
            s += counts[r * rs._nRasterCols + c];
        rs._rasterRowCellCount[r + 1] = s;
    }
}

// rs._maxFreq is not reset here, so it only grows; the median and percentile buffers are sized
// from it.
void cmpMaxCellFrequency(RunState &rs, const int32_t *vec)
{
    printf("... Computing largest return frequency across all raster cells ...%12s\r", " ");
    const uint32_t ncells = rs._nRasterCols * rs._nRasterRows;
    for (uint32_t i = 0; i < ncells; ++i)
        if (static_cast<uint32_t>(vec[i]) > rs._maxFreq)
            rs._maxFreq = static_cast<uint32_t>(vec[i]);
}

namespace {

void fillIdentity(uint32_t *v, uint32_t n)
{
    forBlocks(n, teamForReturns(n), [v](uint32_t begin, uint32_t end) {
        for (uint32_t i = begin; i < end; ++i)
            v[i] = i;
    });
}

} // namespace

// Turns the cell ids in vec into ranks in cell order. Example: ids 5, 2, 5 give the order 1, 0, 2
// after the first pass (equal ids may come either way), and its inverse 1, 0, 2 is, return by
// return, the rank.
void sortIndex(RunState &rs, uint32_t *vec)
{
    const uint32_t n = rs._nReturns;
    uint32_t *sortedIndex = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (n == 0 ? 1 : n)));
    if (sortedIndex == nullptr)
        fail("Failed to assign memory for sortedIndex vector\n");
    printf("... Sorting indices ...%55s\r", " ");

    // Sorting the ids carries the identity into the order of the returns;
    // sorting that permutation carries the identity into its inverse, the rank.
    int32_t *keys = reinterpret_cast<int32_t *>(vec);
    int32_t *carried = reinterpret_cast<int32_t *>(sortedIndex);
    for (int pass = 0; pass < 2; ++pass) {
        fillIdentity(sortedIndex, n);
        l_parallel_quicksort(keys, static_cast<int32_t>(n), carried);
        memcpy(vec, sortedIndex, sizeof(uint32_t) * n);
    }
    free(sortedIndex);
}
