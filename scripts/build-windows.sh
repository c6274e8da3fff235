#!/usr/bin/env bash
# Builds build/windows/servo-cam.exe: the program for 64-bit Windows, linked
# statically against an OpenCV of its own, so it needs no DLL beyond
# Windows' own. Cross-compiled with MinGW-w64 from the same sources as the
# Linux program. Build folder: build/windows, or $SERVO_CAM_WINDOWS_BUILD.
#
# OpenCV is built from the distribution's own source package, fetched through
# the scripts' private apt setup (scripts/lib/private-apt.sh), with
# every bundled third-party library off and nothing downloaded. The installed
# OpenCV is cached under ${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam/, keyed
# by the source package's checksum, the options, the toolchain file and the
# compiler; an entry is built aside and renamed into place only when whole.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=lib/private-apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-apt.sh"
takes_no_arguments "$@"
build="${SERVO_CAM_WINDOWS_BUILD:-$root/build/windows}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
compiler=x86_64-w64-mingw32-g++-posix
jobs="$(build_jobs)"

"$root/scripts/install-deps.sh" only cmake ninja-build dpkg-dev xz-utils \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev

# zlib for imgcodecs comes from Debian's MinGW package, as a static library.
mingw_zlib=/usr/x86_64-w64-mingw32/lib/libz.a
opencv_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_LIST=core,imgproc,imgcodecs,videoio,highgui
  # The source package has no 3rdparty/ folder: nothing bundled, nothing fetched.
  -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF
  -DBUILD_OPENJPEG=OFF -DBUILD_JASPER=OFF -DBUILD_OPENEXR=OFF -DBUILD_PROTOBUF=OFF
  -DBUILD_IPP_IW=OFF -DBUILD_ITT=OFF
  -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF
  -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_PROTOBUF=OFF
  -DWITH_FLATBUFFERS=OFF -DWITH_QUIRC=OFF -DWITH_ADE=OFF -DWITH_FFMPEG=OFF -DWITH_OPENCL=OFF -DWITH_DIRECTX=OFF
  -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_VA=OFF -DWITH_OBSENSOR=OFF -DWITH_GSTREAMER=OFF
  -DWITH_1394=OFF -DWITH_VTK=OFF -DWITH_GTK=OFF -DWITH_QT=OFF -DWITH_OPENGL=OFF
  # The Win32 window and DirectShow cameras; Media Foundation does not build with MinGW.
  -DWITH_WIN32UI=ON -DWITH_DSHOW=ON -DWITH_MSMF=OFF
  -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include -DZLIB_LIBRARY="$mingw_zlib"
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_DOCS=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF
  -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
  -DINSTALL_CREATE_DISTRIB=OFF
)

# The machine's package sources as deb-src ones; lists, cache and downloads in the cache folder.
apt_dir="$cache/mingw-apt"

# The .dsc's file name and SHA-256 for the source package apt would fetch.
source_package_dsc() {
  private_apt apt-get source --print-uris opencv 2>/dev/null |
    awk '$2 ~ /\.dsc$/ { sub(/^SHA256:/, "", $4); print $2, $4; exit }'
}

# One run at a time uses the private apt setup and builds an entry.
mkdir -p "$cache"
exec 9>"$cache/mingw-build.lock"
flock 9
say "looking up the opencv source package"
if ! private_apt_setup "$apt_dir" deb-src; then
  say "no package sources for this system's release in /etc/apt"
  exit 1
fi
private_apt apt-get -qq update >"$apt_dir/update.log" 2>&1 ||
  say "apt-get update reported problems (see $apt_dir/update.log); going on with its lists"
read -r dsc_name dsc_sha256 < <(source_package_dsc) || true
if [[ -z ${dsc_sha256:-} ]]; then
  say "no opencv source package found through the machine's package sources" \
    "(see $apt_dir/update.log)"
  exit 1
fi
opencv_version="${dsc_name#opencv_}"
opencv_version="${opencv_version%.dsc}"

key="$(
  {
    echo "source $dsc_name $dsc_sha256"
    printf '%s\n' "${opencv_options[@]}"
    sha256sum <"$toolchain"
    "$compiler" --version | head -n 1
    "$compiler" -dumpfullversion
  } | sha256sum | cut -c1-16
)"
entry="$cache/opencv-$opencv_version-mingw64-$key"
complete_mark=servo-cam-complete

build_opencv() {
  local work
  work="$(mktemp -d "$cache/building.XXXXXX")"
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "rm -rf '$work'" EXIT
  say "building OpenCV $opencv_version for MinGW-w64 (a few minutes, once per machine)"
  (cd "$work" && private_apt apt-get -qq source --download-only opencv >download.log 2>&1) ||
    {
      cat "$work/download.log" >&2
      exit 1
    }
  # Checks the parts against the .dsc's checksums and applies Debian's patches.
  dpkg-source -x "$work/$dsc_name" "$work/src" >"$work/unpack.log" 2>&1 ||
    {
      cat "$work/unpack.log" >&2
      exit 1
    }
  if ! cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$work/install" -DOPENCV_DOWNLOAD_PATH="$work/no-downloads" \
    "${opencv_options[@]}" >"$work/configure.log" 2>&1; then
    tail -n 40 "$work/configure.log" >&2
    exit 1
  fi
  # OpenCV logs each fetch it tries; beyond naming its download folder, the
  # log must stay empty.
  if grep -v '^#use_cache ' "$work/build/CMakeDownloadLog.txt" | grep -q .; then
    say "OpenCV's configuration tried to download something:"
    cat "$work/build/CMakeDownloadLog.txt" >&2
    exit 1
  fi
  cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    exit 1
  }
  cmake --install "$work/build" >/dev/null
  touch "$work/install/$complete_mark"
  # The rename is the only step that makes an entry; a run that loses the
  # race to another keeps the other's.
  mv -T "$work/install" "$entry" 2>/dev/null || [[ -f $entry/$complete_mark ]]
  rm -rf "$work"
  trap - EXIT
}

if [[ ! -f $entry/$complete_mark ]]; then
  rm -rf "$entry"
  (build_opencv)
fi
opencv_dir="$(dirname "$(find "$entry" -name OpenCVConfig.cmake -print -quit)")"
say "OpenCV $opencv_version for MinGW-w64 in $entry"

cmake -S "$root" -B "$build/program" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DOpenCV_DIR="$opencv_dir" -DBUILD_TESTING=OFF \
  -DSERVO_CAM_BENCHMARKS=OFF >/dev/null
cmake --build "$build/program" -j "$jobs" --target servo-cam
cp "$build/program/src/camera_view/servo-cam.exe" "$build/servo-cam.exe"
say "built $build/servo-cam.exe"
