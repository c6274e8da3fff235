#!/usr/bin/env bash
# Runs servo-cam against a virtual device: servo-cam-monitor makes a
# pseudo-terminal and prints every frame that arrives on it, and the program
# finds that pseudo-terminal at its own port path, /dev/ttyS18, inside a
# private mount namespace. The machine's own /dev is never changed.
#
# Usage: try-virtual-device.sh SERVO_CAM SERVO_CAM_MONITOR
# The monitor ends when the program does (Escape in its window).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="SERVO_CAM SERVO_CAM_MONITOR (both executable files)"

readonly port_path=/dev/ttyS18
readonly ready_prefix="pseudo-terminal for the program: "
readonly ready_timeout_seconds=5
readonly monitor_grace_tenths=20

[[ $# -eq 2 && -x "$1" && -x "$2" ]] || usage_error
program="$1"
monitor="$2"

# Run inside the new mount namespace: gives it a /dev of its own in which the
# port path links to the monitor's pseudo-terminal, then starts the program.
# "overlay" needs real root; "binds" also works in an unprivileged user
# namespace, where overlay mounts of /dev are refused.
private_dev="$root/scripts/private-dev.sh"

can_use_user_namespace() {
  unshare -r -m --propagation private true 2>/dev/null
}

# Sets runner, method and user_ids: how to enter the namespace.
choose_namespace_runner() {
  user_ids=""
  if [[ $(id -u) -eq 0 ]]; then
    runner=(unshare -m --propagation private)
    method=overlay
  elif command -v unshare >/dev/null && can_use_user_namespace; then
    runner=(unshare -r -m --propagation private)
    method=binds
  elif command -v sudo >/dev/null; then
    say "the private /dev needs root; asking sudo (the program itself runs as you)"
    runner=(sudo -- env "DISPLAY=${DISPLAY:-}" "WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-}"
      "XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}" "XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-}"
      unshare -m --propagation private)
    method=overlay
    user_ids="$(id -u):$(id -g)"
  else
    say "a virtual device needs a private mount namespace, and none can be had here:"
    say "not root, unprivileged user namespaces are disabled, and there is no sudo."
    say "run this as root, or enable user namespaces" \
      "(sysctl kernel.unprivileged_userns_clone=1 or user.max_user_namespaces)."
    exit 1
  fi
}

choose_namespace_runner

scratch="$(mktemp -d)"
monitor_pid=""
forward_pid=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [[ -n "$monitor_pid" ]] && kill -0 "$monitor_pid" 2>/dev/null; then
    kill "$monitor_pid" 2>/dev/null || true
  fi
  if [[ -n "$forward_pid" ]]; then
    wait "$forward_pid" 2>/dev/null || true
  fi
  rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
# Trapped rather than ignored, so that the program and the monitor still end
# on Ctrl-C; the script then cleans up.
trap 'echo >&2' INT

exec {monitor_out}< <(exec "$monitor")
monitor_pid=$!
if ! read -r -t "$ready_timeout_seconds" -u "$monitor_out" first_line ||
  [[ "$first_line" != "$ready_prefix"* ]]; then
  say "the monitor did not start (${first_line:-no output})"
  exit 1
fi
slave="${first_line#"$ready_prefix"}"
say "virtual device $slave at $port_path; the monitor shows each frame the" \
  "program sends (time, channel, value, bytes)."
cat <&"$monitor_out" &
forward_pid=$!
exec {monitor_out}<&-

status=0
"${runner[@]}" sh "$private_dev" "$method" "$scratch" "$port_path" "$slave" "$user_ids" \
  "$program" || status=$?

# The program's exit hangs up the pseudo-terminal, which ends the monitor; a
# program that never opened its port leaves the monitor waiting, so stop it.
for ((tenth = 0; tenth < monitor_grace_tenths; ++tenth)); do
  kill -0 "$monitor_pid" 2>/dev/null || break
  sleep 0.1
done
exit "$status"
