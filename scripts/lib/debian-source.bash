# shellcheck shell=bash
# Debian's source packages for the scripts that build libraries from them (scripts/loongarch-toolchain,
# scripts/minimal-curl), sourced by them. The caller sets cache_root (where apt's private state
# lives, under apt-src/) and src (where the sources are unpacked).

# private_apt_options.
# shellcheck source=scripts/lib/common.bash
source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

# apt with a private state that knows the deb-src lines of the machine's own Debian archive, so
# that the machine's sources and lists stay as they are. Its lists are fetched again after a day:
# the archive drops the files of a source version that an update replaces.
source_apt() {
  # shellcheck disable=SC2154  # cache_root is the caller's
  local aptdir=$cache_root/apt-src
  private_apt_options apt_src "$aptdir"
  apt_src+=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=$aptdir/parts")
  [ -z "$(find "$aptdir/updated" -mmin -1440 2>/dev/null)" ] || return 0
  mkdir -p "$aptdir/parts"
  : >"$aptdir/sources.list"
  # Without the backports: a source package is taken in the version that the release and its
  # security updates offer, never a newer one from there.
  if [ -f /etc/apt/sources.list ]; then
    sed -n '/-backports/d; s/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$aptdir/sources.list"
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # A stanza of backports alone is switched off.
    sed -e 's/^Types: deb$/Types: deb-src/' -e '/^Suites:/s/ [^ ]*-backports//g' \
      -e 's/^Suites:$/Suites: none\nEnabled: no/' \
      /etc/apt/sources.list.d/debian.sources >"$aptdir/parts/debian-src.sources"
  fi
  apt-get "${apt_src[@]}" -qq update || return 1
  touch "$aptdir/updated"
}

# apt-get source NAME into src/debian-NAME (once; a half-done fetch is thrown away); prints the
# unpacked source tree. Its failures return rather than rely on set -e, which a caller that
# tries another source (if tree=$(debian_source ...)) turns off.
debian_source() {
  # shellcheck disable=SC2154  # src is the caller's
  local name=$1 into=$src/debian-$1
  if [ ! -f "$into/.complete" ]; then
    rm -rf "$into"
    mkdir -p "$into"
    source_apt || return 1
    if ! (cd "$into" && apt-get "${apt_src[@]}" -q source "$name" >&2); then
      rm -rf "$into"
      return 1
    fi
    touch "$into/.complete"
  fi
  find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# The version of source package NAME that debian_source would fetch (from the name of its .dsc).
debian_source_version() {
  source_apt || return 1
  apt-get "${apt_src[@]}" -qq source --print-uris "$1" |
    sed -n "s/^'[^']*' $1_\\(.*\\)\\.dsc .*/\\1/p" | head -n 1
}
