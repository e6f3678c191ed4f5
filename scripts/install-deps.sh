#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building, testing, the
# demo and the benchmarks need, skipping those already installed.
set -euo pipefail
packages=(cmake g++ make libgtest-dev libbenchmark-dev gdal-bin time)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
