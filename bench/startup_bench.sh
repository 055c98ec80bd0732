#!/usr/bin/env bash
# Times `dravin-admin version` and `dravin-admin env --json` as whole
# processes in a release build and reports the median wall time and the
# peak resident memory of each.
#
#   bench/startup_bench.sh [build-dir]     (default: build/release)
#
# Uses hyperfine when it is installed, else a plain loop. The programs run
# with a scratch HOME and XDG directories so the operator's files are not
# touched; the runtime directory is on tmpfs (/dev/shm) when there is one.
# Goal: under 5 ms and 10 MB each.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build/release}"
runs="${RUNS:-50}"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target dravin-admin -j4 >/dev/null
prog="$build/src/dravin-admin"

scratch="$(mktemp -d)"
# The runtime directory is a memory file system, as the per-user
# XDG_RUNTIME_DIR of a login session is; every run makes and removes its
# session directory there.
runtime="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d -p "$scratch")"
chmod 0700 "$runtime"
trap 'rm -rf "$scratch" "$runtime"' EXIT
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
       XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$runtime"
"$prog" env --json >/dev/null  # the first run creates the state file

median_ms() {  # command...
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.2f", m/1000}'
}

peak_kb() {  # command...
  local max=0
  for _ in 1 2 3 4 5; do
    local kb
    kb=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1)
    (( kb > max )) && max=$kb
  done
  echo "$max"
}

median_of() {  # command...
  if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 5 --runs "$runs" --export-json "$scratch/h.json" "$*" >/dev/null 2>&1 &&
      python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$scratch/h.json"
  else
    median_ms "$@"
  fi
}

for args in "version" "env --json"; do
  # shellcheck disable=SC2086
  med=$(median_of "$prog" $args)
  # shellcheck disable=SC2086
  kb=$(peak_kb "$prog" $args)
  printf 'dravin-admin %-10s median %6s ms   peak %6.1f MB\n' "$args" "$med" "$(echo "$kb / 1024" | bc -l)"
done
# What starting any process costs on this machine, for scale.
printf '%-23s median %6s ms\n' "true (for scale)" "$(median_of "$(type -P true)")"
