#!/usr/bin/env bash
# Makes the aarch64 sysroot that the arm64 cross build compiles, links and runs
# against, and prints its path. The libraries are the distribution's own arm64
# packages of what libopencv-dev, qtbase5-dev, libxcb1-dev, libjpeg-dev, libgtest-dev and
# libbenchmark-dev need, fetched through the scripts' private apt setup
# (scripts/lib/private-apt.sh: sources, lists, cache and an empty dpkg status
# under the cache folder) and unpacked with dpkg-deb -x.
#
# Cached in ${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam/, one folder per set of
# resolved package names and versions; a folder is made under a temporary
# name and renamed once complete, so a half-unpacked one is never used.
#
# SERVO_CAM_ARM64_SOURCES names an apt sources file (one-line or deb822 form)
# to use instead of the machine's own sources, for systems whose arm64
# packages live in another archive than their amd64 ones (Ubuntu's do).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=lib/private-apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-apt.sh"
takes_no_arguments "$@"

packages=(libopencv-dev qtbase5-dev libxcb1-dev libjpeg-dev libgtest-dev libbenchmark-dev)
arch=arm64
triplet=aarch64-linux-gnu
# Part of the cache key: raise it when the way the sysroot is made changes.
layout=3

cache="${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam/$arch"
apt_home="$cache/apt"

sources_in_use() {
  if [[ -n ${SERVO_CAM_ARM64_SOURCES:-} ]]; then
    echo "$SERVO_CAM_ARM64_SOURCES"
  else
    echo "the machine's sources"
  fi
}

# "name version" of every package the install needs, sorted.
resolved_packages() {
  private_apt apt-get install --simulate -qq "${packages[@]}" |
    awk '$1 == "Inst" { gsub(/[()]/, "", $3); print $2, $3 }' | sort
}

# dpkg-deb -x runs no maintainer scripts: make the library links that the
# packages' update-alternatives --install calls would make (libblas.so.3 and
# liblapack.so.3, which OpenCV's core needs), the highest priority of each name
# winning, as in dpkg's automatic mode. Links outside the library folders
# (configuration files, programs) play no part in building or running.
alternatives_of() {
  sed -e ':joined' -e '/\\$/{N;s/\\\n//;b joined' -e '}' "$@" |
    grep -o 'update-alternatives --install [^;&|]*' | tr -d "\"'" |
    sed "s/\\\$DEB_HOST_MULTIARCH/$triplet/g; s/\\\${DEB_HOST_MULTIARCH}/$triplet/g" |
    awk '$3 ~ /\/lib\// { print $3, $4, $5, $6 }' | sort -k2,2 -k4,4nr | awk '!seen[$2]++'
}

link_alternatives() {
  local root="$1" control="$2"
  local scripts=("$control"/*.postinst)
  [[ -e ${scripts[0]} ]] || return 0
  local link name path
  alternatives_of "${scripts[@]}" | while read -r link name path _; do
    if [[ $link == *'$'* || $path == *'$'* || ! -e $root$path ]]; then
      say "cannot make the alternative $name ($link -> $path) from the package scripts"
      exit 1
    fi
    mkdir -p "$root$(dirname "$link")"
    ln -sfn "$(realpath -m -s --relative-to="$root$(dirname "$link")" "$root$path")" "$root$link"
  done
}

# A merged /usr, as the machine's own: newer packages ship their files (the dynamic loader
# among them) under usr/ only and name them by their old paths, which a dpkg-deb -x of
# older ones still fills.
merge_usr() {
  local root="$1" folder
  for folder in bin sbin lib lib64; do
    if [[ -d $root/$folder && ! -L $root/$folder ]]; then
      mkdir -p "$root/usr/$folder"
      cp -a "$root/$folder/." "$root/usr/$folder/"
      rm -rf "${root:?}/$folder"
    fi
    [[ -d $root/usr/$folder ]] && ln -sfn "usr/$folder" "$root/$folder"
  done
  return 0
}

# Absolute links would lead out of the sysroot into the machine's own files.
relativize_links() {
  local root="$1" entry target
  find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' entry; do
    target="$(readlink "$entry")"
    ln -sfn "$(realpath -m -s --relative-to="$(dirname "$entry")" "$root$target")" "$entry"
  done
}

make_sysroot() {
  local sysroot="$1"
  staging="$(mktemp -d "$cache/.sysroot.XXXXXX")"
  control="$staging.control"
  mkdir -p "$control"
  trap 'rm -rf "$staging" "$control"' EXIT

  say "downloading $(wc -l <"$apt_home/resolved") packages"
  private_apt apt-get install --download-only -y -qq "${packages[@]}" >/dev/null
  say "unpacking into $sysroot"
  local deb
  for deb in "$apt_home"/archives/*.deb; do
    dpkg-deb -x "$deb" "$staging"
    dpkg-deb -e "$deb" "$control/deb"
    [[ -f $control/deb/postinst ]] && mv "$control/deb/postinst" "$control/$(basename "$deb").postinst"
    rm -rf "$control/deb"
  done
  merge_usr "$staging"
  link_alternatives "$staging" "$control"
  relativize_links "$staging"
  cp "$apt_home/resolved" "$staging/.servo-cam-packages"

  # The rename comes last, so a sysroot folder under its key is whole.
  mv -T "$staging" "$sysroot"
  rm -rf "$control"
  trap - EXIT
  private_apt apt-get clean
}

main() {
  mkdir -p "$cache"
  # One run at a time changes the private lists and cache.
  exec 9>"$cache/lock"
  flock 9
  # Left by a run that was killed; no other run is making one while we hold the lock.
  rm -rf "$cache"/.sysroot.*
  if ! private_apt_setup "$apt_home" "$arch" "${SERVO_CAM_ARM64_SOURCES:-}"; then
    say "no apt sources for this system's release in $(sources_in_use); set SERVO_CAM_ARM64_SOURCES"
    exit 1
  fi
  say "updating the package lists for $arch"
  private_apt apt-get update -qq >/dev/null
  if ! resolved_packages >"$apt_home/resolved" || [[ ! -s $apt_home/resolved ]]; then
    say "apt found no arm64 packages for ${packages[*]} in $(sources_in_use);" \
      "set SERVO_CAM_ARM64_SOURCES to a sources file of an archive that has them" \
      "(on Ubuntu: its ports archive)"
    exit 1
  fi
  local key
  key="$({ echo "layout $layout"; cat "$apt_home/resolved"; } | sha256sum | cut -c1-16)"
  local sysroot="$cache/sysroot-$key"
  if [[ ! -d $sysroot ]]; then
    make_sysroot "$sysroot"
  fi
  echo "$sysroot"
}

main
