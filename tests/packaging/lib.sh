# shellcheck shell=bash
# Sourced by the packaging tests: the scripts' shared helpers (their report lines among them) and
# the scratch roots that dpkg --root and rpm --root work in. The caller sets `failures=0`.

# step, ok, bad, check, same; alive, wait_until, free_port, reference_server_address,
# loopback_app_conf, agent_init_json.
# shellcheck source=scripts/lib/common.bash
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.bash"

# make_root DIR: a root with just enough for the install scripts, which dpkg runs chrooted there: a
# static busybox as /bin/sh and its tools, /dev/null, and empty package databases.
make_root() {
  local root=$1
  mkdir -p "$root/bin" "$root/dev" "$root/tmp" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  cp /bin/busybox "$root/bin/busybox"
  for tool in sh awk cmp cp mv mktemp chmod rm printf cat grep sed sleep test; do ln -s busybox "$root/bin/$tool"; done
  mknod -m 666 "$root/dev/null" c 1 3 2>/dev/null || : >"$root/dev/null"
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
}

# The package's state and version in a root's dpkg database ("" when it is unknown there).
status_of() { dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Status} ${Version}' morva 2>/dev/null || true; }
# The version that the banner of ROOT/opt/morva/morva names, run from its program directory.
banner_version() { (cd "$1/opt/morva" && ./morva version </dev/null 2>&1 | sed -n 's/.*MORVA version \([^ ]*\) .*/\1/p' | head -n1); }
