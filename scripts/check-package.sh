#!/usr/bin/env bash
# Builds servo-cam as a packager would, with only OpenCV (no test or benchmark
# libraries looked for), makes the .deb and checks what it holds. Build
# folder: build/package.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
build="$root/build/package"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/servo-cam_*.deb
(cd "$build" && cpack -G DEB >/dev/null)

fail() {
  say "FAILED: $*"
  exit 1
}
debs=("$build"/servo-cam_*.deb)
[[ -f ${debs[0]} ]] || fail "no .deb was made"
contents="$(dpkg-deb -c "${debs[0]}")"
for program in servo-cam servo-cam-monitor; do
  grep -q "\./usr/bin/$program\$" <<<"$contents" || fail "$program is not in ${debs[0]}"
done
depends="$(dpkg-deb -f "${debs[0]}" Depends)"
grep -q 'libopencv-highgui' <<<"$depends" || fail "Depends names no OpenCV runtime: $depends"
[[ -z "$(find "$build" -name '*_test' -type f)" ]] || fail "tests were built without being asked"
say "passed, $(basename "${debs[0]}") (Depends: $depends)"
