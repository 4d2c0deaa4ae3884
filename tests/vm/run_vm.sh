#!/usr/bin/env bash
# Boots Debian's own kernel under qemu (software emulation) seven times: with an
# IDE/ATAPI CD drive and with a virtio-scsi CD drive, both holding an ISO image,
# with an empty IDE drive, and with the sectors of a three-session CD-R, DVD-R,
# DVD+R and BD-R that vrlb-cli burned into the emulated drive. Inside,
# vm_probe drives the first three through the library's SG_IO layer, and the
# kernel's own ISO 9660 driver mounts each session of the last two; this script
# compares the console lines with what it expects.
#
# The case tgt (not among the defaults) burns through a drive nobody here
# wrote: tgtd, the Linux SCSI target framework's daemon, started by this
# script on 127.0.0.1, emulates a DVD writer holding a blank DVD+R (a LUN of
# device type cd backed by an empty file); qemu's iSCSI driver hands that LUN
# to the guest by pass-through (scsi-generic on virtio-scsi), where the
# kernel's sr and sg drivers take it as a CD/DVD drive. In the guest the
# statically linked vrlb-cli (--guest-cli) runs `info` and `burn --verify` of
# a folder through SG_IO; on the host xorriso, isoinfo and bsdtar read the
# backing file and every file must equal its source. tgt's own limits, which
# the test takes as they are: any CLOSE TRACK/SESSION finalises its disc,
# MODE SELECT is accepted and ignored (no write parameters), there is no
# simulated write.
#
#   run_vm.sh --probe PATH [--work DIR] [--cache DIR] [--cli PATH] [--guest-cli PATH]
#             [--cases "ide scsi empty multicd multidvd multidvdplusr multibdr multijoliet tgt"]
#
# Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed): no qemu
# and no way to install it, no kernel to boot and no way to fetch it; for tgt
# also no tgt or no qemu iSCSI driver and no way to install them, or not root.
set -u -o pipefail

PROBE="" WORK="" CLI="" GUEST_CLI="" CASES="ide scsi empty multicd multidvd multidvdplusr multibdr multijoliet"
CACHE="${VRLB_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vrlb-vm}"
while [ $# -gt 0 ]; do
  case "$1" in
    --probe) PROBE="$2"; shift 2 ;;
    --work) WORK="$2"; shift 2 ;;
    --cache) CACHE="$2"; shift 2 ;;
    --cli) CLI="$2"; shift 2 ;;
    --guest-cli) GUEST_CLI="$2"; shift 2 ;;
    --cases) CASES="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$PROBE" ] || { echo "no probe program: '$PROBE'" >&2; exit 2; }
WORK="${WORK:-$(mktemp -d)}"
mkdir -p "$WORK" || { echo "cannot create $WORK" >&2; exit 2; }
mkdir -p "$CACHE" 2>/dev/null || CACHE="$WORK/cache"   # an unwritable home: keep the kernel with the build
mkdir -p "$CACHE" || { echo "cannot create $CACHE" >&2; exit 2; }
WORK=$(cd "$WORK" && pwd) CACHE=$(cd "$CACHE" && pwd) PROBE=$(realpath "$PROBE")
[ -z "$CLI" ] || CLI=$(realpath "$CLI")
[ -z "$GUEST_CLI" ] || GUEST_CLI=$(realpath "$GUEST_CLI")
TGT=0
for c in $CASES; do [ "$c" = tgt ] && TGT=1; done

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

# Modules for the IDE and the virtio-scsi CD drive and the ISO 9660 file
# system with Joliet names in UTF-8, in load order.
MODULES="scsi_common scsi_mod cdrom sr_mod sg libata ata_piix libahci ahci virtio_ring virtio
virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_scsi isofs nls_utf8"

apt_install() {  # package... ; only as root with apt
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null || return 1
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >"$WORK/apt.log" 2>&1
}

# --- tools -------------------------------------------------------------------
QEMU=qemu-system-x86_64
if ! command -v $QEMU >/dev/null; then
  apt_install qemu-system-x86 || skip "$QEMU is not installed and could not be installed (see $WORK/apt.log)"
fi
$QEMU -accel help 2>/dev/null | grep -qx tcg || skip "$QEMU offers no TCG software emulation"
if [ $TGT = 1 ]; then
  [ -x "$GUEST_CLI" ] || fail "the tgt case needs the statically linked vrlb-cli (--guest-cli)"
  [ "$(id -u)" = 0 ] || skip "tgtd needs root to run"
  if ! command -v tgtd >/dev/null || ! command -v tgtadm >/dev/null; then
    apt_install tgt || skip "tgt is not installed and could not be installed (see $WORK/apt.log)"
  fi
  # Without its iSCSI module qemu names no such driver.
  iscsi_driver() { ! $QEMU -drive driver=iscsi,help 2>&1 | grep -qi "unknown driver\|not found\|invalid"; }
  if ! iscsi_driver; then
    apt_install qemu-block-extra && iscsi_driver ||
      skip "qemu has no iSCSI driver and qemu-block-extra could not be installed (see $WORK/apt.log)"
  fi
  command -v isoinfo >/dev/null || apt_install genisoimage || skip "isoinfo is needed to read the backing file"
  command -v bsdtar >/dev/null || apt_install libarchive-tools || skip "bsdtar is needed to read the backing file"
