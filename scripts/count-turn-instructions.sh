#!/usr/bin/env bash
# Counts the instructions the quarter turn of one 640x480 3-channel frame takes in
# quarter_turn.cpp's code, with each kernel: SSSE3 and the portable copy on x86-64
# (callgrind, build/test), NEON and the portable copy on aarch64 (qemu-user executing one
# instruction at a time and logging those at that code's addresses, build/arm64). Counts,
# not times, so that an emulator and a busy machine give the same figures. Build the two
# trees first (scripts/test.sh, or the build/test and build/arm64 builds it makes).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
takes_no_arguments "$@"
native="$root/build/test"
arm64="${SERVO_CAM_ARM64_BUILD:-$root/build/arm64}"
one_frame='QuarterTurns/SameAsWarp.ToTheLastBit/90deg_640x480_8UC3'
# qemu-user puts a position-independent aarch64 program here.
qemu_load_base=$((0x5500000000))

# The test program of a kernel and the object of quarter_turn.cpp linked into it.
program_of() { echo "$1/tests/camera_view/rotate_image${2}_test"; }
object_of() {
  local library=picture
  [[ -z $2 ]] || library=rotate_image_portable
  echo "$1/src/camera_view/picture/CMakeFiles/$library.dir/quarter_turn.cpp.o"
}

# callgrind's instructions in the functions of quarter_turn.cpp, with what is inlined into
# them from headers, for one frame.
count_x86() {
  local out
  out="$(mktemp)"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$(program_of "$native" "$1")" \
    --gtest_filter="$one_frame" >/dev/null 2>&1
  callgrind_annotate --inclusive=no --auto=no "$out" |
    grep -E ':(void )?(\(anonymous namespace\)::[a-zA-Z0-9_<>]*(copy|move|zeroOutside|walkFor)|moveWholePixels\()' |
    awk '{ gsub(",", "", $1); total += $1 } END { print total }'
  rm -f "$out"
}

# The address range, in the loaded program, of the functions the object defines.
code_range() {
  local program="$1" object="$2" low high
  read -r low high < <(aarch64-linux-gnu-nm -S --defined-only "$program" |
    awk 'NR == FNR { if ($2 ~ /^[tT]$/) wanted[$3] = 1; next }
         ($3 ~ /^[tT]$/) && ($4 in wanted) { print $1, $2 }' \
      <(aarch64-linux-gnu-nm --defined-only "$object") - |
    while read -r start size; do echo "$((0x$start)) $((0x$start + 0x$size))"; done |
    sort -n | awk 'NR == 1 { low = $1 } { if ($2 > high) high = $2 } END { print low, high }')
  printf '0x%x..0x%x\n' $((qemu_load_base + low)) $((qemu_load_base + high - 1))
}

count_arm64() {
  local program object sysroot log
  program="$(program_of "$arm64" "$1")"
  object="$(object_of "$arm64" "$1")"
  sysroot="$(sed -n 's/^SERVO_CAM_ARM64_SYSROOT:[A-Z]*=//p' "$arm64/CMakeCache.txt")"
  log="$(mktemp)"
  qemu-aarch64-static -L "$sysroot" -singlestep -d exec,nochain \
    -dfilter "$(code_range "$program" "$object")" -D "$log" "$program" \
    --gtest_filter="$one_frame" >/dev/null
  grep -c '^Trace' "$log"
  rm -f "$log"
}

need_tools valgrind callgrind_annotate qemu-aarch64-static aarch64-linux-gnu-nm
need_file "$(program_of "$native" _portable)" "the build/test build"
need_file "$(program_of "$arm64" _portable)" "the arm64 build"
skip_if_missing "valgrind, qemu-user-static, binutils-aarch64-linux-gnu and both builds"
echo "x86-64 SSSE3:    $(count_x86 '') instructions a frame"
echo "x86-64 portable: $(count_x86 _portable) instructions a frame"
echo "aarch64 NEON:     $(count_arm64 '') instructions a frame"
echo "aarch64 portable: $(count_arm64 _portable) instructions a frame"
