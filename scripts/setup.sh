#!/usr/bin/env bash
# Installs what building, testing and running need on a Debian 12 machine,
# only the packages that are missing. Run as root (or with sudo available).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  nettle-dev libpng-dev
  qt6-base-dev
  xorriso genisoimage libarchive-tools
  attr
  qemu-system-x86 qemu-block-extra tgt cpio
  xvfb xdotool x11-utils openbox dbus
  debootstrap wget dpkg-dev file desktop-file-utils
  ccache
  clang-tidy clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
