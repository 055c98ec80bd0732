#!/usr/bin/env bash
# Times `dravin-report collect-local` with the default selection on one
# simulated host of four nodes and ten databases: wall time, dravinctl runs
# and the program's own CPU time apart from its children (see
# collect_local_timing.cpp). Builds into build/bench. ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target collect_local_timing dravin-report dravinctl
build/bench/bench/collect_local_timing "$PWD/build/bench/src/dravin-report" "${ROUNDS:-5}"
