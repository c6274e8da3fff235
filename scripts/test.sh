#!/usr/bin/env bash
# Builds servo-cam and runs every test: the suites of a plain build (with the
# device's firmware on a simulated board), the packager's build and its .deb,
# the Windows build under Wine, the arm64 cross build under qemu, and the
# suites again under AddressSanitizer and UndefinedBehaviorSanitizer.
# With --quick only the plain build's suites that need no virtual display,
# simulated board or emulated camera: the loop of an edit.
#
# A stage that fails does not stop the later ones (each builds on its own);
# the run ends with one line a stage and exits 0 only when every one passed.
# shellcheck disable=SC2317 # the stages are functions that stage calls
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[--quick]"
quick=false
if [[ ${1:-} == --quick ]]; then
  quick=true
  shift
fi
takes_no_arguments "$@"
jobs="$(build_jobs)"
# The labels --quick leaves out: the built programs started on a virtual display or an
# emulated camera, and the simulated board.
slow_labels='starts_programs|device'

# Where a stage's scripts write why they skipped (common.sh's skip_if_missing).
notes="$(mktemp)"
trap 'rm -f "$notes"' EXIT
export SERVO_CAM_SKIP_NOTES="$notes"

# Prints each skipped test of the last CTest run in dir with GoogleTest's reason for it: CTest
# itself shows only "Skipped".
skip_reasons() {
  local log="$1/Testing/Temporary/LastTest.log"
  [[ -f $log ]] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; taking = 0 }
    taking && /^\[  SKIPPED \]/ { taking = 0 }
    taking && NF { reason = reason (reason == "" ? "" : " ") $0 }
    /: Skipped$/ { taking = 1 }
    /^\[  SKIPPED \] [^ ]+ \(/ { print "  skipped " name ": " (reason == "" ? "(no reason given)" : reason) }
    /^SKIPPED[:,] / { print "  skipped " name ": " substr($0, 10) }
  ' "$log"
}

run_suite() {
  local dir="$1" status=0
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs" || return 1
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "${ctest_options[@]}" ||
    status=1
  skip_reasons "$dir"
  return "$status"
}

plain_suites() {
  mapfile -t device_options < <("$root/scripts/device-test-options.sh")
  wait $! || return 1  # the firmware for the simulated board must build where its tools are
  # The benchmarks are built, to keep them building; scripts/bench.sh runs them.
  run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DSERVO_CAM_BENCHMARKS=ON "${device_options[@]}"
}

sanitized_suites() {
  mapfile -t device_options < <("$root/scripts/device-test-options.sh")
  wait $! || return 1
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSERVO_CAM_SANITIZE=ON \
    -DBUILD_TESTING=ON -DSERVO_CAM_BENCHMARKS=OFF "${device_options[@]}"
}

# The same build folder and options as the full run's, so that neither rebuilds the other's.
quick_suites() {
  run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DSERVO_CAM_BENCHMARKS=ON
}

names=()
results=()
failed=false
reached=true

# stage NAME COMMAND...: runs it unless an earlier stage that the rest needs failed, and
# notes how it went.
stage() {
  local name="$1" started=$SECONDS status=0 result
  shift
  names+=("$name")
  if ! $reached; then
    results+=("not reached")
    return 0
  fi
  say "stage $name"
  : >"$notes"
  "$@" || status=$?
  if [[ $status -ne 0 ]]; then
    result="FAILED (exit $status)"
    failed=true
  else
    result=passed
  fi
  result+=" in $((SECONDS - started)) s"
  [[ ! -s $notes ]] || result+=" ($(paste -sd ';' "$notes"))"
  results+=("$result")
}

summary() {
  local i
  for i in "${!names[@]}"; do
    say "$(printf '%-10s %s' "${names[$i]}" "${results[$i]}")"
  done
}

ctest_options=()
if $quick; then
  ctest_options=(-LE "$slow_labels")
  stage packages "$root/scripts/install-deps.sh" test
  [[ ${results[0]} == passed* ]] || reached=false
  stage suites quick_suites
else
  stage packages "$root/scripts/install-deps.sh" test
  # Without the packages nothing else can build.
  [[ ${results[0]} == passed* ]] || reached=false
  stage suites plain_suites
  stage package "$root/scripts/check-package.sh"
  stage windows "$root/scripts/test-windows.sh"
  stage arm64 "$root/scripts/test-arm64.sh"
  stage sanitize sanitized_suites
fi
summary
if $failed || ! $reached; then
  report_result 1
fi
report_result 0
