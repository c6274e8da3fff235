# shellcheck shell=bash
# Sourced by every bash script here: how a script names itself in its messages, answers an
# argument it does not take, how many jobs it builds with, skips when a tool is missing, starts
# a virtual display and reports its result. A script that takes arguments names them in
# `usage`, for the usage line.

# The repository, and the name every message of the script starts with ("test-windows: ...").
# shellcheck disable=SC2034 # used by the scripts that source this
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
script_name="$(basename "$0" .sh)"
script_started=$SECONDS

say() { echo "$script_name: $*" >&2; }

# How many jobs a build and a test run take: CMAKE_BUILD_PARALLEL_LEVEL when set (as cmake
# --build does), else one a processor.
build_jobs() { echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"; }

# Says why, when given a reason, prints the usage line and exits with status 2.
usage_error() {
  [[ $# -eq 0 ]] || say "$*"
  echo "usage: $0${usage:+ $usage}" >&2
  exit 2
}

takes_no_arguments() {
  [[ $# -eq 0 ]] || usage_error "unknown argument '$1'"
}

# What need_tools and need_file found missing, for skip_if_missing.
missing=()

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
}

# need_file PATH WHAT: WHAT is missing unless PATH exists.
need_file() {
  [[ -e $1 ]] || missing+=("$2")
}

# Says a skip on stderr, and in SERVO_CAM_SKIP_NOTES when set (test.sh's summary reads it).
note_skip() {
  say "$*"
  [[ -z ${SERVO_CAM_SKIP_NOTES:-} ]] || echo "$script_name: $*" >>"$SERVO_CAM_SKIP_NOTES"
}

# Says "SKIPPED, missing ... (hint)" and exits with status 0 when anything is missing.
skip_if_missing() {
  if [[ ${#missing[@]} -gt 0 ]]; then
    note_skip "SKIPPED, missing ${missing[*]} ($1)"
    exit 0
  fi
}

# Starts Xvfb on a display it picks itself (-displayfd) with the given screen (WxHxD), its
# output into log; sets DISPLAY and xvfb_pid. Fails, leaving DISPLAY alone, when Xvfb is missing
# or reports no display within 10 s.
start_xvfb() {
  local screen="$1" log="$2" number="" from_xvfb
  command -v Xvfb >/dev/null || return 1
  exec {from_xvfb}< <(exec Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "$screen" \
    3>&1 >"$log" 2>&1)
  xvfb_pid=$!
  read -r -t 10 -u "$from_xvfb" number || true
  exec {from_xvfb}<&-
  if [[ -z $number ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
    return 1
  fi
  export DISPLAY=":$number"
}

# The one-line result, "passed in N s" or "FAILED in N s", then exits with status.
report_result() {
  local status="$1" result=passed
  [[ $status -eq 0 ]] || result=FAILED
  say "$result in $((SECONDS - script_started)) s"
  exit "$status"
}
