#!/usr/bin/env bash
# Writes the device's firmware to a board with an ATmega328P through its serial bootloader:
# builds the firmware first when it is not there or its sources are newer, installs avrdude
# when missing, then runs device/servo-cam-flash (the package's servo-cam-flash) on the build.
# The port is checked before anything is built or installed. Close servo-cam and servo-cam-monitor first: the board's port is theirs while they run.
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

arguments=("$@")
narrow=()
name=servo-cam-device
while [[ ${1:-} == --* ]]; do
  case "$1" in
    --old-nano) ;;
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
SERVO_CAM_FIRMWARE_DIR="$out" exec "$root/device/servo-cam-flash" "${arguments[@]}"