fi

# --- kernel and busybox, fetched once into the cache ---------------------------
KDIR="$CACHE/kernel"
fetch_kernel() {
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    { echo "apt-get or dpkg-deb is missing" >"$WORK/download.log"; return 1; }
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$pkg" ] || { echo "apt-cache names no kernel package for linux-image-amd64" >"$WORK/download.log"; return 1; }
  local tmp="$CACHE/download.$$"
  rm -rf "$tmp" && mkdir -p "$tmp" || return 1
  (cd "$tmp" && apt-get download "$pkg" busybox-static >"$WORK/download.log" 2>&1) || { rm -rf "$tmp"; return 1; }
  dpkg-deb -x "$tmp"/linux-image-*.deb "$tmp/k" && dpkg-deb -x "$tmp"/busybox-static_*.deb "$tmp/b" || { rm -rf "$tmp"; return 1; }
  local new="$KDIR.new"
  rm -rf "$new" && mkdir -p "$new/modules"
  cp "$tmp"/k/boot/vmlinuz-* "$new/vmlinuz" && cp "$tmp/b/bin/busybox" "$new/busybox" || { rm -rf "$tmp" "$new"; return 1; }
  local m f
  for m in $MODULES; do
    f=$(find "$tmp/k/lib/modules" -name "$m.ko*" | head -n 1)
    [ -n "$f" ] || { echo "module $m missing from $pkg" >&2; rm -rf "$tmp" "$new"; return 1; }
    cp "$f" "$new/modules/"
  done
  echo "$pkg" >"$new/package"
  rm -rf "$tmp" "$KDIR" && mv "$new" "$KDIR"
}
have_modules() {
  local m
  for m in $MODULES; do ls "$KDIR/modules/$m.ko"* >/dev/null 2>&1 || return 1; done
}
# A cache from before a module joined the list is fetched again.
if [ ! -s "$KDIR/vmlinuz" ] || [ ! -x "$KDIR/busybox" ] || ! have_modules; then
  fetch_kernel || skip "no kernel in $KDIR and it could not be fetched with apt-get download (see $WORK/download.log)"
fi
for m in $MODULES; do
  ls "$KDIR/modules/$m.ko"* >/dev/null 2>&1 || fail "module $m missing from the cached kernel in $KDIR"
done

# --- the medium: a small tree and its image --------------------------------------
SRC="$WORK/src"
rm -rf "$SRC" && mkdir -p "$SRC/docs/notes" "$SRC/data"
printf 'hello from the disc\n' >"$SRC/readme.txt"
: >"$SRC/empty.txt"
head -c 2048 /dev/zero | tr '\0' 'A' >"$SRC/data/sector.bin"
head -c 2049 /dev/zero | tr '\0' 'B' >"$SRC/data/sector_and_one.bin"
seq 1 40000 >"$SRC/data/numbers.txt"                # about 230 KB, several READ (10) chunks
for i in 1 2 3; do seq "$i" 7 3000 >"$SRC/docs/notes/note$i.txt"; done
printf 'a name longer than eight characters\n' >"$SRC/docs/A long file name.text"

IMAGE="$WORK/medium.iso"
rm -f "$IMAGE"
MADE_BY=""
# Our own image builder first; a peer only when it is not there or fails.
if [ -n "$CLI" ] && [ -x "$CLI" ]; then
  if XDG_CONFIG_HOME="$WORK/config" "$CLI" image -q --save-path contents -V VRLBVM -o "$IMAGE" "$SRC" \
      >"$WORK/cli.log" 2>&1 && [ -s "$IMAGE" ]; then
    MADE_BY="vrlb-cli"
  else
    echo "warning: vrlb-cli could not build the image (see $WORK/cli.log); using a peer tool"
    rm -f "$IMAGE"
  fi
fi
if [ -z "$MADE_BY" ]; then
  if command -v genisoimage >/dev/null; then
    genisoimage -quiet -J -V VRLBVM -o "$IMAGE" "$SRC" && MADE_BY=genisoimage
  elif command -v xorriso >/dev/null; then
    xorriso -as mkisofs -quiet -J -V VRLBVM -o "$IMAGE" "$SRC" 2>/dev/null && MADE_BY=xorriso
  fi
