#!/usr/bin/env bash
# The demo: builds Cellstat, writes a synthetic forest plot with its ground
# DEM, computes all 35 rasters over the DEM at 1 m and renders two quick-look
# images, the 90th percentile height (a canopy height map) and the return
# count, all into demo/.
#
# Environment: CELLSTAT_BUILD_DIR (default build), JOBS (parallel build jobs,
# default all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${CELLSTAT_BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
returns=400000
seed=3

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target Cellstat cellstat-sample

mkdir -p demo/input
rm -f demo/forest_*.asc demo/forest_*.hdr demo/forest_*.flt demo/*.png
echo
"$build"/cellstat-sample demo/input/forest "$returns" "$seed"
echo
"$build"/Cellstat demo/input/forest.las 1 demo/forest ASCII -DEM demo/input/forest_ground.flt |
    tee demo/cellstat.log

echo
echo "Rasters written (ESRI ASCII grids of 1 m cells, -9999 where a cell has no return):"
ls -l demo/forest_*.asc | awk '{ printf "  %-36s %9d bytes\n", $NF, $5; n++ } END { print "  " n " rasters" }'

# Quick looks. The colour ramps are kept beside the images for reuse in
# GDAL or QGIS; "nv" makes empty cells transparent.
cat >demo/height_colours.txt <<'EOF'
nv 0 0 0 0
-1 235 225 190
1 220 215 160
4 170 205 110
10 90 170 70
18 35 120 45
26 15 75 30
35 5 40 15
EOF
cat >demo/count_colours.txt <<'EOF'
nv 0 0 0 0
0% 68 1 84
25% 59 82 139
50% 33 145 140
75% 94 201 98
100% 253 231 37
EOF

export GDAL_PAM_ENABLED=NO
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Enlarges the raster so that each cell is a block of pixels, about 600
# pixels across, and colours it with the ramp.
render() { # raster, ramp, image
    local cols zoom
    cols=$(awk 'tolower($1) == "ncols" { print $2; exit }' "$1")
    zoom=$(((600 + cols - 1) / cols))
    gdal_translate -q -of VRT -r nearest -outsize "${zoom}00%" "${zoom}00%" "$1" "$work/zoom.vrt"
    # gdaldem reports computing statistics even when quiet: shown only when
    # it fails.
    if ! gdaldem color-relief -q -alpha -of PNG "$work/zoom.vrt" "$2" "$3" >/dev/null 2>"$work/gdaldem.log"; then
        cat "$work/gdaldem.log" >&2
        exit 1
    fi
}
render demo/forest_90percHeight.asc demo/height_colours.txt demo/forest_90percHeight.png
render demo/forest_ReturnCount.asc demo/count_colours.txt demo/forest_ReturnCount.png

echo
echo "Quick looks:"
echo "  demo/forest_90percHeight.png  90th percentile height above the ground: beige open ground,"
echo "                                light to dark green for trees up to 35 m"
echo "  demo/forest_ReturnCount.png   returns per cell, purple few to yellow many"
echo "Open any demo/forest_*.asc in QGIS (Layer > Add Raster Layer) or inspect it with gdalinfo."
