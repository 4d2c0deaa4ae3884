#!/usr/bin/env bash
# Golden images: vrlb-cli builds a fixed set of sample trees into image files,
# so that two builds of the library can be compared byte for byte.
#
#   golden_images.sh write   CLI DIR   writes every image into DIR
#   golden_images.sh compare CLI DIR   writes them again and compares with DIR
#
# Everything an image records is pinned so that the bytes depend only on the
# code: every file and folder of the trees gets one modification time (touch),
# the zone is UTC (recording dates and their offset byte), and the trees lie at
# one path (the "checked" save-path mode records it). The command line never
# sets the volume dates, so they hold the component's default. The one
# remaining input is the clock: folders created by name ("grayed" and
# "checked" modes) are dated now. Those cases run under faketime with the wall
# clock frozen, the monotonic clock left running (the writer's waits must
# pass) and file times read as they are; when faketime is missing they are
# left out and said so, never compared loosely.
#
# The trees are generated afresh at VRLB_GOLDEN_TREES (default
# /tmp/vrlb-golden-trees), which is emptied first.
set -euo pipefail

usage() {
  echo "usage: $0 write|compare CLI DIR" >&2
  exit 2
}
[ $# -eq 3 ] || usage
mode=$1
cli=$(realpath "$2")
dir=$3
case $mode in write | compare) ;; *) usage ;; esac
[ -x "$cli" ] || { echo "not an executable: $cli" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/../.." && pwd)
trees=${VRLB_GOLDEN_TREES:-/tmp/vrlb-golden-trees}
export TZ=UTC
stamp="2021-05-06 07:08:09"
frozen="2022-03-04 05:06:07"

# A file of `size` bytes whose content names it, so that a file landing at
# another file's sectors shows.
mkfile() {
  local path=$1 size=$2
  mkdir -p "$(dirname "$path")"
  if [ "$size" -eq 0 ]; then
    : >"$path"
  else
    { yes "$path" || :; } | head -c "$size" >"$path"
  fi
}

make_trees() {
  rm -rf "$trees"
  mkdir -p "$trees"
  cp -r "$repo/samples/disc" "$trees/sample"

  # Nested folders, deeper than the path table's first sector holds names for,
  # and files across cache block boundaries (63488 bytes).
  local t=$trees/nested
  for a in 1 2 3 4 5 6; do
    for b in 1 2 3 4 5 6 7 8; do
      local d="$t/level one $a/second level folder $b/third/fourth/fifth"
      mkdir -p "$d"
      mkfile "$t/level one $a/file $b.dat" $((a * 9973 + b * 131))
      mkfile "$d/deep $b.bin" $((63488 * (b % 3) + a))
    done
  done
  for i in $(seq 1 120); do mkfile "$t/many/entry number $i with a long name.txt" $((i * 37)); done

  # Names outside ASCII: accents, Greek, CJK, and a character outside the
  # 16-bit range.
  t=$trees/unicode
  mkfile "$t/Résumé.txt" 15
  mkfile "$t/Ελληνικά/κείμενο.txt" 3000
  mkfile "$t/日本語/ファイル.txt" 2049
  mkfile "$t/emoji 😀.txt" 10
  mkfile "$t/Straße/Übergröße.dat" 70000

  # Hidden entries (a leading dot), empty files, an empty folder (removed by
  # the compilation) and a read-only file.
  t=$trees/hidden_empty
  mkfile "$t/.hidden file" 100
  mkfile "$t/.hidden folder/inside.txt" 5000
  mkfile "$t/empty.txt" 0
  mkfile "$t/sub/also empty" 0
  mkfile "$t/sub/not empty.txt" 1
  mkdir -p "$t/empty folder/empty below"
  mkfile "$t/readonly.txt" 4096
  chmod a-w "$t/readonly.txt"

  # Boot images: a 1.44 MB floppy and an odd size (a hard-disk image).
  mkfile "$trees/boot/floppy.img" 1474560
  mkfile "$trees/boot/odd.img" 5000
  find "$trees" -exec touch -h -d "$stamp" {} +
}

# name, then the arguments of "vrlb-cli image" without -o.
cases() {
  cat <<EOF
sample_sync|--sync -V SAMPLE $trees/sample
sample_async|-V SAMPLE $trees/sample
sample_nojoliet_sync|--sync --no-joliet $trees/sample
sample_grayed_sync|@clock --sync --save-path grayed $trees/sample
sample_checked_async|@clock --save-path checked $trees/sample
nested_sync|--sync $trees/nested
nested_async|$trees/nested
nested_nojoliet_async|--no-joliet $trees/nested
unicode_sync|--sync $trees/unicode
unicode_nojoliet_sync|--sync --no-joliet $trees/unicode
hidden_empty_sync|--sync $trees/hidden_empty
hidden_empty_async_nopostgap|--no-postgap $trees/hidden_empty
boot_floppy_sync|--sync -b $trees/boot/floppy.img $trees/sample
boot_floppy_async|-b $trees/boot/floppy.img $trees/sample
boot_odd_nojoliet_sync|--sync --no-joliet -b $trees/boot/odd.img $trees/unicode
boot_odd_async|-b $trees/boot/odd.img $trees/nested
single_file_sync|--sync $trees/unicode/Straße/Übergröße.dat
all_trees_grayed_async|@clock --save-path grayed $trees/sample $trees/nested $trees/unicode $trees/hidden_empty
EOF
}

have_faketime=0
command -v faketime >/dev/null && have_faketime=1

out=$dir
if [ "$mode" = compare ]; then
  [ -d "$dir" ] || { echo "no golden images in $dir" >&2; exit 2; }
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
make_trees

# The images are those of a plan without Rock Ridge and recorded checksums: a
# vrlb-cli that writes them by default is asked to leave them out, so that
# builds from before and after them compare.
extra=()
help=$("$cli" image --help 2>/dev/null || true)
if grep -q -- --no-rock-ridge <<<"$help"; then extra+=(--no-rock-ridge); fi
if grep -q -- --no-checksums <<<"$help"; then extra+=(--no-checksums); fi

failed=0 skipped=0 compared=0
while IFS='|' read -r name args; do
  prefix=()
  if [[ $args == @clock* ]]; then
    args=${args#@clock }
    if [ $have_faketime = 0 ]; then
      echo "skip  $name (needs faketime for the dates of folders created by name)"
      skipped=$((skipped + 1))
      continue
    fi
    prefix=(env FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 faketime -f "$frozen")
  fi
  # The arguments are split on blanks except inside tree paths, which hold none.
  read -r -a argv <<<"$args"
  if ! "${prefix[@]}" "$cli" image -q "${extra[@]}" -o "$out/$name.iso" "${argv[@]}"; then
    echo "FAIL  $name (vrlb-cli failed)"
    failed=$((failed + 1))
    continue
  fi
  if [ "$mode" = compare ]; then
    compared=$((compared + 1))
    if [ ! -f "$dir/$name.iso" ]; then
      echo "FAIL  $name (no golden image)"
      failed=$((failed + 1))
    elif cmp -s "$dir/$name.iso" "$out/$name.iso"; then
      echo "same  $name"
    else
      echo "DIFF  $name: $(cmp "$dir/$name.iso" "$out/$name.iso" 2>&1 | head -1)"
      failed=$((failed + 1))
    fi
  else
    echo "wrote $name ($(stat -c %s "$out/$name.iso") bytes)"
  fi
done < <(cases)

[ "$mode" = compare ] && echo "$compared compared, $failed differ or failed, $skipped skipped"
[ $failed -eq 0 ]
