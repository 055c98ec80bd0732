#!/usr/bin/env bash
# Times `dravin-admin restart-node --all --online --yes` on 4 loopback sshd
# hosts (a master, two child aggregators, eight leaves in two groups, three
# databases) with the simulator's stop, start, recovery and promotion delays
# set, and reports from its timed log the wall time, the delays on the
# critical path, the plan's own overhead and the number of dravinctl calls.
# Needs root (it starts sshd and makes test users). Builds into build/bench.
# STOP_MS, START_MS, RECOVERY_MS, PROMOTION_MS (defaults 1000, 1000, 2000,
# 1000); ROUNDS (default 3); ONLINE_RESTART_TRACE=FILE writes every call and
# delay of the last round to FILE, with the gap before each call.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target online_restart_timing dravinctl dravinctl-store
for r in $(seq "${ROUNDS:-3}"); do
  echo "round $r:"
  build/bench/bench/online_restart_timing "${STOP_MS:-1000}" "${START_MS:-1000}" "${RECOVERY_MS:-2000}" \
    "${PROMOTION_MS:-1000}"
done
