#!/usr/bin/env bash
# Runs `true` on 16 loopback sshd hosts over control masters, through the
# suite's command runner and as plain `ssh -S <socket>` on the same masters,
# and prints both times per round (16 commands) and their ratio.
# Needs root (it starts sshd and makes test users). Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target ssh_bench
out=$(build/bench/bench/ssh_bench --benchmark_format=csv "$@" 2>/dev/null)
echo "$out" | awk -F, '
  /^"?PlainSsh/    { plain = $3 }
  /^"?SuiteRunner/ { suite = $3 }
  END {
    if (plain == "" || suite == "") { print "ssh_bench: no result"; exit 1 }
    printf "plain ssh -S:  %.2f ms per round of 16 commands\n", plain
    printf "suite runner:  %.2f ms per round of 16 commands\n", suite
    printf "ratio suite/plain: %.3f (goal: at most 1.10)\n", suite / plain
  }'
