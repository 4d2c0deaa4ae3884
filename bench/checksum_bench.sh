#!/bin/sh
# What recording checksums costs, and how fast verify reads, in one run:
#   - vrlb-cli image with and without checksums (--no-checksums), and
#   - vrlb-cli burn onto the emulated drive with and without them,
#     on the 50,000-small-files tree and the large-file tree of image_scale.sh;
#   - vrlb-cli verify of the burned session against check-media over the
#     same session (a plain read of its sectors, nothing hashed), with the
#     drive reading at READ_KBPS (default 22160, a 16x DVD) and unthrottled:
#     the whole process, and the pass along the disc alone (verify's
#     read_seconds against check-media's seconds: the checksum arrays read
#     before it are left out; the trees are read during it).
# Whole-process wall and processor seconds, the fastest of BENCH_REPEAT runs
# (default 3). Pin it away from the builds: taskset -c 12-14 sh bench/checksum_bench.sh CLI
#
#   bench/checksum_bench.sh [-c CASES] VRLB_CLI
# Environment: BENCH_DIR (trees, default /var/tmp/vrlb-image-scale, shared
# with image_scale.sh), VDRIVE_LIBRARY (default beside the vrlb-cli build:
# tools/vdrive/libvdrive.so), READ_KBPS, BENCH_REPEAT.
set -eu
cases="small large"
parts=${BENCH_PARTS:-write verify}
if [ "${1:-}" = "-c" ]; then cases=$2; shift 2; fi
[ $# -eq 1 ] || { echo "usage: $0 [-c CASES] VRLB_CLI" >&2; exit 2; }
cli=$(realpath "$1")
here=$(dirname "$0")
dir=${BENCH_DIR:-/var/tmp/vrlb-image-scale}
repeat=${BENCH_REPEAT:-3}
kbps=${READ_KBPS:-22160}
lib=${VDRIVE_LIBRARY:-$(dirname "$(dirname "$(dirname "$cli")")")/tools/vdrive/libvdrive.so}
work="$dir/checksum-bench"
mkdir -p "$work"
BENCH_DIR=$dir sh "$here/image_scale.sh" -g -c "$cases"

# "wall cpu" of the fastest of $repeat runs of a command; $before runs first, untimed.
timed() {
  best=
  i=0
  while [ $i -lt "$repeat" ]; do
    i=$((i + 1))
    eval "$before"
    sync
    /usr/bin/time -o "$work/time.txt" -f "%e %U %S" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    out=$(tail -n 1 "$work/time.txt" | awk '{printf "%.2f %.2f", $1, $2 + $3}')
    if [ -z "$best" ] || awk "BEGIN{exit !(${out%% *} < ${best%% *})}"; then best=$out; fi
  done
  echo "$best"
}
ratio() { awk "BEGIN{printf \"%.3f\", $1 / $2}"; }

drive() {  # scale [fault...]
  {
    echo "generation = $(date +%s%N)"
    echo "state = $work/state"
    echo "scale = $1"
    echo "[drive 1:0:0]"
    echo "medium = dvdr"
    echo "close_ms = 50"
    echo "leadout_ms = 200"
    shift
    for f in "$@"; do echo "fault = $f"; done
  } > "$work/vdrive.conf"
}
fresh() { rm -f "$work"/state*; drive 0.001; }
export VDRIVE_CONFIG="$work/vdrive.conf" VRLB_ASPI_LIBRARY="$lib"
d="vdrive:$work/state"

case " $parts " in *" write "*) ;; *) cases_write= ;; esac
echo "case   | image without | image with | ratio | burn without | burn with | ratio"
for c in ${cases_write-$cases}; do
  src="$dir/tree-$c/d"
  find "$src" -type f -exec cat {} + >/dev/null
  before="rm -f '$work/out.iso'"
  a=$(timed "$cli" image -q --no-postgap --no-checksums -o "$work/out.iso" "$src")
  b=$(timed "$cli" image -q --no-postgap -o "$work/out.iso" "$src")
  rm -f "$work/out.iso"
  before="fresh"
  e=$(timed "$cli" burn -q --no-checksums --drive "$d" "$src")
  f=$(timed "$cli" burn -q --drive "$d" "$src")
  echo "$c | $a | $b | $(ratio "${b%% *}" "${a%% *}") | $e | $f | $(ratio "${f%% *}" "${e%% *}")"
done

echo
case " $parts " in *" verify "*) ;; *) exit 0 ;; esac
echo "case   | drive kB/s | check-media (s) | verify (s) | verify speed / plain read | pass along the disc: verify / plain"
for c in $cases; do
  src="$dir/tree-$c/d"
  before=""
  fresh
  "$cli" burn -q --drive "$d" "$src" >/dev/null 2>&1
  for k in $kbps none; do
    if [ "$k" = none ]; then drive 1; else drive 1 "slow_read kbps=$k"; fi
    "$cli" check-media -q --json --drive "$d" > "$work/plain.json"
    "$cli" verify -q --json --drive "$d" > "$work/verify.json"
    plainSectors=$(python3 -c "import json;d=json.load(open('$work/plain.json'));print(d['to']-d['from']+1)")
    verifySectors=$(python3 -c "import json;print(json.load(open('$work/verify.json'))['sessions'][0]['sectors'])")
    p=$(timed "$cli" check-media -q --drive "$d")
    v=$(timed "$cli" verify -q --drive "$d")
    speed=$(awk "BEGIN{printf \"%.3f\", ($verifySectors / ${v%% *}) / ($plainSectors / ${p%% *})}")
    pass=$(python3 -c "import json;p=json.load(open('$work/plain.json'));v=json.load(open('$work/verify.json'));print('%.3f' % (($verifySectors / v['read_seconds']) / ($plainSectors / p['seconds'])))")
    echo "$c | $k | ${p%% *} ($plainSectors sectors) | ${v%% *} ($verifySectors sectors) | $speed | $pass"
  done
done
