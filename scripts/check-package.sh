#!/usr/bin/env bash
# Builds servo-cam as a packager would (Release, no tests or benchmarks, the
# distribution's hardened build flags, the board's firmware), makes the .deb
# and checks it: what it holds and its modes, its version (the checkout's, also
# in its changelog and the programs' --version), its desktop entry and icon, its
# AppStream metainfo, its programs run from the unpacked package, and lintian
# with no error and no warning (its full output, informational tags too, is
# shown). Then it builds the package again from a copy of the sources in another
# folder, later and under another umask, and the two must be the same to the
# byte. Build folder: build/package; whatever else it makes is removed at the end.
#   check-package.sh            builds, makes and checks the package for this machine
#   check-package.sh FILE.deb   checks a package made elsewhere (build-arm64.sh's);
#                               SERVO_CAM_PACKAGE_EMULATOR (e.g. "qemu-aarch64-static -L
#                               SYSROOT") runs its programs when they are foreign
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
usage="[FILE.deb]"
[[ ${1:-} != -* ]] || usage_error "unknown argument '$1'"
[[ $# -le 1 ]] || usage_error "unknown argument '$2'"
build="$root/build/package"

fail() {
  say "FAILED: $*"
  exit 1
}

# Every folder made here is in this one, removed at the end. (A list of them would be filled
# inside $(...), in a subshell, and the trap would see it empty.)
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

make_scratch() { mktemp -d -p "$scratch"; }

# build_package SOURCE BUILD: the package as a packager makes it.
build_package() {
  local source="$1" build="$2"
  cmake -S "$source" -B "$build" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DSERVO_CAM_BENCHMARKS=OFF -DSERVO_CAM_DEBIAN_BUILDFLAGS=ON \
    -DSERVO_CAM_FIRMWARE=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
  cmake --build "$build" -j "$(build_jobs)" >/dev/null
  rm -f "$build"/servo-cam_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  [[ -z "$(find "$build" -name '*_test' -type f)" ]] || fail "tests were built without being asked"
}

# A umask other than the one this runs under: 077 (nothing for others), or 002 (Ubuntu's for
# users) when that is this one.
other_umask() {
  if [[ $(umask) == 0077 ]]; then echo 0002; else echo 0077; fi
}

# The same sources copied to a folder of another name and depth and built there a little
# later under another umask (the build folder's name differs too) give the same .deb: nothing
# of the folders, the time or the builder's umask is in it. The copy reads the same git
# history, so that it has the same version.
check_reproducible() {
  local deb="$1" copy other git_dir mask
  copy="$(make_scratch)/elsewhere/servo-cam"
  mkdir -p "$copy"
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  if git_dir="$(git -C "$root" rev-parse --absolute-git-dir 2>/dev/null)"; then
    echo "gitdir: $git_dir" >"$copy/.git"
  fi
  sleep 1
  mask="$(other_umask)"
  (umask "$mask" && build_package "$copy" "$copy/build/other-package")
  other=("$copy"/build/other-package/servo-cam_*.deb)
  cmp -s "$deb" "${other[0]}" ||
    fail "a build in $copy under umask $mask gave another $(basename "$deb"):" \
      "$(cmp "$deb" "${other[0]}" 2>&1 || true)"
  say "reproducible: a second build in another folder, under umask $mask, gave the same" \
    "$(basename "$deb") ($(sha256sum <"$deb" | cut -c1-16)...)"
}

# The version a build of this checkout gets: the changelog's, and from git the commit's UTC
# time and short hash after it.
expected_version() {
  local version fields
  version="$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/packaging/changelog")"
  if fields="$(TZ=UTC0 git -C "$root" log -1 --no-show-signature \
    --date=format-local:%Y%m%d.%H%M%S --format='%cd.%H' 2>/dev/null)" && [[ -n $fields ]]; then
    version+="+git${fields:0:23}"
  fi
  echo "$version"
}

# The ELF machine readelf names for a Debian architecture.
elf_machine() {
  case "$1" in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    arm64) echo "AArch64" ;;
    *) fail "no ELF machine known for architecture $1" ;;
  esac
}