fi
[ -n "$MADE_BY" ] || skip "no image builder (vrlb-cli, genisoimage or xorriso)"
command -v xorriso >/dev/null || apt_install xorriso || skip "xorriso is needed to list the files of the image"
echo "medium: $IMAGE made by $MADE_BY"

# "<start sector> <size> <path>" for every file, as an independent reader sees it.
MANIFEST="$WORK/manifest.txt"
xorriso -indev "$IMAGE" -find / -type f -exec report_lba -- 2>/dev/null |
  sed -n "s|^File data lba: *[0-9]* , *\([0-9]*\) , *[0-9]* , *\([0-9]*\) , '/\(.*\)'\$|\1 \2 \3|p" >"$MANIFEST"
NFILES=$(wc -l <"$MANIFEST")
[ "$NFILES" -eq "$(cd "$SRC" && find . -type f | wc -l)" ] || fail "the image lists $NFILES files, the source has more or fewer"
SECTORS=$(( $(stat -c %s "$IMAGE") / 2048 ))
NDESC=0
while :; do
  t=$(od -An -tu1 -j $(( (16 + NDESC) * 2048 )) -N1 "$IMAGE" | tr -d ' ')
  NDESC=$((NDESC + 1))
  [ "$t" = 255 ] || [ -z "$t" ] && break
done

