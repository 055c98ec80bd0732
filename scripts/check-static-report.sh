#!/usr/bin/env bash
# dravin-report is copied to hosts that have none of the suite's libraries:
# builds it the release way (build/release, the program alone) and checks
# that it is a static executable that starts in a bare chroot, and that it
# neither crashes as an account /etc/passwd lacks nor on a file such an
# account owns. Needs root (chroot, setpriv).
# With --build-only it builds the program and checks nothing (scripts/test.sh
# builds it so while the tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_TESTS=OFF -DRIGKIT_BENCH=ON >/dev/null
cmake --build build/release --target dravin-report
if [ "${1:-}" = --build-only ]; then exit 0; fi
report="$PWD/build/release/src/dravin-report"
fail() { echo "check-static-report: $*" >&2; exit 1; }

if ldd "$report" >/dev/null 2>&1; then fail "dravin-report is a dynamic executable: $(ldd "$report" | tr '\n' ' ')"; fi
echo "dravin-report: $(stat -c %s "$report") bytes, static"

work=$(mktemp -d /tmp/rigkit-static-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# A chroot holding only the program and an account database naming root.
mkdir -p "$work/root/etc" "$work/root/bin"
cp "$report" "$work/root/bin/dravin-report"
echo 'root:x:0:0:root:/root:/bin/sh' >"$work/root/etc/passwd"
echo 'root:x:0:' >"$work/root/etc/group"
out=$(env -i HOME=/ TMPDIR=/ "$(command -v chroot)" "$work/root" /bin/dravin-report version --json) ||
  fail "version --json failed in a bare chroot: $out"
case "$out" in *'"commitHash"'*) ;; *) fail "version --json in a bare chroot printed: $out" ;; esac

# An account that /etc/passwd lacks, and a file owned by another such one.
uid=54321
while getent passwd "$uid" >/dev/null || getent passwd "$((uid + 1))" >/dev/null; do uid=$((uid + 2)); done
mkdir -p "$work/home"
chmod 0777 "$work/home"
touch "$work/owned"
chown "$((uid + 1)):$((uid + 1))" "$work/owned"
as_nobody() {
  (cd "$work/home" && "$(command -v setpriv)" --reuid="$uid" --regid="$uid" --clear-groups \
    env -i HOME="$work/home" PATH=/usr/bin:/bin "$@")
}
as_nobody "$report" version --json >/dev/null || fail "version --json failed as uid $uid"
as_nobody "$report" collect-local --only dravinctlInfo --dravinctl-path "$work/owned" -o "$work/home/r.tar.gz" \
  >/dev/null || fail "collect-local failed as uid $uid on a file of uid $((uid + 1))"
[ -s "$work/home/r.tar.gz" ] || fail "collect-local wrote no report as uid $uid"
echo "dravin-report: starts in a bare chroot and as an account /etc/passwd lacks"