check_contents() {
  local deb="$1" arch="$2" unpacked="$3" contents program file hex suggested
  contents="$(dpkg-deb -c "$deb")"
  for file in usr/bin/servo-cam usr/bin/servo-cam-monitor usr/bin/servo-cam-flash \
    usr/share/man/man1/servo-cam.1.gz usr/share/man/man1/servo-cam-monitor.1.gz \
    usr/share/man/man1/servo-cam-flash.1.gz usr/share/doc/servo-cam/copyright \
    usr/share/doc/servo-cam/changelog.gz usr/share/doc/servo-cam/README.md.gz \
    usr/share/doc/servo-cam/examples/99-servo-cam.rules \
    usr/share/applications/servo-cam.desktop usr/share/icons/hicolor/scalable/apps/servo-cam.svg \
    usr/share/icons/hicolor/48x48/apps/servo-cam.png \
    usr/share/metainfo/example.servo_cam.ServoCam.metainfo.xml \
    usr/share/servo-cam/servo-cam-device.hex usr/share/servo-cam/servo-cam-device-narrow.hex; do
    grep -q "\./$file\$" <<<"$contents" || fail "$file is not in $deb"
  done
  check_modes "$contents"
  for program in servo-cam servo-cam-monitor; do
    readelf -h "$unpacked/usr/bin/$program" | grep -q "Machine: *$(elf_machine "$arch")\$" ||
      fail "usr/bin/$program in $deb is not a program for $arch"
  done
  grep -q 'libopencv-highgui' <<<"$(dpkg-deb -f "$deb" Depends)" ||
    fail "Depends names no OpenCV runtime: $(dpkg-deb -f "$deb" Depends)"
  for suggested in avrdude v4l-utils; do
    grep -qw "$suggested" <<<"$(dpkg-deb -f "$deb" Suggests)" ||
      fail "Suggests does not name $suggested: $(dpkg-deb -f "$deb" Suggests)"
  done
  # Intel hex, whole: its last record is the end-of-file one.
  for hex in "$unpacked"/usr/share/servo-cam/*.hex; do
    if [[ "$(tail -n 1 "$hex" | tr -d '\r')" != ":00000001FF" ||
      "$(tr -d '\r' <"$hex" | grep -cv '^:[0-9A-F]*$' || true)" != 0 ]]; then
      fail "${hex#"$unpacked"/} is not a whole Intel hex file"
    fi
  done
}

# Nothing of the builder's umask: every folder 0755, the programs 0755, every other file 0644,
# all root's.
check_modes() {
  local contents="$1" odd
  odd="$(awk '$2 != "root/root" ||
    ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
    ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
    ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' <<<"$contents")"
  [[ -z $odd ]] || fail "modes or owners that are not Debian's:"$'\n'"$odd"
}

# The version, the same in the package, its changelog and what the programs say.
check_version() {
  local unpacked="$1" version="$2" expected="${3:-}" run=() logged said
  [[ -n ${SERVO_CAM_PACKAGE_EMULATOR:-} ]] && read -ra run <<<"$SERVO_CAM_PACKAGE_EMULATOR"
  [[ -z $expected || $version == "$expected" ]] ||
    fail "the package is version $version, this checkout's is $expected"
  logged="$(zcat "$unpacked/usr/share/doc/servo-cam/changelog.gz" |
    sed -n '1s/^servo-cam (\([^)]*\)).*/\1/p')"
  [[ $logged == "$version" ]] || fail "the changelog's newest entry is $logged, the package $version"
  # What it said, errors too: a program that cannot start (under an emulator, say) is not one
  # with a wrong version.
  said="$("${run[@]}" "$unpacked/usr/bin/servo-cam-monitor" --version 2>&1)" || true
  [[ $said == "servo-cam-monitor $version" ]] ||
    fail "servo-cam-monitor --version does not say $version; it says: $said"
  [[ "$("$unpacked/usr/bin/servo-cam-flash" --version)" == "servo-cam-flash $version" ]] ||
    fail "servo-cam-flash --version does not say $version"
}

# The entry software centres list, as appstreamcli sees it with its network checks (it names
# no address the project does not have yet, so they fetch nothing), launching the menu entry
# that is in the package.
check_metainfo() {
  local unpacked="$1" metainfo launched probe
  metainfo="$unpacked/usr/share/metainfo/example.servo_cam.ServoCam.metainfo.xml"
  # The project has no home page to name yet: AppStream 1.0 warns of its absence, older
  # validators do not look for one (and know no such tag to override).
  local homepage=(--override=url-homepage-missing=info)
  probe="$(appstreamcli validate "${homepage[@]}" "$metainfo" 2>&1 || true)"
  [[ $probe != *"is not recognized"* ]] || homepage=()
  appstreamcli validate "${homepage[@]}" "$metainfo" >&2 ||
    fail "appstreamcli finds fault with $(basename "$metainfo")"
  launched="$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")"
  [[ -f $unpacked/usr/share/applications/$launched ]] ||
    fail "the metainfo launches $launched, which is not in the package"
}

