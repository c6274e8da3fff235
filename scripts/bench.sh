#!/usr/bin/env bash
# Builds the benchmarks (build/bench) and runs them: the rotation's (rotate_benchmark), then
# the camera runs (camera_latency, its arguments this script's, e.g. --side-by-side 10 30, or
# --instructions 40 for the instructions callgrind counts), with GStreamer's viewer as the
# side-by-side peer. camera_latency starts servo-cam in a private /dev and needs root: through
# sudo when run as another user.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--side-by-side] [SECONDS [AWAY_SECONDS]] | --instructions [SECONDS]"
build="$root/build/bench"

"$root/scripts/install-deps.sh" bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DSERVO_CAM_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(build_jobs)"

"$build/bench/rotate_benchmark" --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  need_tools sudo
  skip_if_missing "camera_latency needs root for its private /dev"
  as_root=(sudo)
fi
"${as_root[@]}" "$build/bench/camera_latency" "$@"
