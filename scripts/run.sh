#!/usr/bin/env bash
# Builds servo-cam and starts it.
#   --virtual-device  starts it with a virtual device on its port instead of a real
#                     one, and shows every frame it sends (see try-virtual-device.sh)
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--virtual-device]"

virtual_device=false
[[ $# -le 1 ]] || usage_error "one argument at most"
case "${1:-}" in
  "") ;;
  --virtual-device) virtual_device=true ;;
  *) usage_error "unknown argument '$1'" ;;
esac

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  say "no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)."
  say "servo-cam shows the camera in a window; start it from a desktop session."
  exit 1
fi

"$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DSERVO_CAM_BENCHMARKS=OFF >/dev/null
if $virtual_device; then
  cmake --build "$root/build/release" --target servo-cam servo-cam-monitor
  exec "$root/scripts/try-virtual-device.sh" "$root/build/release/src/camera_view/servo-cam" \
    "$root/build/release/src/frame_monitor/servo-cam-monitor"
fi
cmake --build "$root/build/release" --target servo-cam
exec "$root/build/release/src/camera_view/servo-cam"
