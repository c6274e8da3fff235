#!/usr/bin/env bash
# Builds the benchmarks (build/bench) and runs them: camera_latency, servo-cam beside
# GStreamer's viewer on the emulated camera (root: servo-cam runs in a private /dev), then the
# rotation benchmark, its cases interleaved. Arguments go to camera_latency:
#   bench.sh [--side-by-side] [SECONDS [AWAY_SECONDS]]
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
build="${SERVO_CAM_BENCH_BUILD:-$root/build/bench}"

"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DSERVO_CAM_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(build_jobs)"
"$build/bench/camera_latency" "$@"
"$build/bench/rotate_benchmark" --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
