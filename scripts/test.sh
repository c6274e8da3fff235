#!/usr/bin/env bash
# Builds servo-cam and runs every test: the suites of a plain build (with the
# device's firmware on a simulated board), the packager's build and its .deb,
# the Windows build under Wine, the arm64 cross build under qemu, and the
# suites again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
jobs="$(build_jobs)"

"$root/scripts/install-deps.sh" test

run_suite() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

mapfile -t device_options < <("$root/scripts/device-test-options.sh")
wait $!  # the firmware for the simulated board must build where its tools are
run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DSERVO_CAM_BENCHMARKS=ON "${device_options[@]}"
"$root/scripts/check-package.sh"
"$root/scripts/test-windows.sh"
"$root/scripts/test-arm64.sh"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSERVO_CAM_SANITIZE=ON \
  -DBUILD_TESTING=ON -DSERVO_CAM_BENCHMARKS=OFF "${device_options[@]}"
