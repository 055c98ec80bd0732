#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, then runs them.
#   scripts/fuzz.sh TARGET [SECONDS]   one target (default 60 s)
#   scripts/fuzz.sh --all SECONDS      every target in turn, SECONDS each
#   scripts/fuzz.sh --build            only build
# Each run starts from fuzz/corpus/TARGET/ and keeps what it finds in
# build/fuzz/corpus/TARGET/ (the seed corpus is not changed); a crash is
# written to build/fuzz/artifacts/TARGET/ and stops the script with status 1.
# An input that takes over FUZZ_TIMEOUT seconds (default 1) counts as a fault.
# Extra libFuzzer flags go in FUZZ_FLAGS (for example FUZZ_FLAGS=-runs=1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/fuzz
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage

for tool in clang-16 clang++-16; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

build() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRIGKIT_FUZZ=ON -DRIGKIT_SANITIZE=ON -DRIGKIT_TESTS=OFF >/dev/null
  cmake --build "$out" -j "$jobs" --target fuzz_all
}

targets() { for f in fuzz/*.cpp; do basename "$f" .cpp; done; }

run() {
  local name=$1 seconds=$2
  local bin=$out/fuzz/bin/$name
  [ -x "$bin" ] || { echo "fuzz.sh: no target $name (fuzz/$name.cpp)" >&2; exit 2; }
  local seeds=$root/fuzz/corpus/$name work=$out/corpus/$name artifacts=$out/artifacts/$name
  mkdir -p "$work" "$artifacts"
  local dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  echo "fuzz.sh: $name for ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin" -max_total_time="$seconds" -max_len=65536 -timeout="${FUZZ_TIMEOUT:-1}" -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" ${FUZZ_FLAGS:-} \
      "$work" "$seeds"
}

case $1 in
  --build) build ;;
  --all)
    [ $# -eq 2 ] || usage
    build
    failed=()
    for t in $(targets); do run "$t" "$2" || failed+=("$t"); done
    if [ "${#failed[@]}" -ne 0 ]; then
      echo "fuzz.sh: faults found by: ${failed[*]} (inputs in build/fuzz/artifacts/)" >&2
      exit 1
    fi ;;
  -*) usage ;;
  *)
    build
    run "$1" "${2:-60}" ;;
esac
