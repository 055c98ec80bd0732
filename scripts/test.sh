#!/usr/bin/env bash
# Builds with warnings as errors and AddressSanitizer + UndefinedBehaviorSanitizer
# into build/test, then runs every test (unit and end-to-end).
# Extra arguments go to ctest (for example: -L unit, -R Hcl).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRIGKIT_WERROR=ON -DRIGKIT_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/test
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
