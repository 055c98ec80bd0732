#!/usr/bin/env bash
# Times `dravin-deploy setup-cluster --yes` (tar package, parallelism 8) on
# 4 and on 8 network-namespace hosts (a master, a child aggregator, the rest
# leaves) with the simulator's create-node taking DELAY_MS (default 1000),
# each round from an empty registry, simulated cluster and install state.
# Prints the median wall times, the suite's own share at 8 hosts (the wall
# time less the three create-node delays on the critical path) and the 8/4
# ratio. Goals: own share under 25% at 8 hosts; 8 hosts at most 1.3 times 4.
# Needs root (sshd, network namespaces, test users). Builds into BUILD
# (default build/bench); ROUNDS (default 5) rounds per size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target setup_cluster_timing
rounds=${ROUNDS:-5}
delay=${DELAY_MS:-1000}
run() { "$build/bench/setup_cluster_timing" "$1" "$rounds" "$delay" | tee /dev/stderr; }
out4=$(run 4)
out8=$(run 8)
w4=$(echo "$out4" | awk '/^median wall/ { print $3 }')
w8=$(echo "$out8" | awk '/^median wall/ { print $3 }')
s8=$(echo "$out8" | awk '/^median own share/ { print $4 }')
echo "setup-cluster, 4 hosts: median ${w4} ms"
echo "setup-cluster, 8 hosts: median ${w8} ms, own share ${s8} (goal: under 25%)"
awk -v a="$w4" -v b="$w8" 'BEGIN { printf "ratio 8/4: %.2f (goal: at most 1.3)\n", b / a }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
