#!/usr/bin/env bash
# Inspects .deb, .rpm and .tar.gz server packages of 1 MB and 200 MB (built
# first with dpkg-deb, rpmbuild and tar) and prints time per inspection and
# the process's peak resident size. Goal: flat in the package size, each
# under 20 ms. Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target inspect_bench
build/bench/bench/inspect_bench "$@"
