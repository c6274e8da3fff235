#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that are missing. Usage:
#   install-deps.sh build [PACKAGE...]   what building and running the program needs
#   install-deps.sh test [PACKAGE...]    that, plus what the tests need
#   install-deps.sh bench [PACKAGE...]   the build's, plus what the benchmarks need
#   install-deps.sh only PACKAGE...      just the packages named
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="build|test|bench [PACKAGE...] | only PACKAGE..."

# file: cpack's dependency scan runs it; git: the version of a build from a checkout.
build_packages=(build-essential cmake ninja-build pkg-config libopencv-dev qtbase5-dev libxcb1-dev libjpeg-dev
  librsvg2-bin file git)
# What the program's tests on a virtual display need, and the benchmarks too.
display_test_packages=(libgtest-dev libbenchmark-dev xvfb xdotool x11-utils openbox wmctrl libx11-dev imagemagick
  util-linux)
test_packages=("${display_test_packages[@]}"
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix googletest wine64
  gcc-avr binutils-avr avr-libc libsimavr-dev libelf-dev lintian desktop-file-utils avrdude appstream)
# The GStreamer ones: the benchmark's peer viewer; valgrind: callgrind counts the instructions.
bench_packages=("${display_test_packages[@]}"
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-x valgrind)

mode="${1:-build}"
shift || true
case "$mode" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
  only) packages=() ;;
  *) usage_error "unknown mode '$mode'" ;;
esac
for package in "$@"; do
  [[ $package != -* ]] || usage_error "unknown option '$package'"
done
packages+=("$@")
[[ ${#packages[@]} -eq 0 ]] && exit 0

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if ! command -v apt-get >/dev/null; then
  say "missing packages (${missing[*]}) and no apt-get to install them"
  exit 1
fi
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || {
    say "installing ${missing[*]} needs root; run as root or install sudo"
    exit 1
  }
  as_root=(sudo)
fi
# How long to wait for another apt to let go of its lock (unattended upgrades run one after
# boot), in seconds.
lock_wait="${SERVO_CAM_APT_LOCK_WAIT:-600}"

# Runs apt-get with these arguments. While another apt or dpkg holds the lock it needs, tries
# again every few seconds, up to lock_wait in all; then says so in one line.
apt_get() {
  local errors status deadline=$((SECONDS + lock_wait)) waited=false
  errors="$(mktemp)"
  while true; do
    status=0
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$errors" || status=$?
    if [[ $status -eq 0 ]] ||
      ! grep -q 'Could not get lock\|Unable to acquire the dpkg frontend lock\|Unable to lock' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [[ $SECONDS -gt $deadline ]]; then
      cat "$errors" >&2
      rm -f "$errors"
      say "another apt or dpkg still holds its lock after $lock_wait s" \
        "(unattended upgrades, or a package manager window); run this again once it is done"
      return 1
    fi
    $waited || say "another apt or dpkg is running; waiting up to $lock_wait s for its lock"
    waited=true
    sleep "$(( lock_wait < 5 ? 1 : 5 ))"
  done
}

# apt's own lines without a terminal: its totals, then one line for every tenth of the packages
# fetched and set up instead of several lines a package, and not the lists of package names.
show_progress() {
  awk '
    function tenth(count) { return total > 0 && (count == total || int(count * 10 / total) > int((count - 1) * 10 / total)) }
    /^(The following|Suggested packages|Recommended packages)/ { listing = 1; next }
    listing && /^  / { next }
    { listing = 0 }
    / newly installed, / { total = $1 + $3; print; fflush(); next }
    /^(Need to get|After this operation)/ { print; fflush(); next }
    /^Get:[0-9]+ / { if (tenth(++fetched)) { printf "install-deps: fetched %d of %d\n", fetched, total; fflush() }; next }
    /^Setting up / { if (tenth(++set_up)) { printf "install-deps: set up %d of %d\n", set_up, total; fflush() }; next }
    /^(Selecting previously unselected|Preparing to unpack|Unpacking|\(Reading database|Processing triggers|Fetched |Reading package lists|Building dependency tree|Reading state information)/ { next }
    { print; fflush() }'
}

say "installing ${missing[*]}"
apt_get update -qq
apt_get install -y -q --no-install-recommends "${missing[@]}" | show_progress
