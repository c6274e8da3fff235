#!/usr/bin/env bash
# Cross-builds the whole project for 64-bit ARM Linux (aarch64: a Raspberry Pi 4
# or 5 on a Debian-based system, say) on an x86-64 Debian or Ubuntu machine:
# servo-cam, servo-cam-monitor, the libraries, the tests and the benchmark,
# warnings as errors. Then the package build/arm64/servo-cam_<version>_arm64.deb
# (built in build/arm64/package), checked by check-package.sh, which also makes
# the amd64 one. Installs the cross compiler and qemu-user when missing, and
# makes the arm64 sysroot (scripts/arm64-sysroot.sh). Build folder:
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
cmake --build "$build" -j "$(build_jobs)"

# The arm64 package, from a build of its own as a packager makes it (as
# check-package.sh does for amd64). The sysroot holds the arm64 libraries but
# not their packages' records, so dpkg-shlibdeps cannot tell which package
# each comes from: the Depends are carried from the amd64 package of the same
# sources (the same release's package names), once both builds are seen to
# need the same libraries. The dynamic loader, which aarch64 programs name
# (it holds the stack protector's guard there), is left out: it comes with
# libc6, as libc.so.6 does.
needed_libraries() {
  local program
  for program in "$@"; do
    readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
  done | grep -v '^ld-linux' | sort -u
}
"$root/scripts/check-package.sh"
native="$root/build/package"
native_debs=("$native"/servo-cam_*_amd64.deb)
package_build="$build/package"
cmake -S "$root" -B "$package_build" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DSERVO_CAM_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DSERVO_CAM_ARM64_SYSROOT="$sysroot" \
  -DSERVO_CAM_DEBIAN_BUILDFLAGS=ON -DSERVO_CAM_FIRMWARE=ON \
  -DSERVO_CAM_PACKAGE_DEPENDS="$(dpkg-deb -f "${native_debs[0]}" Depends)" >/dev/null
cmake --build "$package_build" -j "$(build_jobs)"
programs=(src/camera_view/servo-cam src/frame_monitor/servo-cam-monitor)
if [[ "$(needed_libraries "${programs[@]/#/$native/}")" != \
  "$(needed_libraries "${programs[@]/#/$package_build/}")" ]]; then
  echo "build-arm64: the arm64 programs need other libraries than the amd64 ones;" \
    "the amd64 package's Depends do not fit them" >&2
  exit 1
fi
rm -f "$build"/servo-cam_*.deb "$package_build"/servo-cam_*.deb
(cd "$package_build" && cpack -G DEB >/dev/null)
mv "$package_build"/servo-cam_*_arm64.deb "$build/"
debs=("$build"/servo-cam_*_arm64.deb)
SERVO_CAM_PACKAGE_EMULATOR="$(command -v qemu-aarch64-static) -L $sysroot" \
  "$root/scripts/check-package.sh" "${debs[0]}"
