#!/usr/bin/env bash
# Builds with warnings as errors and AddressSanitizer + UndefinedBehaviorSanitizer
# into build/test, then runs every test (unit and end-to-end); a whole run
# ends with a short run of every fuzz target (scripts/fuzz.sh) and the checks of
# the statically linked dravin-report (scripts/check-static-report.sh).
# Extra arguments go to ctest (for example: -L unit, -R Hcl).
#
# The tests run in fewer processes than there are tests (cmake/rigkit.cmake):
# each unit test program as one ctest entry "<dir>:all" (label unit-suite),
# and each end-to-end suite whose lab is reset between tests as one entry
# "<dir>:<Suite>" (label e2e-suite) whose tests share the suite's lab; every
# such test also has an entry of its own (label unit-case or e2e-case). A
# whole run and a selection by label (-L e2e, -L unit) run the shared
# entries, a selection by name (-R Membership.FlagRules) the single tests;
# -R with -L, or an -LE, decides for itself (-R Membership -L e2e-suite runs
# that suite as one entry). After the shared entries ran, each end-to-end
# test is listed with its result, and each unit test that did not pass.
#
# Each test program runs its tests in a shuffled order drawn from one seed
# per run, printed at the start; RIGKIT_TEST_SEED=<1..99999> replays it.
#
# The tests run in a mount namespace whose only resolver is a recorder on a
# loopback address (tests/fakes/dns_recorder): no name lookup of a test can
# leave the machine, and the run fails when any test asked it anything.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Most end-to-end tests wait on ssh handshakes, sshd start-up and the
# simulator's pauses rather than compute, so a machine of two or three cores
# runs four tests at once.
test_jobs=$((jobs < 4 ? 4 : jobs))
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRIGKIT_WERROR=ON -DRIGKIT_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"

# A whole run ends with the checks of the release build of dravin-report.
# That build needs the CPU which the end-to-end tests leave idle while they
# wait on ssh and the simulator, so it runs beside the tests, at the lowest
# priority, so that the tests still get all the CPU they ask for.
release_pid=""
if [ "$#" -eq 0 ]; then
  nice -n 19 bash scripts/check-static-report.sh --build-only >build/release-build.log 2>&1 &
  release_pid=$!
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# Every test program and shared-lab suite runs its tests in an order drawn
# from one seed per run, so that a test that passes only after (or fails
# only after) a neighbour shows itself; the seed is printed, and
# RIGKIT_TEST_SEED=<seed> replays the same order. GoogleTest reads these as
# --gtest_shuffle --gtest_random_seed=<seed> of every program ctest starts.
seed=${RIGKIT_TEST_SEED:-$((RANDOM % 99999 + 1))}
if ! [[ "$seed" =~ ^[0-9]{1,5}$ ]] || [ "$((10#$seed))" -lt 1 ]; then
  echo "test.sh: RIGKIT_TEST_SEED must be a number from 1 to 99999, not \"$seed\"" >&2
  exit 2
fi
seed=$((10#$seed))
echo "test.sh: tests run shuffled with seed $seed (RIGKIT_TEST_SEED=$seed replays this order)"
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED="$seed"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/test

guard=$(mktemp -d /tmp/rigkit-resolver-guard.XXXXXX)
recorder_pid=""
cleanup() {
  if [ -n "$recorder_pid" ]; then kill "$recorder_pid" 2>/dev/null || true; fi
  rm -rf "$guard"
  # A run that stops early still waits for the release build beside it,
  # so that none keeps running after the run.
  if [ -n "$release_pid" ]; then wait "$release_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
# An address of its own per run, so runs side by side do not collide.
for _ in 1 2 3 4 5 6 7 8; do
  address="127.53.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
  ./tests/fakes/dns_recorder/rigkit-dns-recorder "$address" "$guard/queries" 2>"$guard/recorder.err" &
  recorder_pid=$!
  while kill -0 "$recorder_pid" 2>/dev/null && [ ! -e "$guard/queries" ]; do sleep 0.05; done
  if [ -e "$guard/queries" ]; then break; fi
  wait "$recorder_pid" || true
  recorder_pid=""
done
if [ -z "$recorder_pid" ]; then
  echo "test.sh: the recording resolver could not start: $(cat "$guard/recorder.err")" >&2
  exit 1
fi
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$address" >"$guard/resolv.conf"
chmod 0755 "$guard"
chmod 0644 "$guard/resolv.conf"

selection=("$@")
by_name=0
by_label=0
excludes=0
for arg in "$@"; do
  case "$arg" in
    -R | --tests-regex | -R?* | -I | --tests-information | -I?*) by_name=1 ;;
    -LE | --label-exclude | -LE?*) excludes=1 ;;
    -L | --label-regex | -L?*) by_label=1 ;;
  esac
