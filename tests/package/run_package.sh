#!/usr/bin/env bash
# The Debian package end to end: builds it (a Release build of its own, tests
# and benchmarks left out), installs it with apt into a fresh Debian root made
# by debootstrap, runs vrlb-cli there (help, an image read back by xorriso, a
# burn on the packaged emulated drive) and the program on the host's Xvfb the
# way the desktop entry starts it for a folder, then purges the package and
# checks that none of its files remain.
#
#   run_package.sh --source DIR --work DIR [--mirror URL]
#
# Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed): not
# root, a tool missing, or the Debian mirror out of reach.
set -u -o pipefail

SRC="" WORK="" MIRROR="${VRLB_DEBIAN_MIRROR:-http://deb.debian.org/debian}" SUITE=bookworm
while [ $# -gt 0 ]; do
  case "$1" in
    --source) SRC="$2"; shift 2 ;;
    --work) WORK="$2"; shift 2 ;;
    --mirror) MIRROR="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -f "$SRC/CMakeLists.txt" ] && [ -n "$WORK" ] || { echo "usage: $0 --source DIR --work DIR" >&2; exit 2; }
mkdir -p "$WORK" || exit 2
SRC=$(cd "$SRC" && pwd) WORK=$(cd "$WORK" && pwd)
BUILD=$WORK/build ROOT=$WORK/root LOGS=$WORK/logs
TITLE="Vorla CD/DVD Burner"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
# The last lines of a log, for a failure message.
tail_of() { echo "--- $1:"; tail -n 30 "$1"; }

[ "$(id -u)" = 0 ] || skip "debootstrap, chroot and mounts need root"
for tool in debootstrap chroot cpack dpkg-deb dpkg-shlibdeps Xvfb xdotool xorriso wget ninja; do
  command -v $tool >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done

