#!/usr/bin/env bash
# Builds servo-cam and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "servo-cam: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "servo-cam: it shows the camera in a window; start it from a desktop session." >&2
  exit 1
fi

"$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSERVO_CAM_TESTS=OFF -DSERVO_CAM_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build/release" --target servo-cam
exec "$root/build/release/src/camera_view/servo-cam"
