#!/bin/sh
# Whole-process timings of building one image file, by each vrlb-cli given and
# by the peers (genisoimage -J, xorriso -as mkisofs -J), cat of the same
# files and "splice", the same files copied by the kernel to the offsets of
# the first vrlb-cli's file area (bench/copy_at_offsets.c), in one run, so
# the ratios compare like with like. Warm page cache (every tree is read once
# before it is timed), output on the same disk.
#
#   bench/image_scale.sh [-c CASES] [-g] [-r] [LABEL=]VRLB_CLI...
# -g only generates the trees (no timing). LABEL names the column of a
# vrlb-cli (default: the name of its build folder). -r compares Rock Ridge:
# every vrlb-cli runs twice, with --no-rock-ridge ("off") and with it (its
# default, "on"), and the peers get -R -J instead of -J.
# CASES: space-separated list of case names (default: all):
#   one5k one10k one20k one40k  files in one folder, names sharing 12 characters
#   folders                     65,535 entries in 8,191 folders
#   small                       50,000 files of 0.5-8 KiB in 500 folders
#   large                       one 1 GiB file and eight of 64 MiB
# Environment: BENCH_DIR (scratch folder, default /var/tmp/vrlb-image-scale),
# BENCH_LIMIT (seconds after which a run is stopped and reported as ">limit"),
# BENCH_REPEAT (runs of each command; the fastest counts; default 1).
# Before every run the output of the last one is removed and the disk synced,
# so that no run pays for the write-back of another.
set -eu
cases="one5k one10k one20k one40k folders small large"
generate_only=
rock=
if [ "${1:-}" = "-c" ]; then cases=$2; shift 2; fi
if [ "${1:-}" = "-g" ]; then generate_only=1; shift; fi
if [ "${1:-}" = "-r" ]; then rock=1; shift; fi
[ $# -ge 1 ] || [ -n "$generate_only" ] || { echo "usage: $0 [-c CASES] [-g] VRLB_CLI..." >&2; exit 2; }
dir=${BENCH_DIR:-/var/tmp/vrlb-image-scale}
limit=${BENCH_LIMIT:-600}
repeat=${BENCH_REPEAT:-1}
mkdir -p "$dir"

make_tree() {  # name
  t="$dir/tree-$1"
  [ -e "$t/.done" ] && return 0
  rm -rf "$t"
  mkdir -p "$t"
  python3 - "$1" "$t" <<'EOF'
import os, random, sys
case, root = sys.argv[1], sys.argv[2]
rnd = random.Random(1)
def put(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(size))
if case.startswith("one"):
    n = int(case[3:-1]) * 1000
    for i in range(n):
        put(os.path.join(root, "d", "shared_prefix_%06d.txt" % i), 100)
elif case == "folders":
    # 8,191 folders (with the root's one) holding 65,535 entries in all.
    dirs = ["d%04d/s%02d" % (i // 64, i % 64) for i in range(8190)]
    for d in dirs:
        os.makedirs(os.path.join(root, "d", d), exist_ok=True)
    entries = 8190 + 128
    i = 0
    while entries < 65535:
        put(os.path.join(root, "d", dirs[i % len(dirs)], "file_%05d.dat" % i), 64)
        i += 1
        entries += 1
elif case == "small":
    for i in range(50000):
        put(os.path.join(root, "d", "f%03d" % (i % 500), "small_%05d.bin" % i), rnd.randint(512, 8192))
elif case == "large":
    put(os.path.join(root, "d", "big.bin"), 0)
    with open(os.path.join(root, "d", "big.bin"), "wb") as f:
        for _ in range(64):
            f.write(rnd.randbytes(16 << 20))
    for i in range(8):
        with open(os.path.join(root, "d", "mid%d.bin" % i), "wb") as f:
            for _ in range(4):
                f.write(rnd.randbytes(16 << 20))
EOF
  touch "$t/.done"
}

# Prints "seconds peak-KiB cpu-seconds" of one command (the fastest of
# $repeat runs; cpu is user + system), or ">limit" when it ran too long. On a
# shared machine the processor time says more than the wall time.
timed() {
  best=
  i=0
  while [ $i -lt "$repeat" ]; do
    i=$((i + 1))
    rm -f "$iso"
    sync
    rm -f "$dir/time.txt"
    /usr/bin/time -o "$dir/time.txt" -f "%e %M %U %S" timeout "$limit" "$@" >/dev/null 2>&1 || true
    out=$(tail -n 1 "$dir/time.txt" 2>/dev/null | awk 'NF == 4 {printf "%s %s %.2f", $1, $2, $3 + $4}') || true
    grep -q "status 124" "$dir/time.txt" 2>/dev/null && out=">$limit - -"  # stopped by timeout
    case "$out" in
      *[0-9]" "[0-9]*" "[0-9]*) ;;
      *) out=">$limit - -" ;;
    esac
    if [ -z "$best" ] || { [ "${out#>}" = "$out" ] && awk "BEGIN{exit !(${out%% *} < ${best%% *})}" 2>/dev/null; }; then
      best=$out
    fi
  done
  echo "$best"
}

label() { case "$1" in *=*) echo "${1%%=*}" ;; *) basename "$(dirname "$(dirname "$(dirname "$1")")")" ;; esac; }
path() { echo "${1#*=}"; }