# --- the multisession discs: three sessions burned by vrlb-cli into the
# emulated drive, on a CD-R and on a DVD-R, each importing the one before and
# adding files ---------------------------------------------------------------------
MULTI="$WORK/multi"
MULTI_CASES=""
multi_sources() {
  rm -rf "$MULTI" && mkdir -p "$MULTI"
  local k
  : >"$MULTI/files"
  for k in 1 2 3; do
    mkdir -p "$MULTI/s$k/dir$k"
    seq "$k" 3 30000 >"$MULTI/s$k/numbers$k.txt"
    head -c $((2048 * k + 7)) /dev/urandom >"$MULTI/s$k/dir$k/data.bin"
    printf 'session %s\n' "$k" >"$MULTI/s$k/Grüße $k.txt"
    # Twelve levels of folders in the first session, three more below its
    # eleventh in the third: deeper than ISO 9660 goes, moved into rr_moved
    # there and shown where they are through Rock Ridge.
    if [ "$k" != 2 ]; then
      local deep="$MULTI/s$k" i
      for i in $(seq 1 $((k == 1 ? 12 : 11))); do
        deep="$deep/deep$i"
        [ "$k" = 1 ] && { mkdir -p "$deep" && printf 'level %s\n' "$i" >"$deep/level$i.txt"; }
      done
      if [ "$k" = 1 ]; then printf 'bottom\n' >"$deep/bottom.txt"; else
        mkdir -p "$deep/more/deeper/deepest" && printf 'later\n' >"$deep/more/deeper/deepest/later.txt"
      fi
    fi
    (cd "$MULTI/s$k" && find . -type f | sed "s|^\./|s$k |") >>"$MULTI/files"
  done
  # Rock Ridge in the first session: modes, times, a long name and links,
  # which the kernel must show in every session (the later ones import them).
  printf '#!/bin/sh\n' >"$MULTI/s1/run.sh" && chmod 755 "$MULTI/s1/run.sh"
  printf 'private\n' >"$MULTI/s1/private.txt" && chmod 600 "$MULTI/s1/private.txt"
  printf 'long\n' >"$MULTI/s1/$(printf 'L%.0s' $(seq 200)).txt"
  touch -d @1 "$MULTI/s1/numbers1.txt"
  # The guest kernel's ISO 9660 driver keeps recorded times in 32 bits
  # (2155 comes back as 2019): the latest it can show. The host's readers
  # test 2155.
  touch -d '2038-01-19 03:14:07 UTC' "$MULTI/s1/dir1/data.bin"
  ln -s numbers1.txt "$MULTI/s1/link1"
  ln -s /etc/passwd "$MULTI/s1/absolute"
  ln -s dir1 "$MULTI/s1/tofolder"
  # A FIFO, and a device the first burn adds by path (none can be made
  # unprivileged): recorded by type and numbers, carried by every session.
  mkfifo "$MULTI/s1/pipe"
  (cd "$MULTI/s1" && find . -type f | sed 's|^\./||') |
    while read -r p; do
      m=$(stat -c %a "$MULTI/s1/$p")
      # Recorded as other writers' rationalised mode: read for all, execute for all where any.
      r=444; [ $((0$m & 0111)) -ne 0 ] && r=555
      echo "s1 $r $(stat -c %Y "$MULTI/s1/$p") $p"
    done >"$MULTI/stats"
  (cd "$MULTI/s1" && find . -type l | sed 's|^\./||') | while read -r p; do
    echo "s1 -> $(readlink "$MULTI/s1/$p") $p"
  done >>"$MULTI/stats"
}
burn_multi() {  # case medium
  local dir="$MULTI/$1" k import=()
  mkdir -p "$dir"
  printf 'scale = 0.001\n[drive 1:0:0]\nvendor = VRLB\nproduct = VIRTUAL WRITER\nrevision = 1.00\ntype = 05\nletter = E\nmedium = %s\ntray = closed\n' \
    "$2" >"$dir/vdrive.conf"
  local drive="vdrive:$dir/vdrive.conf.state"
  for k in 1 2 3; do
    local extra=()
    [ "$k" = 1 ] && extra=(/dev/null)
    XDG_CONFIG_HOME="$WORK/config" "$CLI" burn -q --drive "$drive" "${import[@]}" "$MULTI/s$k" "${extra[@]}" >"$dir/burn$k.log" 2>&1 ||
      { echo "$1: burning session $k failed:"; cat "$dir/burn$k.log"; return 1; }
    import=(--import-session last)
  done
  "$CLI" info --drive "$drive" >"$dir/info.txt" 2>&1 || { cat "$dir/info.txt"; return 1; }
  sed -n 's/^ *session \([0-9]*\): start \([0-9]*\),.*/\1 \2/p' "$dir/info.txt" >"$MULTI/sessions.$1"
  [ "$(wc -l <"$MULTI/sessions.$1")" = 3 ] || { echo "$1: info shows no three sessions:"; cat "$dir/info.txt"; return 1; }
  [ -s "$dir/vdrive.conf.state.1_0_0.sectors" ] || { echo "$1: no sectors file"; return 1; }
  echo "$1: sessions at $(awk '{printf "%s ", $2}' "$MULTI/sessions.$1")"
}
multi_disc() { echo "$MULTI/$1/vdrive.conf.state.1_0_0.sectors"; }
# A disc made without Rock Ridge (genisoimage -J) and a second session of
# vrlb-cli with Rock Ridge importing it: the kernel takes Rock Ridge then, and
# must show the old files under their Joliet names with the mode it gave them
# before (r-xr-xr-x), beside the new ones.
burn_joliet() {  # case
  local dir="$MULTI/$1" src="$MULTI/joliet"
  rm -rf "$src" && mkdir -p "$src/s1/Long Folder Name" "$src/s2/Long Folder Name" "$dir"
  printf 'old long\n' >"$src/s1/Long Folder Name/A long file name.txt"
  printf 'no extension\n' >"$src/s1/README"
  printf 'new\n' >"$src/s2/new file.txt"
  printf 'new inside\n' >"$src/s2/Long Folder Name/added inside.txt"
  (cd "$src" && for k in 1 2; do (cd "s$k" && find . -type f | sed "s|^\./|s$k |"); done) >"$src/files"
  (cd "$src/s1" && find . -type f | sed 's|^\./||') | while read -r p; do
    echo "s1 555 $(stat -c %Y "$src/s1/$p") $p"
  done >"$src/stats"
  genisoimage -quiet -J -o "$src/s1.iso" "$src/s1" || { echo "$1: genisoimage failed"; return 1; }
  printf 'scale = 0.001\n[drive 1:0:0]\nvendor = VRLB\nproduct = VIRTUAL WRITER\nrevision = 1.00\ntype = 05\nletter = E\nmedium = cdr\ntray = closed\n' >"$dir/vdrive.conf"
  local drive="vdrive:$dir/vdrive.conf.state"
  XDG_CONFIG_HOME="$WORK/config" "$CLI" burn-image -q --drive "$drive" "$src/s1.iso" >"$dir/burn1.log" 2>&1 &&
    XDG_CONFIG_HOME="$WORK/config" "$CLI" burn -q --drive "$drive" --import-session last "$src/s2" >"$dir/burn2.log" 2>&1 ||
    { echo "$1: burning failed:"; cat "$dir"/burn*.log; return 1; }
  "$CLI" info --drive "$drive" >"$dir/info.txt" 2>&1 || { cat "$dir/info.txt"; return 1; }
  sed -n 's/^ *session \([0-9]*\): start \([0-9]*\),.*/\1 \2/p' "$dir/info.txt" >"$MULTI/sessions.$1"
  [ "$(wc -l <"$MULTI/sessions.$1")" = 2 ] || { echo "$1: info shows no two sessions:"; cat "$dir/info.txt"; return 1; }
}
for c in $CASES; do
  case "$c" in multi*) MULTI_CASES="$MULTI_CASES $c" ;; esac
done
if [ -n "$MULTI_CASES" ]; then
  [ -n "$CLI" ] && [ -x "$CLI" ] || fail "the multisession cases need vrlb-cli (--cli)"
  multi_sources
  for c in $MULTI_CASES; do
    case "$c" in
      multicd) medium=cdr ;;
      multidvd) medium=dvdr ;;
      multidvdplusr) medium=dvd+r ;;
      multibdr) medium=bd-r ;;
      multijoliet) burn_joliet "$c" || fail "could not burn the $c disc"; continue ;;
      *) fail "no such case: $c" ;;
    esac
    burn_multi "$c" "$medium" || fail "could not burn the $c disc with vrlb-cli"
  done
