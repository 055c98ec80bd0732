#!/usr/bin/env bash
# Times `dravin-admin restart-node --all --yes` on 4 and on 16 loopback sshd
# hosts (two leaves each, plus a master and a child aggregator; the
# simulator without delays) and prints both medians and their ratio.
# Needs root (it starts sshd and makes test users). Builds into build/bench.
# ROUNDS (default 5) rounds per size.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target restart_node_timing
rounds=${ROUNDS:-5}
median() { awk '/^median/ { print $2 }'; }
m4=$(build/bench/bench/restart_node_timing 4 "$rounds" | tee /dev/stderr | median)
m16=$(build/bench/bench/restart_node_timing 16 "$rounds" | tee /dev/stderr | median)
echo "restart-node --all,  4 hosts: median ${m4} ms"
echo "restart-node --all, 16 hosts: median ${m16} ms"
awk -v a="$m4" -v b="$m16" 'BEGIN { printf "ratio 16/4: %.2f (goal: at most 1.5)\n", b / a }'
