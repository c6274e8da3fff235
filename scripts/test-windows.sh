#!/usr/bin/env bash
# Builds servo-cam for 64-bit Windows with MinGW-w64 (scripts/build-windows.sh)
# and runs its tests under Wine, in a private Wine prefix on a private Xvfb
# display: the rotation and pure-piece suites through CTest, the serial link's
# scenarios against pseudo-terminals mapped to COM19, and servo-cam.exe itself
# with COM19 absent and on a pseudo-terminal. Skips (exit 0) when the cross
# compiler or Wine is missing. Build folder: build/windows, or
# $SERVO_CAM_WINDOWS_BUILD.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
build="${SERVO_CAM_WINDOWS_BUILD:-$root/build/windows}"
jobs="$(build_jobs)"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
googletest_source=/usr/src/googletest
export PATH="$PATH:/usr/lib/wine"

need_tools x86_64-w64-mingw32-g++-posix wine64 wineserver cmake ninja
need_file "$googletest_source/CMakeLists.txt" "$googletest_source (googletest)"
skip_if_missing "packages g++-mingw-w64-x86-64, wine64, googletest"

mkdir -p "$build"

# A display of its own for Wine's windows, from the start: Wine's desktop
# process takes the display of whoever starts it. Xvfb picks a free number.
export DISPLAY=
xvfb_pid=
start_xvfb 1600x1000x24 "$build/xvfb.log" ||
  say "no Xvfb display; servo-cam.exe's own tests will skip"

# Wine: a prefix of its own in the build folder, no prompts to install Mono or
# Gecko, one persistent server whose diagnostics go to a log.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p >"$build/wineserver.log" 2>&1 || true
stop_wine() {
  wineserver -k 2>/dev/null || true
  [[ -z $xvfb_pid ]] || kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_wine EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wine64 wineboot -i >"$build/wineboot.log" 2>&1 &
  wineboot_pid=$!
fi

# GoogleTest for MinGW, built from Debian's sources once per build folder
# while the prefix is made.
googletest="$build/googletest"
if [[ ! -f $googletest/lib/libgtest.a ]]; then
  cmake -S "$googletest_source" -B "$build/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$googletest" >/dev/null
  cmake --build "$build/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
fi
if [[ -n ${wineboot_pid:-} ]]; then
  wait "$wineboot_pid" || { cat "$build/wineboot.log"; exit 1; }
fi
# Starts Wine's services once, before tests start Wine processes in parallel.
wine64 wineboot >>"$build/wineboot.log" 2>&1
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$googletest/lib/cmake/GTest")

# servo-cam.exe, and the OpenCV for MinGW it was built with.
"$root/scripts/build-windows.sh"
opencv_dir="$(sed -n 's/^OpenCV_DIR:[A-Z]*=//p' "$build/program/CMakeCache.txt")"

# The program's own tree with its Windows tests: rotation and pure pieces.
cmake -S "$root" -B "$build/tree" "${cross[@]}" -DOpenCV_DIR="$opencv_dir" \
  -DSERVO_CAM_WITH_OPENCV=ON -DBUILD_TESTING=ON -DSERVO_CAM_BENCHMARKS=OFF >/dev/null
cmake --build "$build/tree" -j "$jobs"

# The scenarios (cross-built) and their driver (native).
cmake -S "$root/tests/windows" -B "$build/scenarios" "${cross[@]}" >/dev/null
cmake --build "$build/scenarios" -j "$jobs"
cmake -S "$root/tests/windows" -B "$build/driver" -G Ninja \
  -DSERVO_CAM_WINE_SCENARIOS="$build/scenarios/serial_link_wine_scenarios.exe" \
  -DSERVO_CAM_WINDOWS_PROGRAM="$build/servo-cam.exe" \
  -DSERVO_CAM_WINE_WINDOW_PROBE="$build/scenarios/wine_window_probe.exe" >/dev/null
cmake --build "$build/driver" -j "$jobs"

status=0
ctest --test-dir "$build/tree" --output-on-failure -j "$jobs" || status=1
ctest --test-dir "$build/driver" --output-on-failure || status=1

report_result "$status"
