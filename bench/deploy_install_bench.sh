#!/usr/bin/env bash
# `dravin-deploy install --all --yes` of a tar package on 8 loopback hosts
# at parallelism 8 and 1, and on one host alone; medians of five cold runs
# and the load average. Goal: parallelism 8 at most 1.5 times one host.
# Needs root. Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target deploy_install_bench dravin-deploy
out=$(build/bench/bench/deploy_install_bench --benchmark_format=csv --benchmark_report_aggregates_only=true "$@" 2>/dev/null)
echo "$out" | awk -F, -v loadavg="$(cut -d' ' -f1-3 /proc/loadavg)" '
  /BM_OneHost\/.*_median/             { one = $3 }
  /BM_EightHostsParallel8\/.*_median/ { p8 = $3 }
  /BM_EightHostsParallel1\/.*_median/ { p1 = $3 }
  END {
    if (one == "" || p8 == "" || p1 == "") { print "deploy_install_bench: no result"; exit 1 }
    printf "one host:                 %.0f ms\n", one
    printf "8 hosts, parallelism 8:   %.0f ms (%.2f x one host; goal at most 1.5)\n", p8, p8 / one
    printf "8 hosts, parallelism 1:   %.0f ms\n", p1
    printf "load average: %s\n", loadavg
  }'
