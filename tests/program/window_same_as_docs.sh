#!/usr/bin/env bash
# The window at 640x480, as window_screenshot makes it, shows its picture pixel for pixel as
# the README's docs/window.png does: a picture that fits the screen is shown as it comes. The
# slider rows below it are Qt's, drawn in each release's style and height, and not compared.
# Usage: window_same_as_docs.sh WINDOW_SCREENSHOT SHOT.png docs/window.png
set -euo pipefail
for tool in Xvfb xdotool compare; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is missing"
    exit 77
  fi
done
"$1" "$2" >/dev/null
# compare prints the number of pixels that differ on stderr, and fails when any do.
picture='[640x480+0+0]'
differing="$(compare -metric AE "$2$picture" "$3$picture" null: 2>&1)" || {
  echo "$differing pixels differ from $3; see $2"
  exit 1
}
