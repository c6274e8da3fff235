#!/usr/bin/env bash
# Builds servo-cam for 64-bit Windows with MinGW-w64 and runs its tests under
# Wine: the pure tests through CTest, and the serial link's scenarios against
# pseudo-terminals mapped to COM19 in a private Wine prefix. Skips (exit 0)
# when the cross compiler or Wine is missing. Build folder: build/windows, or
# $SERVO_CAM_WINDOWS_BUILD.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SERVO_CAM_WINDOWS_BUILD:-$root/build/windows}"
jobs="$(nproc)"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
googletest_source=/usr/src/googletest
export PATH="$PATH:/usr/lib/wine"

missing=()
for tool in x86_64-w64-mingw32-g++-posix wine64 wineserver cmake ninja; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -f $googletest_source/CMakeLists.txt ]] || missing+=("$googletest_source (googletest)")
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "test-windows: SKIPPED, missing ${missing[*]} (packages g++-mingw-w64-x86-64, wine64, googletest)"
  exit 0
fi

started=$SECONDS
mkdir -p "$build"

# Wine: a prefix of its own in the build folder, no display, no prompts to
# install Mono or Gecko, one persistent server whose diagnostics go to a log.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
mkdir -p "$WINEPREFIX"
wineserver -p >"$build/wineserver.log" 2>&1 || true
stop_wine() { wineserver -k 2>/dev/null || true; }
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

# The program's own tree, without OpenCV: the link and the pure pieces.
cmake -S "$root" -B "$build/tree" "${cross[@]}" -DSERVO_CAM_WITH_OPENCV=OFF \
  -DSERVO_CAM_TESTS=ON >/dev/null
cmake --build "$build/tree" -j "$jobs"

# The scenarios (cross-built) and their driver (native).
cmake -S "$root/tests/windows" -B "$build/scenarios" "${cross[@]}" >/dev/null
cmake --build "$build/scenarios" -j "$jobs"
cmake -S "$root/tests/windows" -B "$build/driver" -G Ninja \
  -DSERVO_CAM_WINE_SCENARIOS="$build/scenarios/serial_link_wine_scenarios.exe" >/dev/null
cmake --build "$build/driver" -j "$jobs"

status=0
ctest --test-dir "$build/tree" --output-on-failure -j "$jobs" || status=1
ctest --test-dir "$build/driver" --output-on-failure || status=1

result=passed
[[ $status -eq 0 ]] || result=FAILED
echo "test-windows: $result in $((SECONDS - started)) s"
exit "$status"