fi

# --- the initial RAM file system ------------------------------------------------
ROOT="$WORK/initramfs"
rm -rf "$ROOT" && mkdir -p "$ROOT/bin" "$ROOT/lib/modules" "$ROOT/proc" "$ROOT/sys" "$ROOT/dev"
cp "$KDIR/busybox" "$ROOT/bin/busybox"
cp "$KDIR"/modules/* "$ROOT/lib/modules/"
cp "$PROBE" "$ROOT/bin/vm_probe"
if [ $TGT = 1 ]; then
  cp "$GUEST_CLI" "$ROOT/bin/vrlb-cli"
  mkdir -p "$ROOT/tmp"
  # Each command's output, line by line, then its exit code.
  cat >"$ROOT/tgt.sh" <<'SCRIPT'
#!/bin/busybox sh
export HOME=/tmp XDG_CONFIG_HOME=/tmp/config
mkdir -p /tmp/config
run() {
  tag=$1; shift
  /bin/vrlb-cli "$@" >/tmp/out 2>&1
  rc=$?
  sed "s/^/VRLB $tag: /" /tmp/out
  echo "VRLB $tag exit $rc"
}
run drives drives
run info info
run burn burn --verify /src
run after info
SCRIPT
  chmod +x "$ROOT/tgt.sh"
fi
cp "$IMAGE" "$ROOT/medium.iso"
cp "$MANIFEST" "$ROOT/manifest.txt"
cp -r "$SRC" "$ROOT/src"
if [ -n "$MULTI_CASES" ]; then
  mkdir -p "$ROOT/multi" "$ROOT/mnt"
  cp -a "$MULTI"/s1 "$MULTI"/s2 "$MULTI"/s3 "$MULTI/files" "$MULTI/stats" "$MULTI"/sessions.* "$ROOT/multi/"
  [ -d "$MULTI/joliet" ] && cp -a "$MULTI/joliet" "$ROOT/multi/joliet"
  # Each session mounted from its own start: it must hold the files of every
  # session up to it, old files reached through the imported tree.
  cat >"$ROOT/multi.sh" <<'SCRIPT'
#!/bin/busybox sh
c=$(sed -n 's/.*vrlbcase=\([a-z]*\).*/\1/p' /proc/cmdline)
base=/multi
[ "$c" = multijoliet ] && base=/multi/joliet
while read -r k start; do
  if ! mount -t iso9660 -o ro,sbsector="$start",iocharset=utf8 /dev/sr0 /mnt; then
    echo "VRLB mount session $k failed"
    continue
  fi
  files=0 same=0
  while read -r s path; do
    [ "${s#s}" -le "$k" ] || continue
    files=$((files + 1))
    cmp -s "/mnt/$path" "$base/$s/$path" && same=$((same + 1)) || echo "VRLB session $k: $path differs or is missing"
  done <$base/files
  echo "VRLB mount session $k files $files equal $same"
  # The Rock Ridge fields as the kernel shows them: mode and time, link targets.
  n=0 same=0
  while read -r s a b path; do
    n=$((n + 1))
    if [ "$a" = "->" ]; then
      [ "$(readlink "/mnt/$path")" = "$b" ] && same=$((same + 1)) || echo "VRLB session $k: link $path is $(readlink "/mnt/$path")"
    else
      got=$(stat -c '%a %Y' "/mnt/$path")
      [ "$got" = "$a $b" ] && same=$((same + 1)) || echo "VRLB session $k: $path is $got, not $a $b"
    fi
  done <$base/stats
  echo "VRLB rock ridge session $k fields $n equal $same"
  # The folder the deep ones are kept in is there, as with other writers'
  # discs, and shows none of them.
  if [ "$c" = multijoliet ]; then umount /mnt; continue; fi
  echo "VRLB special session $k $(stat -c '%A %t %T' /mnt/null) $(stat -c %A /mnt/pipe)"
  if [ -d /mnt/rr_moved ]; then echo "VRLB moved session $k shown $(ls -A /mnt/rr_moved | wc -l)"; else echo "VRLB moved session $k absent"; fi
  umount /mnt
done </multi/sessions.$c
SCRIPT
  chmod +x "$ROOT/multi.sh"
