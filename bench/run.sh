#!/usr/bin/env bash
# Times whole Cellstat runs on synthetic forest plots of about 1, 10 and 50
# million returns: the return count alone, the fourteen height metrics over
# the ground DEM, and every metric over the DEM. Prints wall seconds,
# millions of returns per second and peak resident memory of each run,
# beside the time of reading the input file once with cat.
#
#   bench/run.sh             all three sizes
#   bench/run.sh 1           only the given sizes, in millions of returns
#   bench/run.sh kernels     the micro-benchmarks of the hot kernels
#
# Environment: BENCH_RESOLUTION (cell size, default 5), BENCH_REPEAT (runs
# of each command, the fastest is reported; default 1), CELLSTAT_BUILD_DIR
# (default build), JOBS (parallel build jobs, default all cores).
# Inputs are cached in bench/data/ and made again when the generator is rebuilt;
# rasters and the table go to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${CELLSTAT_BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
resolution=${BENCH_RESOLUTION:-5}
repeat=${BENCH_REPEAT:-1}
seed=1

kernels=0
sizes=()
for arg in "$@"; do
    case "$arg" in
    kernels) kernels=1 ;;
    *[!0-9]* | "" | 0*)
        echo "usage: bench/run.sh [kernels] [size in millions of returns ...]" >&2
        exit 2
        ;;
    *) sizes+=("$arg") ;;
    esac
done
if [ ${#sizes[@]} -eq 0 ] && [ "$kernels" -eq 0 ]; then
    sizes=(1 10 50)
fi

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(Cellstat cellstat-sample)
if [ "$kernels" -eq 1 ]; then targets+=(kernels_bench); fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

if [ "$kernels" -eq 1 ]; then
    "$build"/kernels_bench
fi
if [ ${#sizes[@]} -eq 0 ]; then exit 0; fi

mkdir -p bench/data bench/results
table=bench/results/table.txt
timing=$(mktemp)
trap 'rm -f "$timing"' EXIT

# Runs a command BENCH_REPEAT times; sets wall (fastest, seconds) and rss
# (largest peak resident set, MiB). The command's output goes to $log.
measure() {
    local log=$1
    shift
    wall=""
    rss=0
    local k start end w kib
    for ((k = 0; k < repeat; k++)); do
        start=$(date +%s%N)
        if ! /usr/bin/time -f "%M" -o "$timing" "$@" >"$log"; then
            echo "failed: $* (see $log)" >&2
            exit 1
        fi
        end=$(date +%s%N)
        w=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        if [ -z "$wall" ] || awk -v a="$w" -v b="$wall" 'BEGIN { exit !(a < b) }'; then
            wall=$w
        fi
        kib=$(tail -n 1 "$timing")
        kib=$((kib / 1024))
        if [ "$kib" -gt "$rss" ]; then rss=$kib; fi
    done
}

row() { # size, label, returns
    awk -v size="$1" -v label="$2" -v n="$3" -v w="$wall" -v rss="$rss" 'BEGIN {
        printf "%-8s %-32s %8.3f %10.1f %10d\n", size, label, w, (w > 0 ? n / w / 1e6 : 0), rss
    }' | tee -a "$table"
}

{
    echo "Cellstat on synthetic forest plots: cells of $resolution m, float grid output, $(nproc) cores"
    printf "%-8s %-32s %8s %10s %10s\n" "returns" "run" "wall s" "M ret/s" "peak MiB"
} | tee "$table"

for size in "${sizes[@]}"; do
    n=$((size * 1000000))
    stem=bench/data/forest_${size}M
    if [ ! -f "$stem.las" ] || [ ! -f "$stem"_ground.flt ] || [ "$build/cellstat-sample" -nt "$stem.las" ]; then
        echo "generating $stem.las ($n returns) ..." >&2
        "$build"/cellstat-sample "$stem" "$n" "$seed" >/dev/null
    fi
    out=bench/results/${size}M
    mkdir -p "$out"
    prefix=$out/forest

    # Warm the page cache, then time one more read: the floor no run can beat.
    cat "$stem.las" >/dev/null
    measure /dev/null cat "$stem.las"
    row "${size}M" "read the input once (cat)" "$n"

    measure "$out/count.log" "$build"/Cellstat "$stem.las" "$resolution" "$prefix" FLOAT -CNT
    row "${size}M" "return count (-CNT)" "$n"

    measure "$out/height.log" "$build"/Cellstat "$stem.las" "$resolution" "$prefix" FLOAT \
        -DEM "$stem"_ground.flt -Hmin -Hmedian -Hmean -Hmax -Hstdev \
        -H10 -H20 -H30 -H40 -H50 -H60 -H70 -H80 -H90
    row "${size}M" "14 height metrics over the DEM" "$n"

    measure "$out/all.log" "$build"/Cellstat "$stem.las" "$resolution" "$prefix" FLOAT \
        -DEM "$stem"_ground.flt
    row "${size}M" "all 35 metrics over the DEM" "$n"
done
echo "(table saved in $table)"
