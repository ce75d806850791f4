# shellcheck shell=bash
# Sourced by tests/system/run: report lines, bounded waits, the resources a run makes (containers,
# their cgroups, servers, the proxy, mounts) and how each is ended, the containers themselves, and
# beside them the reference server, test authorities and the proxy. Needs $run (the run's scratch
# directory) and $src (the checkout).

# step, ok, bad, check, same; install_missing; alive, wait_until, free_port,
# reference_server_address.
# shellcheck source=scripts/lib/common.bash
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.bash"

# ---- report lines and checks (beside those of common.bash) ----

say() { printf '    %s\n' "$*"; }
# need <description> <command...>: a check that the rest of the scenario cannot do without.
need() {
  local what=$1
  shift
  "$@" || abort "$what"
  ok "$what"
}
differs() { [ "$1" != "$2" ] || { printf '       expected other than: %q\n' "$2"; return 1; }; }
at_least() { [ "$1" -ge "$2" ] 2>/dev/null || { printf '       expected at least %s, got %q\n' "$2" "$1"; return 1; }; }
# abort <why>: ends the scenario (its subshell) after showing what the container and server saw.
abort() {
  bad "$*"
  show_diagnostics
  exit 1
}
# wait_for <seconds> <what> <command...>: polls the command every 0.2 s; a timeout ends the scenario.
wait_for() { wait_until "$1" 0.2 "${@:3}" || abort "no $2 within $1 s"; }

# ---- resources: each is written down when it is made, and ended by cleanup_resources ----

# shellcheck disable=SC2154  # run is the runner's
register() { echo "$*" >>"$run/resources"; }
# end_process PID SECONDS: SIGTERM, then SIGKILL when it still runs after SECONDS.
end_process() {
  local pid=$1 tries=$(($2 * 10))
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while alive "$pid" && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  alive "$pid" || return 0
  echo "system: pid $pid still ran after $2 s: SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
  tries=50
  while alive "$pid" && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
}
# A cgroup directory with its children, deepest first; the processes in it must be gone.
remove_cgroup() {
  local dir=$1 tries=50
  [ -d "$dir" ] || return 0
  until find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null; [ ! -d "$dir" ]; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || { echo "system: cannot remove $dir" >&2; return 1; }
    sleep 0.1
  done
}
# Ends every resource written down since line FROM of the list (1 = all), the latest first, and
# drops them from the list. Safe to call twice and from a trap.
cleanup_resources() {
  local from=${1:-1} kind a b
  [ -s "$run/resources" ] || return 0
  while read -r kind a b; do
    case $kind in
      container) end_process "$b" 30 ;;  # nspawn halts the container on SIGTERM
      process) end_process "$a" 10 ;;
      cgroup) for b in systemd unified; do remove_cgroup "/sys/fs/cgroup/$b/$a"; done ;;
      mount) umount "$a" 2>/dev/null || umount -l "$a" 2>/dev/null || true ;;
    esac
  done < <(tail -n "+$from" "$run/resources" | tac)
  sed -i "$from,\$d" "$run/resources"
}
resources_mark() { echo $(($(wc -l <"$run/resources") + 1)); }

# ---- containers ----