# The menu entry as desktop-file-validate sees it, and the icon it names in both forms.
check_desktop_entry() {
  local unpacked="$1" entry png size
  entry="$unpacked/usr/share/applications/servo-cam.desktop"
  desktop-file-validate "$entry" || fail "desktop-file-validate finds fault with servo-cam.desktop"
  grep -qx 'Icon=servo-cam' "$entry" || fail "servo-cam.desktop names another icon"
  png="$unpacked/usr/share/icons/hicolor/48x48/apps/servo-cam.png"
  # The PNG header's width and height, 4 bytes each, after 16 bytes of signature and chunk head.
  size="$(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n')"
  [[ $size == 0000003000000030 ]] || fail "servo-cam.png is not 48 by 48 pixels (header: $size)"
  rsvg-convert "$unpacked/usr/share/icons/hicolor/scalable/apps/servo-cam.svg" >/dev/null ||
    fail "servo-cam.svg does not draw"
}

# What a user of the installed package sees first.
check_programs() {
  local unpacked="$1" status=0 errors page
  local run=()
  [[ -n ${SERVO_CAM_PACKAGE_EMULATOR:-} ]] && read -ra run <<<"$SERVO_CAM_PACKAGE_EMULATOR"
  errors="$(env -u DISPLAY -u WAYLAND_DISPLAY "${run[@]}" "$unpacked/usr/bin/servo-cam" \
    2>&1 >/dev/null)" || status=$?
  [[ $status -eq 1 && $errors == *"needs a desktop session"* ]] ||
    fail "servo-cam without a display: status $status, stderr: $errors"
  status=0
  errors="$(env -u WAYLAND_DISPLAY DISPLAY=:9876 "${run[@]}" "$unpacked/usr/bin/servo-cam" \
    2>&1 >/dev/null)" || status=$?
  [[ $status -eq 1 && $errors == *"cannot open the display :9876"* && $errors != *$'\n'* ]] ||
    fail "servo-cam with a display nobody serves: status $status, stderr: $errors"
  status=0
  errors="$("$unpacked/usr/bin/servo-cam-flash" 2>&1)" || status=$?
  [[ $status -eq 2 && $errors == *"usage: servo-cam-flash"* ]] ||
    fail "servo-cam-flash without a port: status $status, stderr: $errors"
  "$unpacked/usr/bin/servo-cam-flash" --help | grep -q -- '--old-nano' ||
    fail "servo-cam-flash --help does not list its options"
  MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/servo-cam-flash.1.gz" 2>/dev/null |
    grep -q -- '--version' || fail "man -l servo-cam-flash.1.gz does not show --version"
  for page in servo-cam servo-cam-monitor servo-cam-flash; do
    MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/$page.1.gz" 2>/dev/null |
      grep -q '/dev/tty' || fail "man -l $page.1.gz does not show a serial port"
  done
}

lint() {
  local deb="$1" status=0 output
  # lintian leaves its ELF caches in TMPDIR: this run's go with the scratch folder. Where it
  # runs appstreamcli itself (Debian 13's), that check is check_metainfo's, which runs first
  # and lets only the missing home page pass.
  local suppressed=()
  if lintian-explain-tags appstream-metadata-validation-failed >/dev/null 2>&1; then
    suppressed=(--suppress-tags appstream-metadata-validation-failed)
  fi
  output="$(TMPDIR="$scratch" lintian -I --fail-on error,warning "${suppressed[@]}" "$deb" 2>&1)" ||
    status=$?
  output="$(grep -v 'running with root privileges' <<<"$output" || true)"
  say "lintian -I $(basename "$deb"):"
  sed 's/^/  /' <<<"${output:-(no tags)}"
  [[ $status -eq 0 ]] || fail "lintian found errors or warnings in $(basename "$deb")"
}

# check_deb FILE.deb [VERSION]: VERSION, when given, is the one the package must have.
check_deb() {
  local deb="$1" expected="${2:-}" arch version unpacked
  arch="$(dpkg-deb -f "$deb" Architecture)"
  version="$(dpkg-deb -f "$deb" Version)"
  unpacked="$(make_scratch)"
  dpkg-deb -x "$deb" "$unpacked"
  check_contents "$deb" "$arch" "$unpacked"
  check_desktop_entry "$unpacked"
  check_metainfo "$unpacked"
  check_version "$unpacked" "$version" "$expected"
  check_programs "$unpacked"
  lint "$deb"
  say "passed, $(basename "$deb") (Architecture: $arch," \
    "Depends: $(dpkg-deb -f "$deb" Depends))"
}

"$root/scripts/install-deps.sh" only lintian man-db desktop-file-utils librsvg2-bin appstream
if [[ $# -eq 0 ]]; then
  "$root/scripts/install-deps.sh" only gcc-avr binutils-avr avr-libc
  build_package "$root" "$build"
  debs=("$build"/servo-cam_*.deb)
  [[ -f ${debs[0]} ]] || fail "no .deb was made"
  check_deb "${debs[0]}" "$(expected_version)"
  check_reproducible "${debs[0]}"
else
  [[ -f $1 ]] || fail "no package $1"
  check_deb "$1"
fi
