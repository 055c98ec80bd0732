#!/usr/bin/env bash
# Times `dravin-admin put-file --all --yes` copying a 50 MB file to 16
# loopback sshd hosts with views of their own (an empty tmpfs at /srv each),
# beside 16 plain `scp` runs to the same hosts one after another, and prints
# both medians and their ratio. Needs root (it starts sshd in mount
# namespaces and makes test users). Builds into $BUILD (default build/bench).
# HOSTS (16), ROUNDS (5) and MEGABYTES (50) change the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
# A build tree given in BUILD keeps its own build type.
if [[ -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target put_file_timing
hosts=${HOSTS:-16}
out=$("$build"/bench/put_file_timing "$hosts" "${ROUNDS:-5}" "${MEGABYTES:-50}" | tee /dev/stderr)
p=$(awk '/^median put-file/ { print $3 }' <<<"$out")
s=$(awk '/^median scp/ { print $3 }' <<<"$out")
echo "put-file --all, ${hosts} hosts: median ${p} ms"
echo "scp one host after another, ${hosts} hosts: median ${s} ms"
awk -v a="$p" -v b="$s" 'BEGIN { printf "ratio put-file/scp: %.2f (goal: at most 0.5)\n", a / b }'
