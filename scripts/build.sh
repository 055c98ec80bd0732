#!/usr/bin/env bash
# Configures and builds the release programs (and benchmarks) into build/release;
# the tests are built by scripts/test.sh, in build/test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_TESTS=OFF -DRIGKIT_BENCH=ON >/dev/null
cmake --build build/release
