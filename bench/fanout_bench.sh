#!/usr/bin/env bash
# Lists every node of 16 and of 64 loopback sshd hosts (the simulator as
# dravinctl, no delays), cold, three ways, each timed by hyperfine:
#   suite     `dravin-admin list-nodes --json`, or, while the program has no
#             such command, the same work through the suite's environment
#             (start-up, a connect to every host, the snapshot's listing, close)
#   pdsh      pdsh -R ssh -f 64 over the same ssh wrapper, keys and login user
#   ssh-loop  one ssh per host in sequence
# and the simulator's own time per call on the management host, with the
# CPU time (user + system, its child processes included) that the suite
# and pdsh spend; then, when
# dravin-admin has restart-node, `restart-node --all --yes` on 4 and on 16
# hosts (two leaves each, a master and a child aggregator). Prints the
# medians and the ratios. Needs root (it starts sshd and makes test users).
# Builds into build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in hyperfine pdsh; do
  command -v "$tool" >/dev/null || { echo "fanout_bench: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIGKIT_BENCH=ON -DRIGKIT_TESTS=ON >/dev/null
cmake --build build/bench -j "${JOBS:-4}" --target fanout_bench dravinctl dravin-admin >/dev/null

admin="$PWD/build/bench/src/dravin-admin"
suite_program=""
if "$admin" --help 2>/dev/null | grep -qE '^ +list-nodes( |$)'; then
  suite_program="$admin"
  echo "suite: dravin-admin list-nodes --json --yes --parallelism N"
else
  echo "suite: dravin-admin has no list-nodes; the driver's own listing through the environment (--parallelism N)"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in ${HOSTS:-16 64}; do
  echo "== $n hosts"
  build/bench/bench/fanout_bench run "$n" "$out/$n.csv" "$suite_program" >"$out/$n.log" 2>&1 ||
    { cat "$out/$n.log"; exit 1; }
done

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds)
awk -F, '
  FNR == 1 { split(FILENAME, p, "/"); n = p[length(p)]; sub(/\.csv$/, "", n); ns[++count] = n; next }
  { med[n, $1] = $4 * 1000; cpu[n, $1] = ($5 + $6) * 1000 }
  END {
    for (i = 1; i <= count; i++) {
      n = ns[i]
      printf "%3s hosts  suite %8.1f ms   pdsh %8.1f ms   ssh loop %8.1f ms   simulator call %6.1f ms\n",
             n, med[n, "suite"], med[n, "pdsh"], med[n, "ssh-loop"], med[n, "simulator-call"]
      printf "           CPU (user+system, mean)  suite %8.1f ms   pdsh %8.1f ms   suite/pdsh %.2f (goal: at most 1.5)\n",
             cpu[n, "suite"], cpu[n, "pdsh"], (cpu[n, "pdsh"] > 0 ? cpu[n, "suite"] / cpu[n, "pdsh"] : 0)
      goal = 1.5
      printf "           suite/pdsh %.2f (goal: at most %.1f)   ssh-loop/suite %.2f\n",
             med[n, "suite"] / med[n, "pdsh"], goal, med[n, "ssh-loop"] / med[n, "suite"]
    }
    if (med["64", "suite"] > 0 && med["16", "suite"] > 0)
      printf "suite 64/16 hosts: %.2f (goal: at most 2)\n", med["64", "suite"] / med["16", "suite"]
  }' $(for n in ${HOSTS:-16 64}; do echo "$out/$n.csv"; done)

if "$admin" --help 2>/dev/null | grep -qE '^ +restart-node( |$)'; then
  for n in ${RESTART_HOSTS:-4 16}; do
    echo "== restart-node --all --yes, $n hosts"
    build/bench/bench/fanout_bench restart "$n" "$out/restart-$n.csv" "$admin" >"$out/restart-$n.log" 2>&1 ||
      { cat "$out/restart-$n.log"; exit 1; }
  done
  awk -F, '
    FNR == 1 { n = FILENAME; sub(/.*restart-/, "", n); sub(/\.csv$/, "", n); ns[++count] = n; next }
    { med[n] = $4 * 1000; cpu[n] = ($5 + $6) * 1000 }
    END {
      for (i = 1; i <= count; i++) {
        printf "restart-node %3s hosts  %8.1f ms   CPU (user+system, mean) %8.1f ms\n", ns[i], med[ns[i]], cpu[ns[i]]
      }
      if (count == 2) printf "restart-node %s/%s hosts: %.2f (goal: below 1.3)\n", ns[2], ns[1], med[ns[2]] / med[ns[1]]
    }' $(for n in ${RESTART_HOSTS:-4 16}; do echo "$out/restart-$n.csv"; done)
else
  echo "restart-node: dravin-admin has no restart-node; not measured"
fi
