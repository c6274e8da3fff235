#!/usr/bin/env bash
# Builds the device's firmware, both pulse ranges, for the tests that run it on a simulated
# ATmega328P (simavr; tests/device, part of the test build), fetches the boards' two serial
# bootloaders (scripts/fetch-bootloaders.sh), and prints the CMake options that name the .hex
# files, one a line. scripts/test.sh passes them to the configure of its test builds. Prints
# nothing, and says why on stderr, when the AVR tool chain or simavr is missing: the device
# tests are left out then. Without the bootloaders only their tests are left out.
# Folder: build/device-tests, or $SERVO_CAM_DEVICE_BUILD.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
build="${SERVO_CAM_DEVICE_BUILD:-$root/build/device-tests}"

need_tools avr-g++ avr-objcopy pkg-config
need_file /usr/lib/avr/include/avr/io.h avr-libc
if command -v pkg-config >/dev/null && ! pkg-config --exists simavr; then
  missing+=("simavr (pkg-config simavr)")
fi
skip_if_missing "packages gcc-avr binutils-avr avr-libc libsimavr-dev libelf-dev; the device tests are left out"

"$root/scripts/build-device.sh" "$build/firmware" >/dev/null
"$root/scripts/build-device.sh" --narrow "$build/firmware-narrow" >/dev/null
echo "-DSERVO_CAM_DEVICE_HEX=$build/firmware/servo-cam-device.hex"
echo "-DSERVO_CAM_DEVICE_NARROW_HEX=$build/firmware-narrow/servo-cam-device-narrow.hex"
if bootloaders="$("$root/scripts/fetch-bootloaders.sh")"; then
  echo "-DSERVO_CAM_OPTIBOOT_HEX=$bootloaders/optiboot_atmega328.hex"
  echo "-DSERVO_CAM_OLD_NANO_BOOTLOADER_HEX=$bootloaders/ATmegaBOOT_168_atmega328.hex"
else
  note_skip "the bootloader tests are SKIPPED, the bootloaders could not be had"
fi