# --- cleanup, also when a step fails ----------------------------------------
XVFB_PID="" PROGRAM_PID=""
mounts_in_root() { awk -v r="$ROOT/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r; }
# Everything mounted in the root: ours, and what a failed debootstrap or an
# earlier run killed by a timeout left.
unmount_root() {
  local m
  for m in $(mounts_in_root); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}
cleanup() {
  [ -n "$PROGRAM_PID" ] && kill "$PROGRAM_PID" 2>/dev/null && wait "$PROGRAM_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  unmount_root
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mount_in_root() {  # mount arguments... target
  mkdir -p "${*: -1}" && mount "$@"
}
# Removes the root of an earlier run. A bind mount of the same file system
# would not stop rm --one-file-system: nothing may be mounted in it any more.
remove_root() {
  unmount_root
  [ -z "$(mounts_in_root)" ] || fail "still mounted in $ROOT: $(mounts_in_root)"
  rm -rf --one-file-system "$ROOT"
}
IN_ROOT=(chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
in_root() { "${IN_ROOT[@]}" "$@"; }

mkdir -p "$LOGS"
rm -f "$LOGS"/*

# --- the package ---------------------------------------------------------------
launcher=(${VRLB_CMAKE_LAUNCHER:-})
if [ ${#launcher[@]} -eq 0 ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O2, as Debian builds its packages; the optimiser's extra passes of -O3
# would only lengthen the test.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX=/usr -DVRLB_BUILD_TESTS=OFF -DVRLB_BUILD_BENCH=OFF "${launcher[@]}" >"$LOGS/configure.log" 2>&1 ||
  { tail_of "$LOGS/configure.log"; fail "configuring the package build"; }
ninja -C "$BUILD" -j"$(nproc)" >"$LOGS/build.log" 2>&1 || { tail_of "$LOGS/build.log"; fail "building"; }
rm -f "$BUILD"/vrlb_*.deb
(cd "$BUILD" && cpack -G DEB) >"$LOGS/cpack.log" 2>&1 || { tail_of "$LOGS/cpack.log"; fail "cpack"; }
DEB=$(ls "$BUILD"/vrlb_*.deb 2>/dev/null | head -n 1)
[ -f "$DEB" ] || { tail_of "$LOGS/cpack.log"; fail "cpack made no vrlb_*.deb"; }
echo "package: $(basename "$DEB") ($(du -k "$DEB" | cut -f1) kB)"

dpkg-deb -f "$DEB" Depends >"$LOGS/depends.txt"
echo "Depends: $(cat "$LOGS/depends.txt")"
for dep in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
  tr ',' '\n' <"$LOGS/depends.txt" | awk '{print $1}' | grep -qxF "$dep" || fail "Depends lacks $dep"
done
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$LOGS/contents.txt"
for f in /usr/bin/vrlb /usr/bin/vrlb-cli /usr/share/applications/vrlb.desktop \
  /usr/share/icons/hicolor/scalable/apps/vrlb.svg /usr/share/icons/hicolor/48x48/apps/vrlb.png \
  /usr/include/vrlb/vrlb_export.h; do
  grep -qx "$f" "$LOGS/contents.txt" || fail "the package lacks $f"
done
for pattern in '/libvrlb\.so\.0$' '/cmake/vrlb/vrlbConfig\.cmake$' '/pkgconfig/vrlb\.pc$' '/vrlb/libvdrive\.so$'; do
  grep -qE "$pattern" "$LOGS/contents.txt" || fail "the package has no file matching $pattern"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$SRC/packaging/vrlb.desktop" || fail "the desktop entry does not validate"
fi

# --- a fresh Debian root ---------------------------------------------------------
wget -q --spider --timeout=20 --tries=2 "$MIRROR/dists/$SUITE/Release" || skip "the Debian mirror $MIRROR is out of reach"
remove_root
# The untouched result of debootstrap is kept in the work folder for a week, so
# that the next run starts from a copy of it instead of downloading it again;
# apt brings it up to date below either way.
BASE=$WORK/cache/$SUITE-minbase.tar
start=$SECONDS
if [ -n "$(find "$BASE" -mtime -7 2>/dev/null)" ]; then
  mkdir -p "$ROOT" && tar -xpf "$BASE" -C "$ROOT" || fail "unpacking $BASE"
  echo "root: copied from $BASE in $((SECONDS - start)) s"
else
  rm -f "$BASE"
  debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" >"$LOGS/debootstrap.log" 2>&1 ||
    { tail_of "$LOGS/debootstrap.log"; fail "debootstrap"; }
  echo "root: debootstrap in $((SECONDS - start)) s"
  mkdir -p "$WORK/cache" && tar -cpf "$BASE.new" -C "$ROOT" . && mv "$BASE.new" "$BASE" || rm -f "$BASE.new"
fi
mount_in_root -t proc proc "$ROOT/proc" || fail "mounting /proc in the root"
# The host's Xvfb: its socket folder, seen from inside the root.
mount_in_root --bind /tmp/.X11-unix "$ROOT/tmp/.X11-unix" 2>/dev/null || { mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix &&
  mount_in_root --bind /tmp/.X11-unix "$ROOT/tmp/.X11-unix"; } || fail "binding the X socket folder into the root"

# --- install --------------------------------------------------------------------------
cp "$DEB" "$ROOT/tmp/" || fail "copying the package into the root"
PKG=/tmp/$(basename "$DEB")
start=$SECONDS
# desktop-file-utils keeps the table of which entry opens which type (its
# trigger runs when an entry comes or goes), as a desktop would.
{ in_root apt-get update && in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "$PKG" desktop-file-utils; } \
  >"$LOGS/install.log" 2>&1 || { tail_of "$LOGS/install.log"; fail "apt could not install the package"; }
echo "install with dependencies: $((SECONDS - start)) s"
[ "$(in_root dpkg-query -W -f='${Status}' vrlb)" = "install ok installed" ] || fail "dpkg does not list vrlb as installed"
in_root dpkg -L vrlb >"$LOGS/installed.txt" || fail "dpkg -L vrlb"

# --- the command line ---------------------------------------------------------------
in_root vrlb-cli --help >"$LOGS/cli-help.txt" 2>&1 || { tail_of "$LOGS/cli-help.txt"; fail "vrlb-cli --help"; }
for cmd in image burn burn-image erase; do
  grep -qw "$cmd" "$LOGS/cli-help.txt" || fail "vrlb-cli --help does not name the $cmd command"
done
in_root vrlb-cli image -o /tmp/doc.iso -V PACKAGED --save-path grayed /usr/share/doc/vrlb >"$LOGS/cli-image.txt" 2>&1 ||
  { tail_of "$LOGS/cli-image.txt"; fail "vrlb-cli image in the root"; }
xorriso -indev "$ROOT/tmp/doc.iso" -find / -type f 2>/dev/null >"$LOGS/iso-files.txt"
grep -q "^'/vrlb/README.md'$" "$LOGS/iso-files.txt" || { tail_of "$LOGS/iso-files.txt"; fail "the image lacks /vrlb/README.md"; }

VDRIVE=$(grep -E '/vrlb/libvdrive\.so$' "$LOGS/installed.txt" | head -n 1)
mkdir -p "$ROOT/tmp/vd"
cat >"$ROOT/tmp/vd/vdrive.conf" <<CONF
scale = 0.001
[drive 0:0:0]
letter = E
medium = cdr
CONF
# vrlb-cli finds the packaged emulated drive by itself.
in_root vrlb-cli burn --drive vdrive:/tmp/vd/vdrive.conf.state /usr/share/doc/vrlb \
  >"$LOGS/cli-burn.txt" 2>&1 || { tail_of "$LOGS/cli-burn.txt"; fail "vrlb-cli burn on the packaged emulated drive"; }

# --- the program, started as the desktop entry starts it for a folder -----------
exec_line=$(sed -n 's/^Exec=//p' "$ROOT/usr/share/applications/vrlb.desktop")
[ -n "$exec_line" ] || fail "the installed desktop entry has no Exec line"
MIMECACHE=$ROOT/usr/share/applications/mimeinfo.cache
grep -qE '^inode/directory=(.*;)?vrlb\.desktop;' "$MIMECACHE" || fail "the desktop does not offer the program for folders"
mkdir -p "$ROOT/tmp/folder to open/inner"
echo data >"$ROOT/tmp/folder to open/inner/file.txt"
read -r -a command <<<"${exec_line/\%F/}"

exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$LOGS/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { tail_of "$LOGS/xvfb.log"; fail "Xvfb did not start"; }
DISPLAY=:$(head -n 1 "$WORK/display")
export DISPLAY

# Started directly (no function, no subshell), so that $! is the program itself.
"${IN_ROOT[@]}" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb VRLB_ASPI_LIBRARY="$VDRIVE" VDRIVE_CONFIG=/tmp/vd/vdrive.conf \
  "${command[@]}" "/tmp/folder to open" >"$LOGS/program.log" 2>&1 &
PROGRAM_PID=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^$TITLE" 2>/dev/null | head -n 1)
[ -n "$window" ] || { tail_of "$LOGS/program.log"; fail "the program showed no window titled '$TITLE'"; }
echo "program window: $(xdotool getwindowname "$window")"
sleep 2
kill -0 "$PROGRAM_PID" 2>/dev/null || { tail_of "$LOGS/program.log"; fail "the program ended on its own"; }
if grep -q "no such file or folder" "$LOGS/program.log"; then tail_of "$LOGS/program.log"; fail "the program did not take the folder"; fi
kill "$PROGRAM_PID"
wait "$PROGRAM_PID" 2>/dev/null
kill -0 "$PROGRAM_PID" 2>/dev/null && fail "the program outlived SIGTERM"
PROGRAM_PID=""
if grep -q "X11 connection broke" "$LOGS/program.log"; then tail_of "$LOGS/program.log"; fail "the program lost its X server"; fi

# --- removal -----------------------------------------------------------------------
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y vrlb >"$LOGS/purge.log" 2>&1 ||
  { tail_of "$LOGS/purge.log"; fail "apt-get purge vrlb"; }
status=$(in_root dpkg-query -W -f='${Status}' vrlb 2>/dev/null)
case "$status" in ""|"unknown ok not-installed"|"purge ok not-installed") ;; *) fail "after the purge dpkg says: $status" ;; esac
left=()
while IFS= read -r path; do
  [ -n "$path" ] && [ "$path" != "/." ] || continue
  target="$ROOT$path"
  [ -e "$target" ] || [ -L "$target" ] || continue
  if [ -d "$target" ] && [ ! -L "$target" ]; then
    # A folder stays when another package owns it or something else lives in it.
    in_root dpkg -S "$path" >/dev/null 2>&1 && continue
    [ -n "$(ls -A "$target")" ] && continue
  fi
  left+=("$path")
done <"$LOGS/installed.txt"
((${#left[@]} == 0)) || fail "the purge left ${left[*]}"
if grep -q 'vrlb\.desktop' "$MIMECACHE"; then fail "the desktop still offers the removed program"; fi
echo "removed: $(grep -c . "$LOGS/installed.txt") paths of the package, none left"

cleanup
remove_root
echo "PASSED"