# The process in which a command given to ct runs: the container's systemd (PID 1 inside).
ct_pid=""
ct_name=""
# ct_boot NAME ROOT [nspawn options...]: boots ROOT in the background as container NAME, in cgroups
# of its own (without a systemd on the host, nspawn would otherwise make them under the caller's,
# where two containers collide), and waits (bounded) until its systemd answers on its bus. The
# container shares the host's network, so the reference server on 127.0.0.1 is reachable inside.
ct_boot() {
  local name=$1 root=$2 h
  shift 2
  for h in systemd unified; do mkdir -p "/sys/fs/cgroup/$h/$name"; done
  register cgroup "$name"
  # A session of its own, so that a Ctrl-C reaches the runner (which halts the container) and not
  # nspawn, which would pass it on to the container's systemd as a request to reboot.
  # shellcheck disable=SC2016  # the inner shell's own $$, $0 and $@
  setsid bash -c 'for h in systemd unified; do echo $$ >"/sys/fs/cgroup/$h/$0/cgroup.procs"; done
                  exec systemd-nspawn "$@"' "$name" -D "$root" --boot --register=no --keep-unit \
    --console=read-only -M "$name" \
    --bind-ro=/etc/apt/sources.list.d/debian.sources:/etc/apt/sources.list.d/debian.sources \
    "$@" >>"$run/$name.console" 2>&1 </dev/null 9>&- &
  local nspawn=$!
  register container "$name" "$nspawn"
  ct_name=$name
  ct_pid=""
  local deadline=$((SECONDS + 60)) child
  while [ $SECONDS -lt $deadline ]; do
    alive "$nspawn" || abort "systemd-nspawn of $name ended at once (see $run/$name.console)"
    child=$(pgrep -P "$nspawn" | head -n1 || true)
    if [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] &&
      nsenter -t "$child" -a systemctl is-system-running 2>/dev/null | grep -qE 'running|degraded'; then
      ct_pid=$child
      return 0
    fi
    sleep 0.1
  done
  abort "container $name did not reach running within 60 s"
}
# ct_halt: powers the container off from inside and waits (bounded) for nspawn to end.
ct_halt() {
  local nspawn
  keep_journal
  nspawn=$(awk -v n="$ct_name" '$1 == "container" && $2 == n {print $3}' "$run/resources" | tail -n1)
  ct systemctl poweroff >/dev/null 2>&1 || true
  local deadline=$((SECONDS + 30))
  while alive "$nspawn"; do
    [ $SECONDS -lt $deadline ] || abort "container $ct_name did not power off within 30 s"
    sleep 0.1
  done
  ct_pid=""
}
# keep_journal: with --keep, the running container's whole journal goes to $run/NAME.journal
# before the container ends (its overlay vanishes with it).
keep_journal() {
  [ -n "${keep:-}" ] && [ -n "$ct_pid" ] || return 0
  ct journalctl --no-pager -o short-precise >"$run/$ct_name.journal" 2>&1 || true
}
# ct COMMAND...: runs COMMAND inside the container with a plain environment, bounded by
# CT_TIMEOUT seconds (120 by default).
ct() {
  [ -n "$ct_pid" ] || { echo "system: no container is running" >&2; return 125; }
  timeout --kill-after=5 "${CT_TIMEOUT:-120}" nsenter -t "$ct_pid" -a \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM="${CT_TERM:-dumb}" "$@"
}
# ct_write FILE [MODE]: standard input becomes FILE inside the container.
# shellcheck disable=SC2016  # the container's shell expands $1 and $2
ct_write() { ct sh -c 'cat >"$1" && chmod "$2" "$1"' sh "$1" "${2:-0644}"; }
# A unit's property as systemd holds it (systemctl show -p NAME --value).
unit_property() { ct systemctl show -p "$2" --value "$1"; }
# The journal's cursor now, and the unit's messages since a cursor.
journal_cursor() { ct journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
journal_since() { ct journalctl --no-pager -o cat --after-cursor="$1" "${@:2}"; }
# journal_has PATTERN [journalctl options]: a message of the journal matches PATTERN (grep -E).
journal_has() {
  local pattern=$1
  shift
  ct journalctl --no-pager -o cat "$@" | grep -E -- "$pattern" >/dev/null
}
journal_lacks() { ! journal_has "$@"; }
# journal_count PATTERN [journalctl options]: how many messages match.
journal_count() {
  local pattern=$1
  shift
  ct journalctl --no-pager -o cat "$@" | grep -cE -- "$pattern" || true
}

# ---- the reference management server on the host's loopback ----

server_dir=""
server_address=""
# server_start NAME [OPTIONS...]: the reference server with the scenario in $run/NAME/scenario.json
# (written before, or later with server_scenario); requests go to $run/NAME/requests.jsonl. The
# OPTIONS go to the server (--tls-cert FILE --tls-key FILE: HTTPS). It becomes the current server,
# which server_scenario, requests and the like look at, until the next start or use_server.
server_start() {
  server_dir=$run/$1
  shift
  mkdir -p "$server_dir/files"
  : >"$server_dir/requests.jsonl"
  # shellcheck disable=SC2154  # devserver is the runner's
  "$devserver" --scenario "$server_dir" --port 0 --requests "$server_dir/requests.jsonl" "$@" \
    >"$server_dir/server.out" 2>&1 </dev/null 9>&- &
  register process $!
  server_address=$(reference_server_address "$server_dir/server.out")
  [ -n "$server_address" ] || abort "no listening reference server within 10 s"
}
# use_server NAME: a server started before becomes the current one again.
use_server() {
  server_dir=$run/$1
  server_address=$(reference_server_address "$server_dir/server.out")
}
server_port() { echo "${server_address##*:}"; }
# server_scenario: standard input becomes scenario.json, replaced atomically (the server reads it
# for every request).
server_scenario() {
  cat >"$server_dir/scenario.json.new"
  mv -f "$server_dir/scenario.json.new" "$server_dir/scenario.json"
}
# The requests the server received: requests METHOD PATH gives their count, bodies METHOD PATH
# their bodies, one a line.
requests() { jq -c --arg m "$1" --arg p "$2" 'select(.method == $m and .path == $p)' "$server_dir/requests.jsonl" | grep -c '' || true; }
bodies() { jq -r --arg m "$1" --arg p "$2" 'select(.method == $m and .path == $p) | .body' "$server_dir/requests.jsonl"; }
client_reports() { requests PUT /api/patch/software/terminalInfo; }
install_reports() { bodies PUT /api/patch/software/declareInfo; }
# Polls of the distribution list that carry version=VERSION.
polls_with() {
  jq -r 'select(.path == "/api/patch/software/getSoftWareVersion") | .query' "$server_dir/requests.jsonl" |
    grep -c "\(^\|&\)version=$1\(&\|$\)" || true
}

# ---- test authorities and the proxy, on the host ----

# test_authority NAME: a CA of the run's own, made now with openssl: $run/certs/NAME-ca.pem and its
# key. Nothing of it outlives the run.
test_authority() {
  mkdir -p "$run/certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$run/certs/$1-ca-key.pem" -out "$run/certs/$1-ca.pem" -subj "/CN=morva test CA $1" \
    >>"$run/certs/openssl.log" 2>&1 || abort "openssl: the test authority $1 (see $run/certs/openssl.log)"
}
# issue_certificate AUTHORITY NAME SUBJECT-ALT-NAME: a server certificate for SUBJECT-ALT-NAME
# ("IP:127.0.0.1", "DNS:elsewhere.example") signed by AUTHORITY: $run/certs/NAME.pem and its key.
issue_certificate() {
  local ca=$run/certs/$1-ca
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$run/certs/$2-key.pem" -out "$run/certs/$2.pem" -subj "/CN=$2" -addext "subjectAltName=$3" \
    -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth \
    -CA "$ca.pem" -CAkey "$ca-key.pem" >>"$run/certs/openssl.log" 2>&1 ||
    abort "openssl: the certificate $2 (see $run/certs/openssl.log)"
}
# https_server_start NAME CERTIFICATE: server_start over HTTPS with a certificate issued before.
https_server_start() {
  server_start "$1" --tls-cert "$run/certs/$2.pem" --tls-key "$run/certs/$2-key.pem"
}

proxy_url=""
proxy_log=""
# The address from which the proxy opens its onward connections: the server's record tells a
# request that came through the proxy (from here) from a direct one (from 127.0.0.1).
proxy_onward=127.0.0.2
# proxy_start PORT...: Debian's tinyproxy in the foreground on a free port of the host's loopback,
# with a configuration of the run's own: it lets 127.0.0.1 in, tunnels CONNECT to the given ports
# only (its default allows 443 alone), connects onward from $proxy_onward and logs every request
# it takes to $run/proxy/access.log.
proxy_start() {
  local dir=$run/proxy port
  port=$(free_port)
  mkdir -p "$dir"
  {
    printf 'Port %s\nListen 127.0.0.1\nBind %s\nAllow 127.0.0.1\nTimeout 60\nMaxClients 100\n' "$port" "$proxy_onward"
    printf 'LogLevel Info\nLogFile "%s"\n' "$dir/access.log"
    printf 'ConnectPort %s\n' "$@"
  } >"$dir/tinyproxy.conf"
  : >"$dir/access.log"
  tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.out" 2>&1 </dev/null 9>&- &
  register process $!
  wait_for 10 "tinyproxy accepting connections (see $dir)" grep -q 'Accepting connections' "$dir/access.log"
  # shellcheck disable=SC2034  # the scenarios' (scenarios.sh)
  proxy_url=http://127.0.0.1:$port
  proxy_log=$dir/access.log
}
# proxy_requests [LINE]: the request line of every request that the proxy took, from LINE of its
# log on: "CONNECT 127.0.0.1:PORT HTTP/1.1", "GET http://127.0.0.1:PORT/PATH HTTP/1.1".
proxy_requests() { tail -n "+${1:-1}" "$proxy_log" | sed -n 's/.*\]: Request (file descriptor [0-9]*): //p'; }
proxy_mark() { echo $(($(wc -l <"$proxy_log") + 1)); }

# What the container and the server saw, after a failed check.
show_diagnostics() {
  if [ -n "$ct_pid" ]; then
    printf '    --- journal of morva.service (last entries, without call stacks)\n'
    ct journalctl -u morva --no-pager -o short | grep -v -e '^[^:]*:[^:]*:[^:]*: \(\t\|morva::\|std::\)' |
      tail -n 25 | cut -c1-200 | sed 's/^/    /' || true
  fi
  if [ -n "$server_dir" ] && [ -s "$server_dir/server.out" ]; then
    printf '    --- reference server (last requests)\n'
    tail -n 10 "$server_dir/server.out" | cut -c1-200 | sed 's/^/    /'
  fi
}