if [ -n "$generate_only" ]; then
  for c in $cases; do make_tree "$c"; done
  exit 0
fi

peer=-J
[ -n "$rock" ] && peer="-R -J"
printf '%-8s' case
for cli in "$@"; do
  if [ -n "$rock" ]; then
    printf ' | %-22s | %-22s' "$(label "$cli") off (s KiB cpu)" "$(label "$cli") on (s KiB cpu)"
  else
    printf ' | %-22s' "$(label "$cli") (s KiB cpu)"
  fi
done
printf ' | %-14s | %-14s | %-8s | %-8s\n' "genisoimage $peer (s cpu)" "xorriso $peer (s cpu)" "cat (s cpu)" "splice (s cpu)"
# The floor of a writer's copy (bench/copy_at_offsets.c): the same files
# spliced into one file from where the image's file area starts, each padded
# to a sector. cat writes from offset 0, which the kernel copies faster.
floor="$dir/copy_at_offsets"
cc -O2 -o "$floor" "$(dirname "$0")/copy_at_offsets.c"
data_at=
for c in $cases; do
  make_tree "$c"
  src="$dir/tree-$c/d"
  iso="$dir/out.iso"
  find "$src" -type f -exec cat {} + >/dev/null  # warm the page cache
  printf '%-8s' "$c"
  for cli in "$@"; do
    # Not quiet: the asynchronous write with its progress display, as a user runs it.
    if [ -n "$rock" ]; then
      r=$(timed "$(path "$cli")" image --no-postgap --no-rock-ridge -o "$iso" "$src")
      printf ' | %-22s' "$r"
      rm -f "$iso"
    fi
    r=$(timed "$(path "$cli")" image --no-postgap -o "$iso" "$src")
    printf ' | %-22s' "$r"
    # Where the first vrlb-cli's image puts its first file: the floor copies from there.
    [ -n "$data_at" ] || data_at=$(isoinfo -l -i "$iso" 2>/dev/null |
      awk '/^-/ {s = $0; sub(/.*\[ */, "", s); sub(/ .*/, "", s); if (min == "" || s + 0 < min) min = s + 0} END {print min * 2048}')
    rm -f "$iso"
  done
  # shellcheck disable=SC2086 # $peer is two options
  g=$(timed genisoimage -quiet $peer -o "$iso" "$src"); rm -f "$iso"
  # shellcheck disable=SC2086
  x=$(timed xorriso -as mkisofs -quiet $peer -o "$iso" "$src"); rm -f "$iso"
  k=$(timed sh -c "find '$src' -type f -exec cat {} + > '$iso'"); rm -f "$iso"
  find "$src" -type f | LC_ALL=C sort > "$dir/files.txt"
  f=$(timed sh -c "'$floor' '${data_at:-0}' '$iso' < '$dir/files.txt'"); rm -f "$iso"
  printf ' | %-14s | %-14s | %-8s | %-8s\n' "${g%% *} ${g##* }" "${x%% *} ${x##* }" "${k%% *} ${k##* }" "${f%% *} ${f##* }"
  data_at=
done
