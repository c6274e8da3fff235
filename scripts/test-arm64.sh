#!/usr/bin/env bash
# Cross-builds the project for aarch64 (scripts/build-arm64.sh) and runs its
# suites under qemu-user through CTest. The tests that start the built
# programs as child processes (CTest label starts_programs) are left out:
# an emulated program cannot start another one. Skips (exit 0) when the
# cross tools are missing and cannot be installed here.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
build="${SERVO_CAM_ARM64_BUILD:-$root/build/arm64}"
export SERVO_CAM_ARM64_BUILD="$build"
starts_programs_label=starts_programs

# The cross tools are installed when missing, by whoever may: only then is their absence a skip.
need_tools apt-get dpkg-deb
skip_if_missing "fetches and unpacks the arm64 packages with them"
if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
  need_tools aarch64-linux-gnu-g++ qemu-aarch64-static
  skip_if_missing "packages g++-aarch64-linux-gnu qemu-user-static; no root or sudo to install them"
fi

"$root/scripts/build-arm64.sh"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(build_jobs)" -LE "$starts_programs_label" ||
  status=1
left_out="$(ctest --test-dir "$build" -N -L "$starts_programs_label" | grep -c '^ *Test *#' || true)"
note_skip "$left_out tests skipped under qemu-user: they start a built program as a child process" \
  "(ctest --test-dir $build -N -L $starts_programs_label lists them)"

report_result "$status"
