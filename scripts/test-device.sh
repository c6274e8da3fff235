#!/usr/bin/env bash
# Builds the device's firmware (both pulse ranges) and runs it on a simulated ATmega328P
# (simavr): the table of streams, the pulse timing, and servo-cam itself driving the simulated
# board on a virtual display. Skips (exit 0) when the AVR tool chain or simavr is missing.
# Build folder: build/device-tests, or $SERVO_CAM_DEVICE_BUILD.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SERVO_CAM_DEVICE_BUILD:-$root/build/device-tests}"
jobs="$(nproc)"

missing=()
for tool in avr-g++ avr-objcopy cmake ninja pkg-config; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -f /usr/lib/avr/include/avr/io.h ]] || missing+=("avr-libc")
if command -v pkg-config >/dev/null && ! pkg-config --exists simavr; then
  missing+=("simavr (pkg-config simavr)")
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "test-device: SKIPPED, missing ${missing[*]}" \
    "(packages gcc-avr binutils-avr avr-libc libsimavr-dev libelf-dev)"
  exit 0
fi

started=$SECONDS
"$root/scripts/build-device.sh" "$build/firmware" >/dev/null
"$root/scripts/build-device.sh" --narrow "$build/firmware-narrow" >/dev/null
cmake -S "$root/tests/device" -B "$build" -G Ninja \
  -DSERVO_CAM_DEVICE_HEX="$build/firmware/servo-cam-device.hex" \
  -DSERVO_CAM_DEVICE_NARROW_HEX="$build/firmware-narrow/servo-cam-device.hex" >/dev/null
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
result=passed
[[ $status -eq 0 ]] || result=FAILED
echo "test-device: $result in $((SECONDS - started)) s"
exit "$status"