done
if [ "$excludes" -eq 0 ]; then
  if [ "$by_name" -eq 1 ]; then
    if [ "$by_label" -eq 0 ]; then selection+=(-LE '^(e2e|unit)-suite$'); fi
  elif [ "$#" -eq 0 ] && [ "${RIGKIT_SLOW_TESTS:-0}" != 1 ]; then
    selection+=(-LE '^(e2e-case|unit-case|slow)$')
  else
    selection+=(-LE '^(e2e|unit)-case$')
  fi
fi
rm -rf e2e-results unit-results

status=0
unshare --mount --propagation private -- /bin/sh -c \
  'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' test.sh "$guard/resolv.conf" \
  ctest --output-on-failure -j "$test_jobs" --timeout 600 "${selection[@]}" || status=$?

# Every end-to-end test of the suites that ran, with its result, and every
# unit test of the programs that ran that did not pass (from each entry's
# XML report; an entry whose process ended early wrote none).
list_results() {
  local title=$1 all=$2 dir=$3 report out
  [ -d "$dir" ] || return 0
  out=$(for report in "$dir"/*.xml; do
    [ -e "$report" ] || continue
    awk -v all="$all" '
      function attr(line, name,   m) {
        if (match(line, " " name "=\"[^\"]*\"")) {
          m = substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
          return m
        }
        return ""
      }
      function finish() {
        if (current != "" && (all || verdict == "FAILED")) printf "  %-8s %s (%s s)\n", verdict, current, seconds
        current = ""
      }
      # Failure texts are CDATA, and may quote anything.
      in_text { if (index($0, "]]>")) in_text = 0; else next }
      /<testcase / {
        finish()
        current = attr($0, "classname") "." attr($0, "name")
        seconds = attr($0, "time")
        verdict = attr($0, "result") == "skipped" ? "skipped" : "passed"
        if ($0 ~ /\/>[[:space:]]*$/) finish()
        next
      }
      /<failure / { if (current != "") verdict = "FAILED" }
      /<skipped / { if (current != "" && verdict != "FAILED") verdict = "skipped" }
      /<\/testcase>/ { finish() }
      index($0, "<![CDATA[") && !index($0, "]]>") { in_text = 1 }
    ' "$report"
  done)
  if [ -n "$out" ]; then printf '%s\n%s\n' "$title" "$out"; fi
}
list_results "End-to-end tests by suite:" 1 e2e-results
list_results "Unit tests that failed:" 0 unit-results
if [ "$status" -ne 0 ]; then
  echo "test.sh: the tests ran in the order of seed $seed; RIGKIT_TEST_SEED=$seed replays it"
fi

if [ -s "$guard/queries" ]; then
  echo "test.sh: tests looked names up through the machine's resolver (use loopback literals or tests/support/offline_resolver.h):" >&2
  sort "$guard/queries" | uniq -c >&2
  exit 1
fi

# Asked for, a whole run (no ctest selection) also fuzzes: every target over
# its seed corpus plus a short random run from a fixed seed, so the same tree
# explores the same inputs on every run. A loaded machine may take over the
# usual 1 s per input; here only an input taking 10 s counts as a fault
# (scripts/fuzz.sh --all 60 by hand holds 1 s).
if [ "$status" -eq 0 ] && [ "$#" -eq 0 ] && [ "${RIGKIT_FUZZ:-0}" = 1 ]; then
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS FUZZ_TIMEOUT=10 FUZZ_FLAGS="${FUZZ_FLAGS:--seed=1}" \
    bash ../../scripts/fuzz.sh --all 5 || status=$?
fi
# The statically linked report program is checked on its release build.
# A failed build beside the tests shows its errors again here.
if [ -n "$release_pid" ]; then
  wait "$release_pid" || true
  release_pid=""
fi
if [ "$status" -eq 0 ] && [ "$#" -eq 0 ]; then
  bash ../../scripts/check-static-report.sh || status=$?
fi
exit "$status"
