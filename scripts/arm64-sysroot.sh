#!/usr/bin/env bash
# Makes the aarch64 sysroot that the arm64 cross build compiles, links and runs
# against, and prints its path. The libraries are the distribution's own arm64
# packages of what libopencv-dev, libgtest-dev and libbenchmark-dev need,
# fetched by an apt setup of this script's own (sources, lists, cache and an
# empty dpkg status under the cache folder, nothing of the machine's apt
# configuration changed or read besides its sources and keys) and unpacked
# with dpkg-deb -x.
#
# Cached in ${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam/, one folder per set of
# resolved package names and versions; a folder is made under a temporary
# name and renamed once complete, so a half-unpacked one is never used.
#
# SERVO_CAM_ARM64_SOURCES names an apt sources file (one-line or deb822 form)
# to use instead of the machine's own sources, for systems whose arm64
# packages live in another archive than their amd64 ones (Ubuntu's do).
set -euo pipefail

packages=(libopencv-dev libgtest-dev libbenchmark-dev)
arch=arm64
triplet=aarch64-linux-gnu
# Part of the cache key: raise it when the way the sysroot is made changes.
layout=2

cache="${XDG_CACHE_HOME:-$HOME/.cache}/servo-cam/$arch"
apt_home="$cache/apt"

say() { echo "arm64-sysroot: $*" >&2; }

# The machine's deb sources for its own release, as one-line entries for arm64.
# Other archives (a vendor's, say) are left out: most have no arm64 packages.
machine_sources() {
  local codename
  # shellcheck disable=SC1091
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  local files=()
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  shopt -s nullglob
  files+=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  [[ ${#files[@]} -gt 0 ]] || return 0
  awk -v codename="$codename" -v arch="$arch" -f - "${files[@]}" <<'AWK'
function ours(suite) { return codename == "" || suite == codename || index(suite, codename "-") == 1 }
function emit(options, uri, suite, components) {
  if (ours(suite)) printf "deb [%sarch=%s] %s %s %s\n", options, arch, uri, suite, components
}
function flush(   i, j, n, m, uris, suites, options) {
  if (types ~ /(^| )deb( |$)/ && enabled != "no") {
    options = signed == "" ? "" : "signed-by=" signed " "
    n = split(uri_list, uris, " ")
    m = split(suite_list, suites, " ")
    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) emit(options, uris[i], suites[j], components)
  }
  types = uri_list = suite_list = components = signed = enabled = ""
}
FNR == 1 { flush() }
FILENAME ~ /\.sources$/ {
  if ($0 ~ /^[ \t]*$/) { flush(); next }
  if ($0 ~ /^#/) next
  field = tolower($1); sub(/:$/, "", field)
  value = $0; sub(/^[^:]*:[ \t]*/, "", value)
  if (field == "types") types = value
  else if (field == "uris") uri_list = value
  else if (field == "suites") suite_list = value
  else if (field == "components") components = value
  else if (field == "signed-by") signed = value
  else if (field == "enabled") enabled = tolower(value)
  next
}
$1 == "deb" {
  options = ""
  rest = $0; sub(/^deb[ \t]+/, "", rest)
  if (rest ~ /^\[/) {
    bracket = substr(rest, 2, index(rest, "]") - 2)
    rest = substr(rest, index(rest, "]") + 1)
    n = split(bracket, opts, " ")
    for (i = 1; i <= n; i++) if (opts[i] !~ /^arch(itecture)?[-+]?=/) options = options opts[i] " "
  }
  n = split(rest, words, " ")
  components = ""
  for (i = 3; i <= n; i++) components = components (i > 3 ? " " : "") words[i]
  emit(options, words[1], words[2], components)
  components = ""
}
END { flush() }
AWK
}

# Standard input into file, unless the file has it already.
write_if_changed() {
  local file="$1" text
  text="$(cat)"
  [[ -f $file && "$(cat "$file")" == "$text" ]] || printf '%s\n' "$text" >"$file"
}

write_apt_setup() {
  mkdir -p "$apt_home"/{etc/sources.list.d,etc/preferences.d,etc/apt.conf.d,lists/partial} \
    "$apt_home"/{archives/partial,cache,state}
  # Kept as it is when already empty: apt rebuilds its cache when it changes.
  [[ -f $apt_home/state/status && ! -s $apt_home/state/status ]] || : >"$apt_home/state/status"
  if [[ -n ${SERVO_CAM_ARM64_SOURCES:-} ]]; then
    local form=list
    [[ $SERVO_CAM_ARM64_SOURCES == *.sources ]] && form=sources
    rm -f "$apt_home"/etc/sources.list.d/*
    cp "$SERVO_CAM_ARM64_SOURCES" "$apt_home/etc/sources.list.d/servo-cam.$form"
    : | write_if_changed "$apt_home/etc/sources.list"
  else
    rm -f "$apt_home"/etc/sources.list.d/*
    machine_sources | write_if_changed "$apt_home/etc/sources.list"
  fi
  if ! grep -q '[^[:space:]]' "$apt_home"/etc/sources.list "$apt_home"/etc/sources.list.d/* \
    2>/dev/null; then
    say "no apt sources for this system's release in $(sources_in_use); set SERVO_CAM_ARM64_SOURCES"
    exit 1
  fi
  # Read instead of the machine's apt.conf and apt.conf.d, which APT_CONFIG
  # comes before: the machine's hooks and extra indices are not for this tree.
  write_if_changed "$apt_home/apt.conf" <<EOF
Dir::Etc::Main "$apt_home/etc/apt.conf";
Dir::Etc::Parts "$apt_home/etc/apt.conf.d";
Dir::Etc::SourceList "$apt_home/etc/sources.list";
Dir::Etc::SourceParts "$apt_home/etc/sources.list.d";
Dir::Etc::Preferences "$apt_home/etc/preferences";
Dir::Etc::PreferencesParts "$apt_home/etc/preferences.d";
Dir::Etc::Trusted "/etc/apt/trusted.gpg";
Dir::Etc::TrustedParts "/etc/apt/trusted.gpg.d";
Dir::State "$apt_home/state";
Dir::State::Lists "$apt_home/lists";
Dir::State::status "$apt_home/state/status";
Dir::Cache "$apt_home/cache";
Dir::Cache::Archives "$apt_home/archives";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
APT::Sandbox::User "$(id -un)";
Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";
Acquire::IndexTargets::deb::Contents-udeb::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled "false";
EOF
  : >"$apt_home/etc/apt.conf"
}

sources_in_use() {
  if [[ -n ${SERVO_CAM_ARM64_SOURCES:-} ]]; then
    echo "$SERVO_CAM_ARM64_SOURCES"
  else
    echo "the machine's sources"
  fi
}

private_apt() { APT_CONFIG="$apt_home/apt.conf" "$@"; }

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
  write_apt_setup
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

main "$@"
