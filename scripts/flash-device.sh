#!/usr/bin/env bash
# Writes the device's firmware to a board with an ATmega328P through its serial bootloader,
# with avrdude (installed when missing). Builds the firmware first when it is not there.
#
# Usage: flash-device.sh [--old-nano] PORT
#   PORT        the board's serial device, /dev/ttyACM0 or /dev/ttyUSB0, say
#   --old-nano  for the bootloader of older Nano boards, which talks at 57600 baud instead of
#               the Uno's 115200
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--old-nano] PORT"

baud=115200
if [[ ${1:-} == --old-nano ]]; then
  baud=57600
  shift
fi
[[ $# -eq 1 && $1 != -* ]] || usage_error
port="$1"
hex="$root/build/device/servo-cam-device.hex"

[[ -f $hex ]] || "$root/scripts/build-device.sh"
"$root/scripts/install-deps.sh" only avrdude
exec avrdude -c arduino -p m328p -P "$port" -b "$baud" -D -U "flash:w:$hex:i"
