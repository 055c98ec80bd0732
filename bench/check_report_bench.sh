#!/usr/bin/env bash
# Times `dravin-report check -i` over a synthetic report of 100 hosts and
# 1,000 nodes (bench/synthetic_report.cpp): the whole command, unpacking
# included, with every checker of the catalogue. Prints the wall time of
# each round and the peak resident memory (GNU time). Builds into
# build/bench unless BUILD names a configured build tree. ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target synthetic_report dravin-report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config/dravin-rigkit" "$work/tmp"
printf 'version = 1\n\nuser = "root"\n' >"$work/config/dravin-rigkit/rigkit.hcl"
"$build/bench/synthetic_report" "$work/report.tar.gz" "${HOSTS:-100}" "${NODES_PER_HOST:-10}"
ls -l "$work/report.tar.gz"
for i in $(seq "${ROUNDS:-5}"); do
  # check exits 1 when a checker fails; only the figures matter here.
  # The release service is asked about each build: a loopback address where
  # nothing listens answers at once, and no name lookup leaves the machine.
  HOME="$work" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" DRAVIN_RELEASE_URL=https://127.0.0.250:9 \
    /usr/bin/time -f "round $i: %e s wall, %M KB peak RSS" \
    "$build/src/dravin-report" check -i "$work/report.tar.gz" >"$work/out.txt" 2>"$work/err.txt" || true
  tail -n 1 "$work/err.txt"
done
grep -c '\] *$' "$work/out.txt" | sed 's/^/result lines: /'
grep -E '\[(FAIL|WARN)\]' "$work/out.txt" || true
