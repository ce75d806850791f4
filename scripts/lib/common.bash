# shellcheck shell=bash
# The helpers that the project's scripts share, sourced by them (from scripts/, bench/ and tests/,
# each through a path taken from its own location). Defines functions only.

# ---- Debian packages ----

# missing_packages PACKAGE...: prints those of the Debian packages named that dpkg does not know as
# installed, one a line.
missing_packages() {
  local package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || echo "$package"
  done
}

# apt_install PACKAGE...: installs the packages with apt-get after refreshing its lists, without
# their recommendations and asking nothing, through sudo when not root. apt's output goes to
# standard output, its errors to standard error.
apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq || return
  # The machine is shared: another install holding dpkg's lock is waited for, not failed on.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$@"
}

# install_missing REPORT... -- PACKAGE...: apt_install of those of the packages that dpkg does not
# know as installed, none when all are, with apt's output discarded; first the command REPORT...
# is run with the line "installing NAMES" added to its words (the caller's progress line).
install_missing() {
  local reporter=() missing
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    reporter+=("$1")
    shift
  done
  shift
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  "${reporter[@]}" "installing ${missing[*]}"
  apt_install "${missing[@]}" >/dev/null
}

# private_apt_options NAME DIR: sets the array NAME to the options that give apt a state of its own
# in DIR (the package lists in DIR/lists, the downloads in DIR/archives, no binary caches, none of
# the machine's locks), so that the machine's own lists and caches stay as they are, and makes
# those directories. The caller adds what differs (the sources, the architecture, a status file).
private_apt_options() {
  local -n private_options_of_caller=$1
  local dir=$2
  mkdir -p "$dir/lists/partial" "$dir/archives/partial"
  # shellcheck disable=SC2034  # a name reference: this sets the caller's array
  private_options_of_caller=(
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir" -o "Dir::Cache::Archives=$dir/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
  )
}

# ---- long steps with a log ----

# run_logged LOG COMMAND...: runs COMMAND with its output appended to LOG and descriptor 3 on the
# caller's standard output (for a line meant for the terminal), and sets logged_status to its exit
# status. Not to be called in a condition (if, ||, &&): bash turns set -e off for all that runs
# there, and a failed command inside a step would count as done.
# shellcheck disable=SC2034  # logged_status is the caller's to read
run_logged() {
  local log=$1
  shift
  logged_status=0
  # In the background, so that set -e holds inside COMMAND: a subshell in a condition
  # (if ! ( ... )) would run with errexit off.
  "$@" 3>&1 >>"$log" 2>&1 &
  wait $! || logged_status=$?
}

# show_log_end LOG: the last 25 lines of LOG, indented, to go with a failure's message.
show_log_end() { tail -n 25 "$1" | sed 's/^/  /'; }

# ---- processes and ports on this machine ----

# alive PID: the process runs (it exists and is no zombie).
alive() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# wait_until SECONDS EVERY COMMAND...: runs COMMAND every EVERY seconds until it succeeds; returns 1
# when SECONDS have passed without that.
wait_until() {
  local deadline=$((SECONDS + $1)) every=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep "$every"
  done
}

# free_port: a port that no TCP or UDP socket of this machine uses now, for a server on loopback
# (the agent's web page and UDP listener, a reference server, a proxy, a peer agent). It lies
# below 32768, which some peers take no higher than, and below the range from which the kernel
# takes the source ports of outgoing connections (ip_local_port_range): a port of that range may
# be the local end of some loopback connection by the time the server binds it, and the bind then
# fails.
free_port() {
  local low port
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  if [ "$low" -le 20000 ] || [ "$low" -gt 32768 ]; then low=32768; fi
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    ss -Htuan 2>/dev/null | awk '{print $5}' | grep -q ":$port\$" || {
      echo "$port"
      return
    }
  done
}

# ---- the agent and the reference server on loopback ----

# reference_server_address OUTPUT: the address (http://127.0.0.1:PORT) that the reference server
# names in its OUTPUT file once it listens; nothing when it has not said so within 10 s.
reference_server_address() {
  wait_until 10 0.1 grep -qs '^listening on ' "$1" || true
  sed -n 's/^listening on //p' "$1" 2>/dev/null || true
}

# loopback_app_conf FILE: the agent's app.conf FILE set for a run beside others on this machine:
# no log on the console, its web page and UDP listener on free ports.
loopback_app_conf() {
  sed -i -e 's#^log_console *=.*#log_console = false#' -e "s#^httpport *=.*#httpport = $(free_port)#" \
    -e "s#^updPort *=.*#updPort = $(free_port)#" "$1"
}

# agent_init_json FROM TO SERVER DOWNLOADS [SLEEP]: the agent's init.json FROM, written to TO
# (which may be FROM), with the server's address SERVER, the download directory DOWNLOADS and,
# when given, the pause between polls SLEEP (nanoseconds).
agent_init_json() {
  local sleep=()
  [ $# -lt 5 ] || sleep=(-e "s#\"SleepTime\": [0-9]*#\"SleepTime\": $5#")
  sed -e "s#\"ServerAddress\": \"[^\"]*\"#\"ServerAddress\": \"$3\"#" \
    -e "s#\"DownloadPath\": \"[^\"]*\"#\"DownloadPath\": \"$4\"#" "${sleep[@]}" "$1" >"$2.new"
  mv -f "$2.new" "$2"
}

# ---- report lines of the checking scripts ----

step() { printf '\n== %s\n' "$*"; }
ok() { printf '  ok   %s\n' "$*"; }
# bad WHAT: a failed check; the caller counts them in `failures`, which it sets to 0 first.
bad() {
  printf '  FAIL %s\n' "$*"
  failures=$((failures + 1))
}
# check <description> <command...>
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# same GOT WANTED: they are equal, else both are shown.
same() { [ "$1" = "$2" ] || { printf '       expected: %q\n       got:      %q\n' "$2" "$1"; return 1; }; }

# A section heading of the demos' output.
section() { printf '\n===== %s =====\n' "$*"; }
