#!/usr/bin/env bash
# Installs every Debian package that building and testing rigkit needs.
# Safe to run again: packages already present are skipped, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libinih-dev libfmt-dev
  libre2-dev libcurl4-openssl-dev libarchive-dev libssl-dev uuid-dev
  libmariadb-dev libpugixml-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client sudo iproute2 procps
  mariadb-server dpkg-dev rpm openssl hyperfine bc time pdsh
  net-tools numactl ethtool zsh tcsh fish
  clang-16 libclang-rt-16-dev mold
  python3-botocore
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The object-store emulators of the backup tests come from the npm registry,
# into a directory outside the clone keyed by their versions, so a fresh
# clone finds them installed. tests/support/cloud_stores.cpp looks there.
# Node is the machine's own when it has one: a repacked Node may bundle npm
# and conflict with Debian's npm package.
EMULATORS="s3rver@3.7.1 azurite@3.35.0"
EMULATOR_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/rigkit/emulators/s3rver-3.7.1-azurite-3.35.0"
if [ ! -x "$EMULATOR_DIR/node_modules/.bin/s3rver" ] || [ ! -x "$EMULATOR_DIR/node_modules/.bin/azurite-blob" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: installing nodejs npm"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  echo "install-deps: installing $EMULATORS into $EMULATOR_DIR"
  mkdir -p "$EMULATOR_DIR"
  # shellcheck disable=SC2086
  npm install --prefix "$EMULATOR_DIR" --no-audit --no-fund $EMULATORS
fi
