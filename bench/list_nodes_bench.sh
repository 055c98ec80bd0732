#!/usr/bin/env bash
# Times `dravin-admin list-nodes --json` over 16 loopback sshd hosts from a
# cold start (every run opens its own SSH masters and closes them), beside
# 16 plain `ssh <host> <simulator> --json --yes list-nodes` runs one after
# another, each by hyperfine through the fan-out driver (bench/fanout_bench.cpp),
# and prints both medians and their ratio. Needs root (it starts sshd and
# makes test users). Builds into build/bench. HOSTS (default 16) hosts.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in hyperfine pdsh; do
  command -v "$tool" >/dev/null || { echo "list_nodes_bench: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target fanout_bench dravinctl dravin-admin >/dev/null

n=${HOSTS:-16}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
build/bench/bench/fanout_bench run "$n" "$out/list.csv" "$PWD/build/bench/src/dravin-admin" >"$out/run.log" 2>&1 ||
  { cat "$out/run.log"; exit 1; }

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds)
awk -F, -v n="$n" '
  NR > 1 { med[$1] = $4 * 1000 }
  END {
    printf "dravin-admin list-nodes --json, %d hosts, cold: median %8.1f ms\n", n, med["suite"]
    printf "%d ssh list-nodes runs one after another:  median %8.1f ms\n", n, med["ssh-loop"]
    printf "ratio list-nodes/ssh loop: %.2f (goal: at most 1.5)\n", med["suite"] / med["ssh-loop"]
  }' "$out/list.csv"
