#!/bin/sh
# Burns a tree into an emulated writer throttled to a fast writer's speed,
# RUNS times (default 10), while BUSY processes (default 2) keep the cores
# loaded, and prints each run's time, drive-buffer underruns and CPU seconds
# per GiB burned. A write that keeps its drive fed under load has no underrun.
#
#   bench/burn_under_load.sh BENCH_BURN [RUNS] [BENCHMARK] [BUSY]
# BENCH_BURN is a built bench_burn (build/rel/bench/bench_burn). BENCHMARK is
# one of its throttled burns: BM_BurnDvd16x (DVD-R, the default),
# BM_BurnDvdPlusR16x (DVD+R at 16x), BM_BurnBdR12x (BD-R at 12x, about
# 54 MB/s). BUSY 0 runs without load. The busy processes are started here and
# stopped when the script ends, also on Ctrl-C.
# VRLB_BENCH_TREE (small, large) and VRLB_BENCH_SMALL_FILES set the tree as
# for bench_burn itself. Run it pinned, e.g. taskset -c 12-14.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BENCH_BURN [RUNS] [BENCHMARK] [BUSY]" >&2; exit 2; }
bench=$1
runs=${2:-10}
name=${3:-BM_BurnDvd16x}
nbusy=${4:-2}
busy=""
stop_busy() { [ -z "$busy" ] || kill $busy 2>/dev/null || true; }
trap stop_busy EXIT INT TERM
i=0
while [ "$i" -lt "$nbusy" ]; do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
  i=$((i + 1))
done
out=$(mktemp)
# A burn that fails is a row with its error; the script goes on to report it.
"$bench" --benchmark_filter="^$name(/|\$)" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=false --benchmark_format=csv >"$out" 2>/dev/null || true
stop_busy
busy=""
# One row per repetition; the counters are named in the header.
awk -F, -v name="$name" -v nbusy="$nbusy" '
  NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i } next }
  index($1, name) && $1 !~ /_(mean|median|stddev|cv)/ {
    n++
    if ($col["error_occurred"] == "true") { failed++; printf "run %d: failed: %s\n", n, $col["error_message"]; next }
    u = $col["underruns"] + 0; c = $col["cpu_s_per_gib"] + 0; total += u; cpu += c; if (u > 0) bad++
    printf "run %d: %.0f ms, underruns %d, %.2f CPU s/GiB\n", n, $col["real_time"], u, c }
  END { printf "%s, %d busy: runs %d, failed %d, runs with underruns %d, underruns in all %d, mean %.2f CPU s/GiB\n",
               name, nbusy, n, failed + 0, bad + 0, total + 0, (n > failed ? cpu / (n - failed) : 0) }' "$out"
rm -f "$out"
