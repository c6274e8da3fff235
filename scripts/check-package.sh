#!/usr/bin/env bash
# Builds servo-cam as a packager would (Release, no tests or benchmarks, the
# distribution's hardened build flags), makes the .deb and checks it: what it
# holds, its programs run from the unpacked package, and lintian with no
# error and no warning (its full output, informational tags too, is shown).
# Build folder: build/package.
#   check-package.sh            builds, makes and checks the package for this machine
#   check-package.sh FILE.deb   checks a package made elsewhere (build-arm64.sh's);
#                               SERVO_CAM_PACKAGE_EMULATOR (e.g. "qemu-aarch64-static -L
#                               SYSROOT") runs its programs when they are foreign
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[FILE.deb]"
[[ ${1:-} != -* ]] || usage_error "unknown argument '$1'"
[[ $# -le 1 ]] || usage_error "unknown argument '$2'"
build="$root/build/package"

fail() {
  say "FAILED: $*"
  exit 1
}

build_package() {
  cmake -S "$root" -B "$build" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DSERVO_CAM_BENCHMARKS=OFF -DSERVO_CAM_DEBIAN_BUILDFLAGS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
  cmake --build "$build" -j "$(nproc)"
  rm -f "$build"/servo-cam_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  [[ -z "$(find "$build" -name '*_test' -type f)" ]] || fail "tests were built without being asked"
}

# The ELF machine readelf names for a Debian architecture.
elf_machine() {
  case "$1" in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    arm64) echo "AArch64" ;;
    *) fail "no ELF machine known for architecture $1" ;;
  esac
}

check_contents() {
  local deb="$1" arch="$2" unpacked="$3" contents program file
  contents="$(dpkg-deb -c "$deb")"
  for file in usr/bin/servo-cam usr/bin/servo-cam-monitor usr/share/man/man1/servo-cam.1.gz \
    usr/share/man/man1/servo-cam-monitor.1.gz usr/share/doc/servo-cam/copyright \
    usr/share/doc/servo-cam/changelog.gz usr/share/doc/servo-cam/examples/99-servo-cam.rules; do
    grep -q "\./$file\$" <<<"$contents" || fail "$file is not in $deb"
  done
  for program in servo-cam servo-cam-monitor; do
    readelf -h "$unpacked/usr/bin/$program" | grep -q "Machine: *$(elf_machine "$arch")\$" ||
      fail "usr/bin/$program in $deb is not a program for $arch"
  done
  grep -q 'libopencv-highgui' <<<"$(dpkg-deb -f "$deb" Depends)" ||
    fail "Depends names no OpenCV runtime: $(dpkg-deb -f "$deb" Depends)"
}

# What a user of the installed package sees first.
check_programs() {
  local unpacked="$1" version="$2" status=0 errors page
  local run=()
  [[ -n ${SERVO_CAM_PACKAGE_EMULATOR:-} ]] && read -ra run <<<"$SERVO_CAM_PACKAGE_EMULATOR"
  errors="$(env -u DISPLAY -u WAYLAND_DISPLAY "${run[@]}" "$unpacked/usr/bin/servo-cam" \
    2>&1 >/dev/null)" || status=$?
  [[ $status -eq 1 && $errors == *"needs a desktop session"* ]] ||
    fail "servo-cam without a display: status $status, stderr: $errors"
  [[ "$("${run[@]}" "$unpacked/usr/bin/servo-cam-monitor" --version)" == \
    "servo-cam-monitor $version" ]] || fail "servo-cam-monitor --version does not say $version"
  for page in servo-cam servo-cam-monitor; do
    MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/$page.1.gz" 2>/dev/null |
      grep -q '/dev/ttyS18' || fail "man -l $page.1.gz does not show the port /dev/ttyS18"
  done
}

lint() {
  local deb="$1" status=0 output
  output="$(lintian -I --fail-on error,warning "$deb" 2>&1)" || status=$?
  output="$(grep -v 'running with root privileges' <<<"$output" || true)"
  say "lintian -I $(basename "$deb"):"
  sed 's/^/  /' <<<"${output:-(no tags)}"
  [[ $status -eq 0 ]] || fail "lintian found errors or warnings in $(basename "$deb")"
}

check_deb() {
  local deb="$1" arch version unpacked
  arch="$(dpkg-deb -f "$deb" Architecture)"
  version="$(dpkg-deb -f "$deb" Version)"
  unpacked="$(mktemp -d)"
  # shellcheck disable=SC2064
  trap "rm -rf '$unpacked'" EXIT
  dpkg-deb -x "$deb" "$unpacked"
  check_contents "$deb" "$arch" "$unpacked"
  check_programs "$unpacked" "$version"
  lint "$deb"
  say "passed, $(basename "$deb") (Architecture: $arch," \
    "Depends: $(dpkg-deb -f "$deb" Depends))"
}

"$root/scripts/install-deps.sh" only lintian man-db
if [[ $# -eq 0 ]]; then
  build_package
  debs=("$build"/servo-cam_*.deb)
  [[ -f ${debs[0]} ]] || fail "no .deb was made"
  check_deb "${debs[0]}"
else
  [[ -f $1 ]] || fail "no package $1"
  check_deb "$1"
fi
