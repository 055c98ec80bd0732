#!/usr/bin/env bash
# Times `dravin-deploy setup-cluster --cluster-file <file> --yes` re-applying
# an unchanged cluster of 8 network-namespace hosts with 16 simulated nodes
# (skip_install: true, so the plan is empty; the simulator's delays at zero),
# every run cold (no SSH masters), and prints the median of 9 runs with its
# split between the existing-cluster read and the rest. Goal: under 3 s.
# Needs root (sshd, network namespaces, test users). Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target setup_cluster_file_bench dravin-deploy dravinctl
out=$(build/bench/bench/setup_cluster_file_bench --benchmark_format=csv "$@" 2>/dev/null)
echo "$out" | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i } next }
  /_median"?,/ { median = $col["real_time"]; read = $col["read_ms"]; rest = $col["rest_ms"] }
  END {
    if (median == "") { print "setup_cluster_file_bench: no result"; exit 1 }
    printf "setup-cluster --cluster-file, 8 hosts x 2 nodes, empty plan, cold: median %.0f ms " \
           "(existing-cluster read %.0f ms, the rest %.0f ms; goal: under 3000 ms)\n", median, read, rest
  }'
