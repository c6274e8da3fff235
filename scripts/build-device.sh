#!/usr/bin/env bash
# Builds the firmware for servo-cam's device: an ATmega328P at 16 MHz (Arduino Uno, Nano,
# Pro Mini 5 V). Installs the AVR tool chain when it is missing.
#
# Usage: build-device.sh [--narrow] [OUTPUT_FOLDER]
#   --narrow        pulses of 1000-2000 µs instead of 544-2400 µs, for servos that strain at
#                   the ends
#   OUTPUT_FOLDER   where servo-cam-device.elf and .hex go; build/device by default
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--narrow] [OUTPUT_FOLDER]"

readonly mcu=atmega328p
readonly cpu_hertz=16000000UL
narrow=()
if [[ ${1:-} == --narrow ]]; then
  narrow=(-DSERVO_CAM_DEVICE_NARROW_PULSES)
  shift
fi
[[ $# -le 1 && ${1:-} != -* ]] || usage_error
out="${1:-$root/build/device}"

"$root/scripts/install-deps.sh" only gcc-avr binutils-avr avr-libc
mkdir -p "$out"
elf="$out/servo-cam-device.elf"
hex="$out/servo-cam-device.hex"

avr-g++ -mmcu="$mcu" -DF_CPU="$cpu_hertz" "${narrow[@]}" -I"$root/src/wire_format" -std=gnu++14 -Os -g \
  -Wall -Wextra -Werror -fno-exceptions -fno-rtti -fno-threadsafe-statics \
  -ffunction-sections -fdata-sections -Wl,--gc-sections \
  -o "$elf" "$root"/device/*.cpp
avr-objcopy -O ihex -R .eeprom "$elf" "$hex"
avr-size "$elf"
echo "$script_name: built $hex"
