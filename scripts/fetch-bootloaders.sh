#!/usr/bin/env bash
# Puts the two serial bootloaders that ATmega328P boards ship with into a folder, for the
# simulated board's tests: optiboot_atmega328.hex (Uno, newer Nano; 115200 baud, boot section
# at 0x7E00) and ATmegaBOOT_168_atmega328.hex (older Nano; 57600 baud, at 0x7800). They come
# out of Debian's arduino-core-avr package: its package file is fetched with `apt-get download`
# and only these two files are taken out of it; the package is not installed and nothing else
# of it is used. Kept in the cache between runs.
#
# Usage: fetch-bootloaders.sh            prints the folder that holds them
# Fails, saying why on stderr, when the package cannot be had.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"

readonly package=arduino-core-avr
readonly inside=./usr/share/arduino/hardware/arduino/avr/bootloaders
readonly files=(optiboot/optiboot_atmega328.hex atmega/ATmegaBOOT_168_atmega328.hex)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam/bootloaders"

have_all() {
  local file
  for file in "${files[@]}"; do
    [[ -s "$cache/${file##*/}" ]] || return 1
  done
}

if ! have_all; then
  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    say "apt-get and dpkg-deb are needed to fetch $package"
    exit 1
  fi
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  # As root, apt would hand the download to its own unprivileged user, who cannot write here.
  sandbox=()
  [[ $(id -u) -eq 0 ]] && sandbox=(-o APT::Sandbox::User=root)
  download() { (cd "$scratch" && apt-get download -qq "${sandbox[@]}" "$package") >&2; }
  if ! download; then
    # A fresh machine may not have read its package lists yet.
    as_root=()
    [[ $(id -u) -ne 0 ]] && as_root=(sudo)
    if ! "${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=900 >&2 || ! download; then
      say "cannot download $package"
      exit 1
    fi
  fi
  deb=("$scratch"/"$package"_*.deb)
  mkdir -p "$scratch/out" "$cache"
  dpkg-deb --fsys-tarfile "${deb[0]}" |
    tar -x -C "$scratch/out" "${files[@]/#/$inside/}"
  for file in "${files[@]}"; do
    mv "$scratch/out/$inside/$file" "$cache/"
  done
fi
echo "$cache"
