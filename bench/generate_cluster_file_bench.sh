#!/usr/bin/env bash
# Times `dravin-deploy generate-cluster-file --yes` over 8 loopback sshd
# hosts with 4 simulated nodes each, every run cold (no SSH masters), and
# prints the median wall time of 9 runs. Goal: under 2 s.
# Needs root (it starts sshd and makes test users). Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target generate_cluster_file_bench dravin-deploy dravinctl
out=$(build/bench/bench/generate_cluster_file_bench --benchmark_format=csv "$@" 2>/dev/null)
echo "$out" | awk -F, '
  /_median"?,/ { median = $3 }
  END {
    if (median == "") { print "generate_cluster_file_bench: no result"; exit 1 }
    printf "generate-cluster-file, 8 hosts x 4 nodes, cold: median %.0f ms (goal: under 2000 ms)\n", median
  }'
