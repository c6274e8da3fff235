#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that are missing. Usage:
#   install-deps.sh build   what building and running the program needs
#   install-deps.sh test    that, plus what the tests need
set -euo pipefail

build_packages=(build-essential cmake ninja-build pkg-config libopencv-dev)
test_packages=(libgtest-dev libbenchmark-dev xvfb xdotool x11-utils imagemagick util-linux
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix googletest wine64)

packages=("${build_packages[@]}")
if [[ "${1:-build}" == test ]]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "servo-cam: missing packages (${missing[*]}) and no apt-get to install them" >&2
  exit 1
fi
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || {
    echo "servo-cam: installing ${missing[*]} needs root; run as root or install sudo" >&2
    exit 1
  }
  as_root=(sudo)
fi
echo "servo-cam: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