fi
{
  echo '#!/bin/busybox sh'
  echo '/bin/busybox --install -s /bin'
  echo 'mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev'
  echo 'exec >/dev/console 2>&1 </dev/console'
  echo "for m in $(echo $MODULES); do insmod /lib/modules/\$m.ko* || echo \"VRLB insmod \$m failed\"; done"
  echo 'i=0; while [ ! -e /sys/class/block/sr0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done'
  echo 'echo; echo "VRLB begin $(cut -d" " -f1 /proc/uptime)"'
  echo 'if grep -q vrlbcase=multi /proc/cmdline; then /multi.sh; elif grep -q vrlbcase=tgt /proc/cmdline; then /tgt.sh; else /bin/vm_probe /medium.iso /manifest.txt /src; fi'
  echo 'echo "VRLB exit $?"; echo "VRLB uptime $(cut -d" " -f1 /proc/uptime)"'
  echo 'poweroff -f'
} >"$ROOT/init"
chmod +x "$ROOT/init"
INITRD="$WORK/initramfs.cpio.gz"
if command -v cpio >/dev/null; then
  (cd "$ROOT" && find . | cpio -o -H newc --quiet) | gzip -1 >"$INITRD"
else
  (cd "$ROOT" && find . | "$KDIR/busybox" cpio -o -H newc) | gzip -1 >"$INITRD"
fi || fail "could not build the initial RAM file system"

# --- boot ------------------------------------------------------------------------
boot() {  # case log
  local drive
  case "$1" in
    ide) drive=(-drive "file=$IMAGE,format=raw,media=cdrom,if=ide,readonly=on") ;;
    scsi) drive=(-device virtio-scsi-pci,id=scsi0 -drive "file=$IMAGE,format=raw,if=none,id=cd0,media=cdrom,readonly=on"
                 -device scsi-cd,drive=cd0,bus=scsi0.0) ;;
    empty) drive=(-drive "if=ide,media=cdrom") ;;
    multi*) drive=(-drive "file=$(multi_disc "$1"),format=raw,media=cdrom,if=ide,readonly=on") ;;
    tgt) drive=(-device virtio-scsi-pci,id=scsi0
                -drive "driver=iscsi,transport=tcp,portal=127.0.0.1:$TGT_PORT,target=$TGT_IQN,lun=1,if=none,id=cd0,initiator-name=$TGT_IQN:guest"
                -device scsi-generic,drive=cd0,bus=scsi0.0) ;;
  esac
  timeout 900 $QEMU -nodefaults -nographic -serial stdio -no-reboot -accel tcg -m 256 \
    -kernel "$KDIR/vmlinuz" -initrd "$INITRD" -append "console=ttyS0 panic=-1 quiet loglevel=3 vrlbcase=$1" \
    "${drive[@]}" </dev/null 2>&1 | tr -d '\r' >"$2"
}

# The lines each machine must print. The drives are qemu's: an ATAPI drive
# ("QEMU DVD-ROM") on the PIIX IDE controller, whose two ports become SCSI
# hosts 0 and 1, and a virtio-scsi "QEMU CD-ROM" on the next host, 2. Either
# is the only host with a drive, so adapter 0.
expect() {  # case
  if [ "$1" = tgt ]; then
    # tgt's blank DVD+R (profile 001Bh) by its MMC name, written and verified
    # through the guest's SG_IO, then one session on it.
    cat <<LINES
VRLB drives exit 0
VRLB info: medium: DVD+R (DVD+R), blank
VRLB info exit 0
VRLB burn: verified: every file reads back as its source
VRLB burn exit 0
VRLB after: sessions: 1
VRLB after exit 0
LINES
    return
  fi
  if [ "$1" = multijoliet ]; then
    local k n
    for k in 1 2; do
      n=$(awk -v k="$k" '{ if (substr($1, 2) + 0 <= k) n++ } END { print n }' "$MULTI/joliet/files")
      echo "VRLB mount session $k files $n equal $n"
      n=$(wc -l <"$MULTI/joliet/stats")
      echo "VRLB rock ridge session $k fields $n equal $n"
    done
    return
  fi
  if [ "${1#multi}" != "$1" ]; then
    local k n
    for k in 1 2 3; do
      n=$(awk -v k="$k" '{ if (substr($1, 2) + 0 <= k) n++ } END { print n }' "$MULTI/files")
      echo "VRLB mount session $k files $n equal $n"
      n=$(wc -l <"$MULTI/stats")
      echo "VRLB rock ridge session $k fields $n equal $n"
      echo "VRLB special session $k cr--r--r-- $(stat -c '%t %T' /dev/null) pr--r--r--"
      echo "VRLB moved session $k shown 0"
    done
    return
  fi
  local addr=0:0:0 host=0:0:0 model="QEMU DVD-ROM    " resp=F0 adapters=1
  if [ "$1" = scsi ]; then host=2:0:0 model="QEMU CD-ROM     " resp=70; fi
  local ha=${addr%%:*}
  cat <<LINES
VRLB bind QKASPI32
VRLB devices 1
VRLB device $addr,C: QEMU    ${model}2.5+
VRLB selected $addr letter C
VRLB by letter yes $addr C:
VRLB drive C: $addr QEMU    ${model}2.5+
VRLB address sysfs $host idlun $host
VRLB drives 1 adapters $adapters support 010$adapters
VRLB ha $ha status 01 identifier SPTI $ha
VRLB devtype 05
VRLB inquiry type 05 QEMU    
VRLB modesense 2A current page 2A bytes2-3 3B 00
VRLB trackinfo fail 05/20/00 resp $resp
VRLB formatcapacities fail 05/20/00 resp $resp
VRLB closefh closed yes same yes
VRLB rebind QKASPI32 drive kept same yes
VRLB no address C: 1:0:0 adapters 2 same yes
VRLB end
VRLB exit 0
LINES
  # The ATAPI drive refuses the default values of the capabilities page
  # (INVALID FIELD IN CDB); the library takes the set from the current values.
  case "$1" in
    ide|empty) cat <<LINES
