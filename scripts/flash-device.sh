#!/usr/bin/env bash
# Writes the device's firmware to a board with an ATmega328P through its serial bootloader,
# with avrdude (installed when missing), which verifies it too. Builds the firmware first when
# it is not there or its sources are newer. Close servo-cam and servo-cam-monitor first: the
# board's port is theirs while they run.
#
# Usage: flash-device.sh [--old-nano] [--narrow] PORT
#   PORT        the board's serial device, /dev/ttyACM0 or /dev/ttyUSB0, say
#   --old-nano  for the bootloader of older Nano boards, which talks at 57600 baud instead of
#               the 115200 of the Uno's and newer Nano's (optiboot)
#   --narrow    the build with pulses of 1000-2000 µs (build-device.sh --narrow)
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--old-nano] [--narrow] PORT"

baud=115200
narrow=()
name=servo-cam-device
while [[ ${1:-} == --* ]]; do
  case "$1" in
    --old-nano) baud=57600 ;;
    --narrow)
      narrow=(--narrow)
      name=servo-cam-device-narrow
      ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
  shift
done
[[ $# -eq 1 ]] || usage_error
port="$1"
out="$root/build/device"
hex="$out/$name.hex"

if [[ ! -c $port ]]; then
  say "no serial device at $port; is the board plugged in? (ls /dev/ttyACM* /dev/ttyUSB*)"
  exit 1
fi

if [[ ! -f $hex ]] || [[ -n "$(find "$root/device" "$root/scripts/build-device.sh" -newer "$hex" -print -quit)" ]]; then
  "$root/scripts/build-device.sh" "${narrow[@]}" "$out"
fi
"$root/scripts/install-deps.sh" only avrdude

# avrdude's own output goes to the terminal as ever; a copy is read for the hints below.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
avrdude -c arduino -p m328p -P "$port" -b "$baud" -D -U "flash:w:$hex:i" 2>&1 >&2 |
  tee "$log" >&2 || status=$?
if [[ $status -ne 0 ]]; then
  if grep -qi 'busy' "$log"; then
    say "$port is in use; close servo-cam or servo-cam-monitor and try again"
  elif grep -qi 'not in sync\|protocol error\|not responding' "$log"; then
    if [[ $baud -eq 115200 ]]; then
      say "no answer at 115200 baud; an older Nano's bootloader talks at 57600:" \
        "$0 --old-nano ${narrow[*]:+${narrow[*]} }$port"
    else
      say "no answer at 57600 baud; an Uno's or a newer Nano's bootloader" \
        "(optiboot) talks at 115200: $0 ${narrow[*]:+${narrow[*]} }$port"
    fi
  fi
  exit "$status"
fi
say "$hex written to the board at $port and verified"
