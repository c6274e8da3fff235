#!/usr/bin/env bash
# Cross-builds the project for aarch64 (scripts/build-arm64.sh) and runs its
# suites under qemu-user through CTest. The tests that start the built
# programs as child processes (CTest label starts_programs) are left out:
# an emulated program cannot start another one. Skips (exit 0) when the
# cross tools are missing and cannot be installed here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SERVO_CAM_ARM64_BUILD:-$root/build/arm64}"
export SERVO_CAM_ARM64_BUILD="$build"
starts_programs_label=starts_programs

missing=()
for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
can_install=false
if command -v apt-get >/dev/null && { [[ $(id -u) -eq 0 ]] || command -v sudo >/dev/null; }; then
  can_install=true
fi
if [[ ${#missing[@]} -gt 0 ]] && ! $can_install; then
  echo "test-arm64: SKIPPED, missing ${missing[*]} (packages g++-aarch64-linux-gnu," \
    "qemu-user-static) and no apt-get with root or sudo to install them"
  exit 0
fi
for tool in apt-get dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-arm64: SKIPPED, no $tool to fetch and unpack the arm64 packages with"
    exit 0
  fi
done

started=$SECONDS
"$root/scripts/build-arm64.sh"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE "$starts_programs_label" ||
  status=1
ctest --test-dir "$build" -N -L "$starts_programs_label" |
  sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p' | while read -r name; do
    echo "test-arm64: skipped under qemu-user (starts a built program as a child process): $name"
  done

result=passed
[[ $status -eq 0 ]] || result=FAILED
echo "test-arm64: $result in $((SECONDS - started)) s"
exit "$status"
