#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the sources of every build: src/
# through a plain build's compile database (build/tidy), serial_link_windows.cpp through the
# Windows cross build's (build/tidy-windows: MinGW-w64, without OpenCV, configured only), and
# the firmware in device/ for the AVR target, as scripts/build-device.sh compiles it. Installs
# clang-tidy and the cross compilers when missing. Exit status 1 when clang-tidy finds anything.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"

"$root/scripts/install-deps.sh" only clang-tidy cmake ninja-build g++-mingw-w64-x86-64-posix \
  gcc-avr avr-libc
mingw_compiler=x86_64-w64-mingw32-g++-posix
tidy=(clang-tidy --quiet --warnings-as-errors='*')
status=0

cmake -S "$root" -B "$root/build/tidy" -G Ninja -DBUILD_TESTING=OFF -DSERVO_CAM_BENCHMARKS=OFF \
  >/dev/null
linux_sources=()
while read -r source; do
  [[ $source == *_windows.cpp ]] || linux_sources+=("$source")
done < <(cd "$root" && find src -name '*.cpp' | sort)
(cd "$root" && "${tidy[@]}" -p build/tidy "${linux_sources[@]}") || status=1

# clang takes the MinGW headers from the cross compiler's search list, but its own
# intrinsics rather than GCC's.
cmake -S "$root" -B "$root/build/tidy-windows" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DSERVO_CAM_WITH_OPENCV=OFF \
  -DBUILD_TESTING=OFF -DSERVO_CAM_BENCHMARKS=OFF >/dev/null
mingw_includes=()
while read -r folder; do
  case $folder in
    */x86_64-w64-mingw32/include | */c++*) mingw_includes+=(--extra-arg-before=-isystem"$folder") ;;
  esac
done < <("$mingw_compiler" -E -x c++ - -v </dev/null 2>&1 |
  sed -n '/#include <...> search starts here:/,/End of search list./{s/^ //;p}')
(cd "$root" && "${tidy[@]}" -p build/tidy-windows --extra-arg=--target=x86_64-w64-mingw32 \
  --extra-arg=-nostdinc++ "${mingw_includes[@]}" src/command_link/serial_link/serial_link_windows.cpp) ||
  status=1

# watchdog.cpp is avr-gcc's own form of start-up code, which clang does not take.
device_sources=()
for source in "$root"/device/*.cpp; do
  [[ $source == */watchdog.cpp ]] || device_sources+=("${source#"$root/"}")
done
(cd "$root" && "${tidy[@]}" "${device_sources[@]}" -- --target=avr -mmcu=atmega328p -DF_CPU=16000000UL \
  -Isrc/wire_format -isystem /usr/lib/avr/include -std=gnu++14 -fno-exceptions -fno-rtti) ||
  status=1

report_result "$status"
