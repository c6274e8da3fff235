#!/usr/bin/env bash
# Builds servo-cam and starts it.
#   --virtual-device  starts it with a virtual device on its port instead of a real
#                     one, and shows every frame it sends (see try-virtual-device.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

virtual_device=false
case "${1:-}" in
  "") ;;
  --virtual-device) virtual_device=true ;;
  *)
    echo "usage: $0 [--virtual-device]" >&2
    exit 2
    ;;
esac

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "servo-cam: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "servo-cam: it shows the camera in a window; start it from a desktop session." >&2
  exit 1
fi

"$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSERVO_CAM_TESTS=OFF -DSERVO_CAM_BENCHMARKS=OFF >/dev/null
if $virtual_device; then
  cmake --build "$root/build/release" --target servo-cam servo-cam-monitor
  exec "$root/scripts/try-virtual-device.sh" "$root/build/release/src/camera_view/servo-cam" \
    "$root/build/release/src/frame_monitor/servo-cam-monitor"
fi
cmake --build "$root/build/release" --target servo-cam
exec "$root/build/release/src/camera_view/servo-cam"
