#!/usr/bin/env bash
# The version a build takes from its git checkout: later commits sort higher for dpkg (two of
# one day too, and a commit made in another time zone), one commit gives the same version in
# any clone whatever git's abbreviation, and sources without their own git history (an
# exported tree, or one unpacked inside another repository) keep the plain version.
# Usage: package_version_test.sh SCRATCH_FOLDER
set -euo pipefail
probe="$(cd "$(dirname "$0")" && pwd)/print_version.cmake"
for tool in git dpkg cmake; do
  command -v "$tool" >/dev/null || {
    echo "SKIPPED, missing $tool"
    exit 77
  }
done
scratch="$(mktemp -d -p "$1")"
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

version_of() { cmake -DSOURCE="$1" -DBASE=0.2.0 -P "$probe" 2>&1 | sed -n 1p; }

git_in() {
  local folder="$1"
  shift
  git -C "$folder" -c user.name=tester -c user.email=tester@localhost -c commit.gpgsign=false "$@"
}

# commit_at FOLDER DATE: a commit whose committer date is DATE.
commit_at() {
  echo "$2" >>"$1/file"
  git_in "$1" add file
  GIT_COMMITTER_DATE="$2" GIT_AUTHOR_DATE="2000-01-01T00:00:00Z" git_in "$1" commit -q -m "$2"
}

repo="$scratch/repo"
git init -q "$repo"
[[ $(version_of "$repo") == 0.2.0 ]] || fail "a repository without a commit gave $(version_of "$repo")"

# Each one later than the one before; the third is 09:00 in UTC+2, an hour after the second.
dates=("2026-12-26T07:30:12Z" "2026-12-26T08:00:00Z" "2026-12-26T11:00:00+02:00"
  "2026-12-27T00:00:01Z")
expected_times=(20261226.073012 20261226.080000 20261226.090000 20261227.000001)
versions=()
for i in "${!dates[@]}"; do
  commit_at "$repo" "${dates[$i]}"
  hash="$(git -C "$repo" rev-parse HEAD)"
  version="$(version_of "$repo")"
  expected="0.2.0+git${expected_times[$i]}.${hash:0:7}"
  [[ $version == "$expected" ]] || fail "commit of ${dates[$i]} gave $version, not $expected"
  [[ $(version_of "$repo") == "$version" ]] || fail "the same commit gave another version"
  dpkg --compare-versions "$version" gt 0.2.0 || fail "$version does not upgrade 0.2.0"
  if [[ ${#versions[@]} -gt 0 ]]; then
    dpkg --compare-versions "$version" gt "${versions[-1]}" ||
      fail "$version (${dates[$i]}) does not sort after ${versions[-1]}"
  fi
  versions+=("$version")
done

# Another clone of the last commit, with a longer abbreviation set, elsewhere.
git clone -q "$repo" "$scratch/deeper/clone"
git -C "$scratch/deeper/clone" config core.abbrev 12
[[ $(version_of "$scratch/deeper/clone") == "${versions[-1]}" ]] ||
  fail "a clone gave $(version_of "$scratch/deeper/clone"), not ${versions[-1]}"

# The tree without its history, alone and inside another repository's work tree.
mkdir -p "$scratch/exported"
git -C "$repo" archive HEAD | tar -m -C "$scratch/exported" -xf -
# (git looks no higher than the scratch folder, which may lie in a checkout itself.)
exported="$(GIT_CEILING_DIRECTORIES="$scratch" version_of "$scratch/exported")"
[[ $exported == 0.2.0 ]] || fail "an exported tree gave $exported"
mkdir -p "$repo/vendor/servo-cam"
git -C "$repo" archive HEAD | tar -m -C "$repo/vendor/servo-cam" -xf -
[[ $(version_of "$repo/vendor/servo-cam") == 0.2.0 ]] ||
  fail "a tree inside another repository gave $(version_of "$repo/vendor/servo-cam")"

# The changelog date of the commit made in UTC+2, as UTC.
git -C "$repo" checkout -q HEAD~1
date_line="$(cmake -DSOURCE="$repo" -DBASE=0.2.0 -P "$probe" 2>&1 | sed -n 3p)"
[[ $date_line == "Sat, 26 Dec 2026 09:00:00 +0000" ]] || fail "the commit's date is '$date_line'"

[[ $failures -eq 0 ]] || exit 1
echo "passed: ${versions[*]}"
