#!/bin/sh
# Builds the pipeline benchmark in a release build, runs it and prints the
# ratios of the asynchronous image write against the copy bound (cat) and
# the peers, all measured in this run, and the peak memory of a write ten
# times larger than the cache.
#
#   bench/pipeline_bench.sh [build-dir]
# Environment: REPETITIONS (default 3), JOBS (default 2), and the tree sizes
# VRLB_BENCH_LARGE_FILES, VRLB_BENCH_LARGE_MIB, VRLB_BENCH_SMALL_FILES.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build/bench-pipeline"}
for tool in genisoimage xorriso python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRLB_BUILD_TESTS=OFF -DVRLB_BUILD_APP=OFF >/dev/null
ninja -C "$build" -j "${JOBS:-2}" bench_pipeline
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/bench_pipeline" --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
mean = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "mean"}
def t(name, tree):
    r = mean.get(f"{name}/tree:{tree}/real_time")
    return r["real_time"] if r else None
for tree, label in ((0, "a few large files"), (1, "many small files")):
    print(f"\n{label}: time ratios (lower is faster for the library)")
    for ours, peer in (("BM_AsyncWriteOnly", "BM_Cat"), ("BM_AsyncImage", "BM_Cat"),
                       ("BM_AsyncImage", "BM_Genisoimage"), ("BM_AsyncImage", "BM_Xorriso")):
        a, b = t(ours, tree), t(peer, tree)
        if a and b:
            print(f"  {ours[3:]} / {peer[3:]}: {a / b:.2f}  ({a:.0f} ms / {b:.0f} ms)")
peak = [r for r in runs if r["run_name"].startswith("BM_AsyncPeakMemory") and r.get("aggregate_name") in (None, "mean")]
if peak:
    p = peak[0]
    print(f"\npeak memory of a {p['image_MiB']:.0f} MiB image with a {p['cache_MiB']:.0f} MiB cache: "
          f"{p['peak_extra_MiB']:.1f} MiB above the idle process ({p['peak_per_image']:.3f} of the image)")
PY
