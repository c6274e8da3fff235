#!/usr/bin/env bash
# Makes the README's picture of the window, docs/window.png, again: the window as the program
# makes it, on a virtual display of its own, showing a generated camera frame. Needs no display.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
build="$root/build/screenshot"

"$root/scripts/install-deps.sh" build libgtest-dev googletest xvfb xdotool imagemagick
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVO_CAM_BENCHMARKS=OFF \
  >/dev/null
cmake --build "$build" --target window_screenshot
mkdir -p "$root/docs"
"$build/tests/program/window_screenshot" "$root/docs/window.png"
