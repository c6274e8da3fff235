#!/usr/bin/env bash
# Builds servo-cam and starts it; when it cannot start, says where to look next.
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
# Its lines are kept to tell a start that failed from a run that ended with status 1 (Qt ends
# one whose display goes away so).
lines="$(mktemp)"
trap 'rm -f "$lines"' EXIT
status=0
"$root/build/release/src/camera_view/servo-cam" | tee "$lines" || status=${PIPESTATUS[0]}
# Status 1 before "[i] ok": it could not start, most often for want of a device at its port;
# its own lines above say why.
if [[ $status -eq 1 ]] && ! grep -qxF "[i] ok" "$lines"; then
  say "servo-cam did not start. A USB board: link it to the port, sudo ln -sf /dev/ttyACM0" \
    "/dev/ttyS18 (README, \"The serial port on Linux\"); no board: ./scripts/run.sh" \
    "--virtual-device (scripts/try-virtual-device.sh) shows what it sends"
fi
exit "$status"
