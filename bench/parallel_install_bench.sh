#!/usr/bin/env bash
# Installs one .tar.gz server package on 16 loopback tar hosts through the
# parallel install (parallelism 16) and one host after another through the
# same code; prints both times, their ratio and the core count.
# Goal: ratio at most 0.25 on 8 cores. Needs root. Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target parallel_install_bench
out=$(build/bench/bench/parallel_install_bench --benchmark_format=csv "$@" 2>/dev/null)
echo "$out" | awk -F, -v cores="$(nproc)" '
  /^"?BM_Sequential/ { seq = $3 }
  /^"?BM_Parallel/   { par = $3 }
  END {
    if (seq == "" || par == "") { print "parallel_install_bench: no result"; exit 1 }
    printf "one after another: %.1f ms for 16 hosts\n", seq
    printf "parallel (16):     %.1f ms for 16 hosts\n", par
    printf "ratio parallel/sequential: %.3f on %d cores (goal: at most 0.25)\n", par / seq, cores
  }'
