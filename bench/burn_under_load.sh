#!/bin/sh
# Burns the small-files tree into the emulated DVD-R writer throttled to 16x
# DVD, RUNS times (default 10), while two busy processes keep both cores
# loaded, and prints the drive-buffer underruns of each run. A write that
# keeps its drive fed under load has none.
#
#   bench/burn_under_load.sh BENCH_BURN [RUNS]
# BENCH_BURN is a built bench_burn (build/rel/bench/bench_burn). The busy
# processes are started here and stopped when the script ends, also on Ctrl-C.
# VRLB_BENCH_SMALL_FILES sets the tree as for bench_burn itself.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BENCH_BURN [RUNS]" >&2; exit 2; }
bench=$1
runs=${2:-10}
busy=""
stop_busy() { [ -z "$busy" ] || kill $busy 2>/dev/null || true; }
trap stop_busy EXIT INT TERM
for _ in 1 2; do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
done
out=$(mktemp)
"$bench" --benchmark_filter='BM_BurnDvd16x' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=false --benchmark_format=csv >"$out" 2>/dev/null
stop_busy
busy=""
# One row per repetition; the underruns counter is its last numeric column.
awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "underruns" || $i == "\"underruns\"") col = i; next }
         $1 ~ /BM_BurnDvd16x/ && $1 !~ /_(mean|median|stddev|cv)/ {
           n++; u = $col + 0; total += u; if (u > 0) bad++
           printf "run %d: %.0f ms, underruns %d\n", n, $3, u }
         END { printf "runs %d, runs with underruns %d, underruns in all %d\n", n, bad + 0, total + 0 }' "$out"
rm -f "$out"
