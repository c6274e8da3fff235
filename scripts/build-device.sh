#!/usr/bin/env bash
# Builds the firmware for servo-cam's device: an ATmega328P at 16 MHz (Arduino Uno, Nano,
# Pro Mini 5 V). Installs the AVR tool chain when it is missing.
#
# Usage: build-device.sh [--narrow] [OUTPUT_FOLDER]
#   --narrow        pulses of 1000-2000 µs instead of 544-2400 µs, for servos that strain at
#                   the ends; written as servo-cam-device-narrow.elf and .hex, so that the
#                   name says which range a file holds
#   OUTPUT_FOLDER   where servo-cam-device.elf and .hex go; build/device by default
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--narrow] [OUTPUT_FOLDER]"

readonly mcu=atmega328p
readonly cpu_hertz=16000000UL
narrow=()
name=servo-cam-device
range="544-2400 µs"
if [[ ${1:-} == --narrow ]]; then
  narrow=(-DSERVO_CAM_DEVICE_NARROW_PULSES)
  name=servo-cam-device-narrow
  range="1000-2000 µs"
  shift
fi
[[ $# -le 1 && ${1:-} != -* ]] || usage_error
out="${1:-$root/build/device}"

"$root/scripts/install-deps.sh" only gcc-avr binutils-avr avr-libc
mkdir -p "$out"
elf="$out/$name.elf"
hex="$out/$name.hex"
# Built aside and moved in whole, so that nobody flashes a half-written file, even while
# another build of it runs.
scratch="$(mktemp -d "$out/.build.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

avr-g++ -mmcu="$mcu" -DF_CPU="$cpu_hertz" "${narrow[@]}" -I"$root/src/wire_format" -std=gnu++14 -Os -g \
  -Wall -Wextra -Werror -fno-exceptions -fno-rtti -fno-threadsafe-statics \
  -ffunction-sections -fdata-sections -Wl,--gc-sections \
  -o "$scratch/$name.elf" "$root"/device/*.cpp
avr-objcopy -O ihex -R .eeprom "$scratch/$name.elf" "$scratch/$name.hex"
mv "$scratch/$name.elf" "$elf"
mv "$scratch/$name.hex" "$hex"
avr-size "$elf"
echo "$script_name: built $hex (pulses of $range)"
