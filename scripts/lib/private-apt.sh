# shellcheck shell=bash
# The one private apt setup of the scripts: sources, lists, cache and an empty dpkg status of
# its own under one folder, so that the machine's apt configuration is only read (its sources,
# once, and its keys) and never changed. Sourced after common.sh.
#
#   private_apt_setup FOLDER KIND [SOURCES_FILE]
#     KIND deb-src: the machine's package sources as source packages (for apt-get source);
#     KIND an architecture (arm64, say): the binary packages of that architecture.
#     SOURCES_FILE, one-line or deb822: used as it is instead of the machine's sources.
#     Fails, saying nothing, when no source for this system's release is left.
#   private_apt COMMAND...  runs an apt command on the setup made last.

private_apt_folder=

# The machine's deb sources for its own release, as one-line entries of the kind asked for
# (deb-src, or deb with arch=KIND). Other archives (a vendor's, say) are left out: most have no
# source packages and no foreign architectures.
machine_sources() {
  local kind="$1" codename type=deb arch="$1"
  if [[ $kind == deb-src ]]; then
    type=deb-src
    arch=
  fi
  # shellcheck disable=SC1091
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  local files=()
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  shopt -s nullglob
  files+=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  [[ ${#files[@]} -gt 0 ]] || return 0
  awk -v codename="$codename" -v type="$type" -v arch="$arch" -f - "${files[@]}" <<'AWK'
function ours(suite) { return codename == "" || suite == codename || index(suite, codename "-") == 1 }
function emit(options, uri, suite, components) {
  if (arch != "") options = options "arch=" arch
  sub(/ $/, "", options)
  if (options != "") options = "[" options "] "
  if (ours(suite)) printf "%s %s%s %s %s\n", type, options, uri, suite, components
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

# Standard input into file, unless the file has it already (apt rebuilds its cache when one of
# its files changes).
write_if_changed() {
  local file="$1" text
  text="$(cat)"
  [[ -f $file && "$(cat "$file")" == "$text" ]] || printf '%s\n' "$text" >"$file"
}

private_apt_setup() {
  local home="$1" kind="$2" sources_file="${3:-}"
  private_apt_folder="$home"
  mkdir -p "$home"/{etc/sources.list.d,etc/preferences.d,etc/apt.conf.d,lists/partial} \
    "$home"/{archives/partial,cache,state}
  [[ -f $home/state/status && ! -s $home/state/status ]] || : >"$home/state/status"
  rm -f "$home"/etc/sources.list.d/*
  if [[ -n $sources_file ]]; then
    local form=list
    [[ $sources_file == *.sources ]] && form=sources
    cp "$sources_file" "$home/etc/sources.list.d/servo-cam.$form"
    : | write_if_changed "$home/etc/sources.list"
  else
    machine_sources "$kind" | write_if_changed "$home/etc/sources.list"
  fi
  grep -q '[^[:space:]]' "$home"/etc/sources.list "$home"/etc/sources.list.d/* 2>/dev/null ||
    return 1
  local architecture=""
  if [[ $kind != deb-src ]]; then
    architecture="APT::Architecture \"$kind\";
APT::Architectures { \"$kind\"; };"
  fi
  # Read instead of the machine's apt.conf and apt.conf.d, which APT_CONFIG comes before: the
  # machine's hooks and extra indices are not for this tree.
  write_if_changed "$home/apt.conf" <<CONF
Dir::Etc::Main "$home/etc/apt.conf";
Dir::Etc::Parts "$home/etc/apt.conf.d";
Dir::Etc::SourceList "$home/etc/sources.list";
Dir::Etc::SourceParts "$home/etc/sources.list.d";
Dir::Etc::Preferences "$home/etc/preferences";
Dir::Etc::PreferencesParts "$home/etc/preferences.d";
Dir::Etc::Trusted "/etc/apt/trusted.gpg";
Dir::Etc::TrustedParts "/etc/apt/trusted.gpg.d";
Dir::State "$home/state";
Dir::State::Lists "$home/lists";
Dir::State::status "$home/state/status";
Dir::Cache "$home/cache";
Dir::Cache::Archives "$home/archives";
$architecture
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
APT::Sandbox::User "$(id -un)";
Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";
Acquire::IndexTargets::deb::Contents-udeb::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled "false";
CONF
  : >"$home/etc/apt.conf"
}

private_apt() { APT_CONFIG="$private_apt_folder/apt.conf" "$@"; }
