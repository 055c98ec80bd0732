#!/usr/bin/env bash
# Downloads 1 MB and 200 MB packages from the local HTTPS release-service
# stand-in and prints the time and the peak resident size of one download
# beside the idle process's. Goal: under 16 MB above idle at both sizes.
# Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target download_bench
build/bench/bench/download_bench "$@"
