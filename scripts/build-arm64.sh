#!/usr/bin/env bash
# Cross-builds the whole project for 64-bit ARM Linux (aarch64: a Raspberry Pi 4
# or 5 on a Debian-based system, say) on an x86-64 Debian or Ubuntu machine:
# servo-cam, servo-cam-monitor, the libraries, the tests and the benchmark,
# warnings as errors. Installs the cross compiler and qemu-user when missing,
# and makes the arm64 sysroot (scripts/arm64-sysroot.sh). Build folder:
# build/arm64, or $SERVO_CAM_ARM64_BUILD.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
build="${SERVO_CAM_ARM64_BUILD:-$root/build/arm64}"

"$root/scripts/install-deps.sh" only cmake ninja-build g++-aarch64-linux-gnu qemu-user-static
sysroot="$("$root/scripts/arm64-sysroot.sh")"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DSERVO_CAM_ARM64_SYSROOT="$sysroot" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
