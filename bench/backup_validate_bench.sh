#!/usr/bin/env bash
# Times dravin-admin validate-backup --full-checksum over a 1 GiB file
# repository (throughput and peak resident size), validate-backup --all over
# 200 backups on azurite at parallelism 1 and 16, and list-backups from a
# cache file of 10,000 backups, each as a whole process. Builds into
# build/bench; needs the emulators of scripts/install-deps.sh. Arguments pick
# parts: full, azure, list (default all three).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target backup_validate_timing dravin-admin >/dev/null
work=$(mktemp -d /tmp/backup-validate-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
build/bench/bench/backup_validate_timing "$PWD/build/bench/src/dravin-admin" "$work" "$@"