VRLB modesense 2A default fail 05/24/00 resp F0
VRLB capabilities read ReadCDR ReadCDRW ReadDVD ReadDVDR ReadDVDRAM
VRLB speeds read max 4 current 4 write max 0 current 0
LINES
      ;;
    scsi) cat <<LINES
VRLB modesense 2A default page 2A bytes2-3 3B 00
VRLB capabilities read ReadCDR ReadCDRW ReadDVD ReadDVDR ReadDVDRAM
VRLB speeds read max 50 current 16 write max 16 current 16
LINES
      ;;
  esac
  case "$1" in
    ide|scsi) cat <<LINES
VRLB disc ready 1 name CD-ROM profile 0008 capacity 0 blocks 0 length 2048 sessions 1-1 status 2 state 3 rewritable 0
VRLB disctype 1 CD-ROM
VRLB sessions 1 used $((SECTORS - 1))
VRLB readtoc tracks 1-1 track1 0 leadout $SECTORS
VRLB descriptors $NDESC equal $NDESC
VRLB files $NFILES equal $NFILES
VRLB import files $NFILES equal $NFILES
VRLB ready yes
VRLB capacity $SECTORS 2048
VRLB toc first 1 last 1 track1 0 leadout $SECTORS
LINES
      ;;
    empty) cat <<LINES
VRLB disc ready 0 name  profile 0000 capacity 0 blocks 0 length 0 sessions 0-0 status 0 state 0 rewritable 0
VRLB disctype 0 UNKNOWN
VRLB sessions 0 used 0
VRLB total 0
VRLB readtoc fail NOT READY (MEDIUM NOT PRESENT)
VRLB ready no 02/3A/00 resp F0
VRLB capacity fail 02/3A/00 resp F0
VRLB import fail NOT READY (MEDIUM NOT PRESENT)
LINES
      ;;
  esac
  # The ATAPI drive takes the READ TOC format only from the old ATAPI bits of
  # byte 9 and answers format 0 otherwise (one track: 18 bytes of data). So the
  # ATIP request (format 4 in byte 2) returns the TOC, with the track numbers
  # 01 01 in the ATIP's reserved bytes 2-3; the library takes that as no ATIP,
  # as it does the SCSI drive's refusal of format 4, and the total falls back
  # to the used blocks on both.
  case "$1" in
    ide) cat <<LINES
VRLB toc session via byte2 length 18
VRLB toc session via byte9 length 10
VRLB total $((SECTORS - 1))
LINES
      ;;
    scsi) cat <<LINES
VRLB toc session via byte2 length 10
VRLB total $((SECTORS - 1))
LINES
      ;;
  esac
}

# --- the iSCSI target: tgtd on 127.0.0.1 with a blank DVD+R ----------------------
TGT_PID="" TGT_CONTROL="" TGT_PORT="" TGT_IQN="iqn.2026-12.test.vrlb:dvdwriter"
TGT_DISC="$WORK/tgt-disc.img"
stop_tgt() {
  [ -n "$TGT_PID" ] || return 0
  # tgtd does not end on SIGTERM: it ends when its system is deleted, which
  # takes deleting the target first.
  tgtadm -C "$TGT_CONTROL" --lld iscsi --op delete --mode target --tid 1 --force >/dev/null 2>&1
  tgtadm -C "$TGT_CONTROL" --lld iscsi --op delete --mode system >/dev/null 2>&1
  local i=0
  while kill -0 "$TGT_PID" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$TGT_PID" 2>/dev/null
  wait "$TGT_PID" 2>/dev/null
  TGT_PID=""
}
start_tgt() {
  rm -f "$TGT_DISC" && : >"$TGT_DISC"   # an empty file: tgt's blank DVD+R
  # A control socket and a port of this run's own, so that a tgtd of the
  # system or of another run is left alone.
  TGT_CONTROL=$(( $$ % 900 + 100 ))
  TGT_PORT=$(( $$ % 20000 + 33000 ))
  tgtd -f -C "$TGT_CONTROL" --iscsi portal="127.0.0.1:$TGT_PORT" >"$WORK/tgtd.log" 2>&1 &
  TGT_PID=$!
  trap stop_tgt EXIT
  local i=0
  until tgtadm -C "$TGT_CONTROL" --op show --mode system >/dev/null 2>&1; do
    kill -0 "$TGT_PID" 2>/dev/null && [ $i -lt 100 ] || { cat "$WORK/tgtd.log"; return 1; }
    sleep 0.1; i=$((i + 1))
  done
  tgtadm -C "$TGT_CONTROL" --lld iscsi --op new --mode target --tid 1 -T "$TGT_IQN" &&
    tgtadm -C "$TGT_CONTROL" --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 --device-type cd \
      -b "$TGT_DISC" &&
    tgtadm -C "$TGT_CONTROL" --lld iscsi --op bind --mode target --tid 1 -I 127.0.0.1 >>"$WORK/tgtd.log" 2>&1
}
# Every file of the source read back from the backing file by three readers.
check_tgt_disc() {
  local out="$WORK/tgt-read" ok=0 f n
  rm -rf "$out" && mkdir -p "$out/xorriso" "$out/bsdtar" "$out/isoinfo"
  [ -s "$TGT_DISC" ] || { echo "case tgt: the backing file is empty: nothing reached the disc"; return 1; }
  xorriso -abort_on FAILURE -indev "$TGT_DISC" -osirrox on -extract / "$out/xorriso" >"$WORK/tgt-xorriso.log" 2>&1 ||
    { echo "case tgt: xorriso cannot read the disc:"; tail -n 5 "$WORK/tgt-xorriso.log"; ok=1; }
  bsdtar -xf "$TGT_DISC" -C "$out/bsdtar" >"$WORK/tgt-bsdtar.log" 2>&1 ||
    { echo "case tgt: bsdtar cannot read the disc:"; tail -n 5 "$WORK/tgt-bsdtar.log"; ok=1; }
  n=0
  while IFS= read -r f; do
    n=$((n + 1))
    mkdir -p "$out/isoinfo/$(dirname "$f")"
    # The Joliet name as recorded, with its version (";1"), else without.
    isoinfo -i "$TGT_DISC" -J -x "/$f;1" >"$out/isoinfo/$f" 2>>"$WORK/tgt-isoinfo.log" ||
      { echo "case tgt: isoinfo cannot extract /$f"; ok=1; }
    [ -s "$out/isoinfo/$f" ] || isoinfo -i "$TGT_DISC" -J -x "/$f" >"$out/isoinfo/$f" 2>>"$WORK/tgt-isoinfo.log"
  done < <(cd "$SRC" && find . -type f | sed 's|^\./||' | sort)
  local r
  for r in xorriso bsdtar isoinfo; do
    if diff -r "$SRC" "$out/$r" >"$WORK/tgt-diff-$r.log" 2>&1; then
      echo "case tgt: $r reads $n files, each equal to its source"
    else
      echo "case tgt: $r reads files that differ from the source:"; head -n 10 "$WORK/tgt-diff-$r.log"; ok=1
    fi
  done
  return $ok
}
if [ $TGT = 1 ]; then
  start_tgt || fail "tgtd could not be started with a DVD+R LUN (see $WORK/tgtd.log)"
  echo "tgt: tgtd on 127.0.0.1:$TGT_PORT, disc $TGT_DISC"
fi

# The machines run side by side: each emulates one processor in one thread.
start=$(date +%s)
machines=()
for c in $CASES; do
  boot "$c" "$WORK/$c.log" &
  machines+=($!)
done
wait "${machines[@]}"   # not tgtd, which runs until it is stopped
secs=$(( $(date +%s) - start ))
echo "machines done in ${secs}s"
tgt_failed=0
if [ $TGT = 1 ]; then
  stop_tgt
  check_tgt_disc || tgt_failed=1
fi

failed=0
for c in $CASES; do
  log="$WORK/$c.log"
  if ! grep -q '^VRLB begin ' "$log"; then
    echo "case $c: the machine did not reach the test program; console in $log"
    tail -n 20 "$log"
    failed=1
    continue
  fi
  missing=0
  while IFS= read -r line; do
    grep -Fxq -- "$line" "$log" || { echo "case $c: missing line: '$line'"; missing=1; }
  done < <(expect "$c")
  if [ $missing = 0 ]; then
    echo "case $c: passed ($(sed -n 's/^VRLB begin /test program at /p; s/^VRLB uptime /powered off at /p' "$log" | tr '\n' ' ')s of machine time)"
  else
    echo "case $c: console lines were:"; grep '^VRLB' "$log"
    failed=1
  fi
done
[ $tgt_failed = 0 ] || failed=1
[ $failed = 0 ] || fail "see above; logs in $WORK"
echo "PASSED: $CASES"
