# shellcheck shell=bash
# The scenarios of tests/system/run, one function each (scenario_<name>), each on a terminal of
# its own: a fresh container booted from the cached root, the package installed as an
# administrator installs it, the reference server on the host's loopback. Each runs in a subshell
# of its own: `failures` counts its failed checks, and `abort` ends it.
#
# Set by the runner: version_a (the project's version), version_b (one higher, the self-upgrade),
# version_c (higher again, built with other default settings), the packages under /mnt/pkgs/{a,b,c}
# inside the containers ($pkgs on the host), $root (the cached root), $run, $src.
# shellcheck disable=SC2154  # those, with arch and apt_cache, are the runner's; ct_pid, ct_name,
# server_dir, server_address, proxy_url and proxy_onward are lib.sh's

# A new scenario is a function here and a name in this list. Those that need more of the terminal
# get it the same ways: a file written in with ct_write (a test authority, put in the trust store
# with update-ca-certificates inside), a drop-in for the unit (the proxy variables, the crash
# loop's RestartSec), and servers of their own on the host's loopback (HTTPS servers, the proxy),
# registered for the cleanup like the reference server.
# shellcheck disable=SC2034  # the runner's list
scenarios=(install journal crash outbox self-upgrade settings reboot remove collector https https-refused proxy
           upgrade-commits rollback-exits rollback-crash rollback-hang rollback-postinst rollback-reboot
           upgrade-outage)

# ---- the terminal ----

agent=/opt/morva/morva
conf=/opt/morva/conf
# The data gateway that the reference server names (not the shipped default, so that the agent
# rewrites telegraf.json for it).
gateway=127.0.0.1:8094

# terminal NAME [ROOT]: boots a terminal; by default a fresh overlay of the cached root that
# vanishes with the container.
terminal() {
  local name=$1 base=${2:-$root} volatile=()
  [ "$base" != "$root" ] || volatile=(--volatile=overlay)
  ct_boot "mt$$-$name" "$base" "${volatile[@]}" --bind-ro="$pkgs:/mnt/pkgs" "${apt_cache[@]}"
}
# install_package LETTER: apt-get install of that package from /mnt/pkgs, its dependencies from
# Debian's archive, as an administrator installs it (no question may stop it: stdin is closed).
install_package() {
  local deb
  deb=$(deb_of "$1")
  # shellcheck disable=SC2016  # the container's shell expands $1
  CT_TIMEOUT=300 ct sh -c 'apt-get update -qq && apt-get install -y -q "$1"' sh "$deb" \
    </dev/null >>"$run/$ct_name.apt" 2>&1 || abort "apt-get install of $(basename "$deb") (see $run/$ct_name.apt)"
}
deb_of() {
  local v
  v=$(eval echo "\$version_$1")
  echo "/mnt/pkgs/$1/morva_${v}_$arch.deb"
}
main_pid() { unit_property morva MainPID; }
exe_of() { ct readlink "/proc/$1/exe" 2>/dev/null || echo "(none)"; }
main_pid_other_than() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ]
}
runs_agent() {
  local pid
  pid=$(main_pid)
  [ "$(unit_property morva ActiveState)" = active ] && [ "$pid" != 0 ] && [ "$(exe_of "$pid")" = "$agent" ]
}
# shellcheck disable=SC2016  # dpkg-query's own ${fields}
package_status() { ct dpkg-query -W -f='${Status} ${Version}' morva 2>/dev/null || true; }
# conf_value FILE KEY: a key of app.conf as the agent reads it (before the first section).
# shellcheck disable=SC2016  # awk's own $1 and $2
app_conf_value() { ct awk -F' *= *' -v key="$1" '/^\[/ {exit} $1 == key {print $2}' "$conf/app.conf"; }
json_value() { ct cat "$1" | jq -r "$2"; }

# configure_terminal [COMMAND...]: what the administrator sets after the install: the management
# server (the reference server), a poll every second, and ports of their own for the web page and
# the UDP listener (the container shares the host's network); COMMAND, when given, is more of it.
# The agent is stopped meanwhile, so that its own rewrite of init.json at start cannot cross the
# edit. configured_cursor, configured_log: the journal's cursor and the log's mark just before
# the agent starts again.
configured_cursor=""
configured_log=1
configure_terminal() {
  ct systemctl stop morva
  ct sed -i -e "s#\"ServerAddress\": \"[^\"]*\"#\"ServerAddress\": \"$server_address\"#" \
    -e 's#"SleepTime": [0-9]*#"SleepTime": 1000000000#' "$conf/init.json"
  ct sed -i -e "s#^httpport *=.*#httpport = $(free_port)#" -e "s#^updPort *=.*#updPort = $(free_port)#" \
    "$conf/app.conf"
  [ $# -eq 0 ] || "$@"
  configured_cursor=$(journal_cursor)
  configured_log=$(log_mark)
  ct systemctl start morva
  wait_for 20 "running agent after the configuration" runs_agent
}
# A terminal with the agent installed, configured against a reference server of its own whose
# scenario is read from standard input, and reported in.
configured_terminal() {
  local name=$1
  server_start "$name"
  server_scenario
  terminal "$name"
  install_package a
  configure_terminal
  wait_for 30 "client report of the configured agent" reported_since 1
}
reported_since() { [ "$(client_reports)" -ge "$1" ]; }
no_scenario() { echo '{"influxDbAddress": {"influxdb": "127.0.0.1:8089"}}'; }
# No process left that runs the agent's old, replaced binary.
# shellcheck disable=SC2016  # the container's shell expands them
old_agents() { ct sh -c 'for p in /proc/[0-9]*; do case "$(readlink "$p/exe")" in *"/opt/morva/morva (deleted)") echo "${p#/proc/}";; esac; done'; }
no_old_agent() { [ -z "$(old_agents)" ]; }
# What systemd did to the unit since a journal cursor, a word each: "Stopping Stopped Started ", and
# "Killing", "SIGKILL" or "timed" for a stop that had to kill.
unit_events_since() {
  journal_since "$1" -u morva | grep -E '^(Stopping|Stopped|Started) |Killing|SIGKILL|timed out' | cut -d' ' -f1 | tr '\n' ' '
}
# The agent's log (the package's app.conf keeps it out of the journal: log_console = false), all of
# it or from line MARK on; log_mark: the line that the next entry will begin.
agent_log() { ct sh -c 'cat /opt/morva/logs/ZKTelvaroClient.*.log 2>/dev/null' | tail -n "+${1:-1}"; }
log_mark() { echo $(($(agent_log | grep -c '') + 1)); }
# log_has PATTERN [MARK]: a line of the agent's log matches PATTERN (grep -E).
log_has() { agent_log "${2:-1}" | grep -E -- "$1" >/dev/null; }
log_lacks() { ! log_has "$@"; }
# Source files named in call stacks: none may be a path of the machine that built the package.
builder_paths() { agent_log | grep -E '^\s+/.*\.(cpp|hpp):[0-9]+$' | grep -v '^\s*/usr/include/' || true; }

# ---- the scenarios ----

scenario_install() {
  server_start install
  no_scenario | server_scenario
  terminal install
  install_package a
  check "the unit is enabled" same "$(ct systemctl is-enabled morva)" enabled
  check "the unit is active" same "$(unit_property morva ActiveState)" active
  check "$agent is its main process" same "$(exe_of "$(main_pid)")" "$agent"
  check "conf/programs.json is {}" same "$(ct cat "$conf/programs.json")" "{}"
  check "dpkg: install ok installed $version_a" same "$(package_status)" "install ok installed $version_a"
  configure_terminal
  wait_for 30 "client report at the reference server" reported_since 1
  local report
  report=$(bodies PUT /api/patch/software/terminalInfo | tail -n1)
  check "the start-up report names version $version_a" same "$(jq -r .tVersion <<<"$report")" "$version_a"
  check "the start-up report carries the terminal's identifier" test -n "$(jq -r '.uniqueCode // empty' <<<"$report")"
  wait_for 10 "poll of the distribution list" test "$(polls_with "$version_a")" -ge 1
  check "the call stacks in the log name no directory of the build machine" same "$(builder_paths | head -n3)" ""
  check "the call stacks name the sources from the checkout's root (src/…)" \
    log_has '^\s+src/[A-Za-z_]+/.*\.cpp:[0-9]+$'

  say "the agent at hand: morva on the search path"
  check "morva is /usr/sbin/morva, a link to $agent" \
    same "$(ct sh -c 'command -v morva && readlink /usr/sbin/morva')" "$(printf '/usr/sbin/morva\n%s' "$agent")"
  check "its manual page is installed" ct test -s /usr/share/man/man8/morva.8.gz
  local status=0 out
  out=$(ct sh -c 'cd / && morva status') || status=$?
  check "morva status from / finds the program directory and says running (exit 0)" \
    same "$status $(grep -c '^agent *running (pid' <<<"$out")" "0 1"
  local started=$SECONDS second_status=0 second
  second=$(ct sh -c 'cd /opt/morva && morva 2>&1 >/dev/null') || second_status=$?
  check "a second agent ends at once (exit 0) with one line" same "$second_status $(grep -c '' <<<"$second")" "0 1"
  check "  …saying that another agent runs here" grep -q '^morva: another agent runs in this program directory (pid ' <<<"$second"
  check "  …within 5 s" test $((SECONDS - started)) -le 5
  check "the service's agent still runs" runs_agent
  ct systemctl stop morva
  status=0
  ct sh -c 'cd / && morva status' >/dev/null || status=$?
  check "morva status of a stopped agent exits with 3" same "$status" 3
  ct systemctl start morva
}

# The journal is no second log: the package's app.conf keeps the entries in the log files. Counted
# over the first 20 s of an agent without a server (as shipped, ServerAddress empty), and again
# with log_console = true, as a terminal keeps it from an earlier release's app.conf.
journal_lines_in_20_s() {
  local cursor
  cursor=$(journal_cursor)
  ct systemctl restart morva
  sleep 20
  journal_since "$cursor" -u morva | grep -c '' || true
}

scenario_journal() {
  terminal journal
  install_package a
  check "the package's app.conf says log_console = false" same "$(app_conf_value log_console)" false
  local quiet loud
  quiet=$(journal_lines_in_20_s)
  say "journal lines of morva in its first 20 s: $quiet"
  check "the journal holds the banner" journal_has 'MORVA version' -u morva
  check "  …and no log entry" journal_lacks $'\t(DEBUG|INFO|WARN|ERROR)\t' -u morva
  check "  …while the log file has them" log_has $'\tERROR\t'
  check "  …fewer than 40 lines" test "$quiet" -lt 40
  ct sed -i 's/^log_console = .*/log_console = true/' "$conf/app.conf"
  loud=$(journal_lines_in_20_s)
  say "with log_console = true: $loud"
  check "with log_console = true every entry is in the journal too (more lines than without)" test "$loud" -gt "$quiet"
}

scenario_crash() {
  configured_terminal crash < <(no_scenario)
  local first reports
  first=$(main_pid)
  reports=$(client_reports)
  ct kill -KILL "$first"
  wait_for 20 "agent started again after kill -9" main_pid_other_than "$first"
  wait_for 20 "running agent after the restart" runs_agent
  check "systemd counted the restart (NRestarts >= 1)" at_least "$(unit_property morva NRestarts)" 1
  check "the journal names the SIGKILL" journal_has 'Main process exited, code=killed, status=9/KILL' -u morva
  wait_for 30 "start-up report of the restarted agent" reported_since $((reports + 1))
  ok "a new start-up report arrived"

  # A crash loop: the shipped unit must never give up. The restart pause is shortened for the
  # loop, so that ten crashes fall well within systemd's default start limit (5 in 10 s).
  ct mkdir -p /run/systemd/system/morva.service.d
  printf '[Service]\nRestartSec=100ms\n' | ct_write /run/systemd/system/morva.service.d/crash-loop.conf
  ct systemctl daemon-reload
  local i pid
  for i in $(seq 10); do
    pid=$(main_pid)
    if [ "$pid" != 0 ]; then ct kill -KILL "$pid" 2>/dev/null || true; fi
    wait_for 10 "agent back after crash $i of the loop" main_pid_other_than "$pid"
  done
  wait_for 10 "running agent after the crash loop" runs_agent
  check "after ten more crashes the unit is still active" same "$(unit_property morva ActiveState)" active
  check "its result is no start-limit-hit" same "$(unit_property morva Result)" success
  check "NRestarts counts them all" at_least "$(unit_property morva NRestarts)" 11
  check "the journal shows no start limit" journal_lacks 'Start request repeated too quickly|start-limit-hit' -u morva
}

outbox_line() { ct sh -c 'cd / && morva status' | sed -n 's/^outbox *//p'; }
install_reported() { [ "$(requests PUT /api/patch/software/declareInfo)" -ge 1 ]; }
outbox_empty() { [ "$(outbox_line)" = "empty; 0 dropped, $1 superseded" ]; }

# Reports kept until the server takes them: a gateway answers the start-up reports with its own
# page while the agent installs a package, whose report waits behind them. After a kill -9 the new
# start's report supersedes the kept one and waits behind the install report, which the first
# pass delivers; once the gateway lets the start-up reports through, the last one arrives too.
scenario_outbox() {
  local gateway_page='{"terminalInfo": {"status": 502, "body": "<html>bad gateway</html>", "contentType": "text/html"}}'
  server_start outbox
  offer_hello "$gateway_page"
  terminal outbox
  install_package a
  configure_terminal
  wait_for 30 "the install of hello" ct test -e /var/tmp/hello-installed
  wait_for 20 "the install report waiting behind the start-up report" \
    log_has 'the install report of hello 1\.0\.0 \(result 1\) waits in run/outbox/[0-9]+\.json' "$configured_log"
  check "the server has no install report yet" same "$(requests PUT /api/patch/software/declareInfo)" 0
  check "the outbox is root's alone" same "$(ct stat -c '%a %U' /opt/morva/run/outbox)" "700 root"
  local pid
  pid=$(main_pid)
  ct kill -KILL "$pid"
  wait_for 20 "agent started again after kill -9" main_pid_other_than "$pid"
  wait_for 20 "running agent after the restart" runs_agent
  wait_for 20 "the install report, delivered by the new agent's first pass" install_reported
  check "morva status: the start-up report still kept" grep -q '^1 report, ' <<<"$(outbox_line)"

  offer_hello
  wait_for 30 "an empty outbox" outbox_empty 2
  ok "every kept report delivered; the start-up reports of the first two starts superseded"
  check "one install report: hello 1.0.0, result 1" \
    same "$(install_reports | jq -sc 'map([.sName, .sVersion, .result])')" '[["hello","1.0.0",1]]'
  check "the last request that reached the server is a start-up report of this agent" same \
    "$(jq -r 'select(.method == "PUT") | .path' "$server_dir/requests.jsonl" | tail -n 1)" /api/patch/software/terminalInfo
  check "nothing left in /opt/morva/run/outbox" same "$(ct ls -A /opt/morva/run/outbox)" ""
}

# offer LETTER: the reference server offers the package LETTER as the agent's own upgrade, with
# the install script that the README tells administrators to write.
offer() {
  local letter=$1
  offer_file "$(eval echo "\$version_$letter")" "$(ls "$pkgs/$letter"/*.deb)"
}
# offer_file VERSION DEB: the same for a package file of that version.
offer_file() {
  local version=$1 deb=$2 served
  served=$(basename "$deb")
  mkdir -p "$server_dir/files/dl"
  cp "$deb" "$server_dir/files/dl/$served"
  # The agent stores a download under the part of its name before the last "_", plus the
  # extension: morva_<version>_<arch>.deb becomes morva_<version>.deb, install-morva_upgrade.sh
  # becomes install-morva.sh.
  printf '#!/bin/sh\ndpkg -i --force-confdef --force-confold /opt/morva-downloads/morva_%s.deb\n' "$version" \
    >"$server_dir/files/dl/install-morva_upgrade.sh"
  server_scenario <<JSON
{
  "distributionList": {
    "morva": {"name": "morva", "version": "$version",
              "downloadPath": "/dl/$served", "filehash": "$(md5sum <"$deb" | cut -d' ' -f1)",
              "installShellPath": "/dl/install-morva_upgrade.sh",
              "scripthash": "$(md5sum <"$server_dir/files/dl/install-morva_upgrade.sh" | cut -d' ' -f1)"}
  },
  "influxDbAddress": {"influxdb": "$gateway"}
}
JSON
}
polled_with() { [ "$(polls_with "$1")" -ge "$2" ]; }
dpkg_settled() { [ "$(package_status)" = "install ok installed $1" ]; }
# An administrator's edits of app.conf: a changed value and a comment of their own.
edit_app_conf() {
  ct sed -i -e 's/^log_level = .*/log_level = debug/' -e '1i ; edited by the administrator' "$conf/app.conf"
}

scenario_self_upgrade() {
  # Offered from the agent's first poll on: after an empty list it would not ask for 10 minutes.
  server_start self-upgrade
  offer b
  terminal self-upgrade
  install_package a
  configure_terminal edit_app_conf
  local first cursor=$configured_cursor polls
  first=$(main_pid)
  wait_for 120 "poll carrying version=$version_b from the upgraded agent" polled_with "$version_b" 1
  wait_for 60 "dpkg's end of the upgrade" dpkg_settled "$version_b"
  polls=$(polls_with "$version_b")
  # Two more polls: enough for the new agent to act on the offer again, were it to.
  wait_for 30 "further polls of version $version_b" polled_with "$version_b" $((polls + 2))
  local main reports
  main=$(main_pid)
  check "a new main process" differs "$main" "$first"
  check "it runs $agent (the new file)" same "$(exe_of "$main")" "$agent"
  check "its banner names $version_b" journal_has "MORVA version $version_b " "_PID=$main"
  check "dpkg: install ok installed $version_b (the script outlived the restart it caused)" \
    same "$(package_status)" "install ok installed $version_b"
  check "dpkg's log: morva $version_b configured and installed" \
    ct grep -q "status installed morva:$arch $version_b" /var/log/dpkg.log
  reports=$(install_reports)
  check "one install report, result 3, $version_a to $version_b" \
    same "$(jq -c '[.result, .tVersion, .sVersion]' <<<"$reports")" "[3,\"$version_a\",\"$version_b\"]"
  check "conf/programs.json records $version_b" same "$(json_value "$conf/programs.json" .morva.version)" "$version_b"
  check "app.conf: version = $version_b" same "$(app_conf_value version)" "$version_b"
  check "app.conf keeps the administrator's edits" \
    ct sh -c "grep -qx 'log_level = debug' $conf/app.conf && grep -qx '; edited by the administrator' $conf/app.conf"
  wait_for 15 "end of every process of the old agent" no_old_agent
  ok "no process of the agent $version_a is left"
  check "one download of the package and one of the script" \
    same "$(requests GET "/dl/morva_${version_b}_$arch.deb") $(requests GET /dl/install-morva_upgrade.sh)" "1 1"
  check "the journal: the start of version $version_a, then one stop and one start, and no kill" same \
    "$(unit_events_since "$cursor")" "Started Stopping Stopped Started "
}

# The settings files as a terminal has them after a while: the administrator set the server and
# edited app.conf and the collector's template; the agent rewrote init.json and, for the gateway
# that the server names, telegraf.json.
settings_in_use() {
  configured_terminal "$1" < <(echo "{\"influxDbAddress\": {\"influxdb\": \"$gateway\"}}")
  ct systemctl stop morva
  edit_app_conf
  ct sh -c 'echo "# edited by the administrator" >>/opt/telegraf/telegrafinit.conf'
  ct systemctl start morva
  wait_for 30 "telegraf.json naming the gateway $gateway" \
    ct grep -q "\"PathInfluxDB\":\"$gateway\"" "$conf/telegraf.json"
}
# After an upgrade to c: every edit is still there, the agent runs c, and no file of dpkg's is
# left beside the settings.
settings_kept() {
  check "dpkg: install ok installed $version_c" same "$(package_status)" "install ok installed $version_c"
  wait_for 20 "running agent $version_c" runs_agent
  check "app.conf keeps the administrator's edits, with version = $version_c" \
    ct sh -c "grep -qx 'log_level = debug' $conf/app.conf && grep -qx '; edited by the administrator' $conf/app.conf &&
              grep -qx 'version = $version_c' $conf/app.conf"
  check "init.json keeps the server address" ct grep -qF "\"ServerAddress\": \"$server_address\"" "$conf/init.json"
  check "telegraf.json keeps the gateway the agent wrote" ct grep -qF "\"PathInfluxDB\":\"$gateway\"" "$conf/telegraf.json"
  check "the collector's template keeps its edit" ct grep -qx '# edited by the administrator' /opt/telegraf/telegrafinit.conf
  check "no .dpkg-* file beside the settings" same "$(ct find /opt/morva/conf /opt/telegraf -name '*.dpkg-*')" ""
  check "release $version_c's defaults are on the terminal, for files that are missing" \
    ct grep -q '"SleepTime": 30000000000' /usr/share/morva/conf/init.json
}

scenario_settings() {
  check "the package has no conffiles: dpkg has nothing to ask" \
    same "$(dpkg-deb --ctrl-tarfile "$(ls "$pkgs"/c/*.deb)" | tar -t | grep -c conffiles || true)" 0

  say "an administrator's apt-get upgrade, on a terminal, from the site's repository"
  settings_in_use settings-apt
  mkdir -p "$pkgs/repo"
  cp "$pkgs"/c/*.deb "$pkgs/repo/"
  (cd "$pkgs/repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
  # Only the site's repository, with package lists of its own: nothing but morva is upgraded.
  local site=(-o Dir::Etc::SourceList=/etc/apt/site.list -o Dir::Etc::SourceParts=/etc/apt/site.d
              -o Dir::State::Lists=/var/lib/apt/site-lists)
  ct mkdir -p /var/lib/apt/site-lists/partial /etc/apt/site.d
  echo 'deb [trusted=yes] file:/mnt/pkgs/repo ./' | ct_write /etc/apt/site.list
  ct apt-get "${site[@]}" update -qq >/dev/null 2>&1 || abort "apt-get update from the site's repository"
  # A terminal of its own (script), no input: a question of dpkg's would wait until the bound.
  local typescript=$run/$ct_name.typescript status=0
  timeout --kill-after=5 90 script -qfec \
    "nsenter -t $ct_pid -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=xterm LANG=C.UTF-8 apt-get ${site[*]} -y upgrade" \
    "$typescript" < <(sleep 100) >/dev/null 2>&1 || status=$?
  if grep -q "Configuration file '" "$typescript"; then
    bad "apt-get upgrade asked about the settings files:"
    grep -a -A1 "Configuration file '" "$typescript" | tr -d '\r' | sed 's/^/       /' | head -n 12
  else
    ok "apt-get upgrade asked no question"
  fi
  check "apt-get upgrade ended by itself, successfully" same "$status" 0
  settings_kept
  ct_halt

  say "the agent upgrading itself with the install script of the README"
  settings_in_use settings-self
  # The agent asks again 10 minutes after an empty list; a restart makes it ask now.
  offer c
  ct systemctl restart morva
  wait_for 120 "poll carrying version=$version_c from the upgraded agent" polled_with "$version_c" 1
  wait_for 60 "dpkg's end of the upgrade" dpkg_settled "$version_c"
  settings_kept
}

scenario_reboot() {
  # An overlay of its own on disk, so that the second boot finds what the first one left.
  local layers=$run/reboot-root
  mkdir -p "$layers/upper" "$layers/work" "$layers/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$layers/upper,workdir=$layers/work" "$layers/merged" ||
    abort "overlay mount of the root"
  register mount "$layers/merged"
  server_start reboot
  no_scenario | server_scenario
  terminal reboot "$layers/merged"
  install_package a
  configure_terminal
  wait_for 30 "client report before the reboot" reported_since 1
  local reports
  reports=$(client_reports)
  ct_halt
  ok "powered off"
  terminal reboot-2 "$layers/merged"
  wait_for 30 "agent started at boot" runs_agent
  check "it was started by the boot, not after a failure (NRestarts = 0)" same "$(unit_property morva NRestarts)" 0
  check "the journal of this boot shows its start" journal_has '^Started morva.service' -b 0 -u morva
  check "the previous boot's journal ends with its stop at the power-off, without a kill" same \
    "$(ct journalctl --no-pager -o cat -b -1 -u morva | grep -E '^(Stopping|Stopped|Started) |Killing|timed out' | tail -n 2 | cut -d' ' -f1 | tr '\n' ' ')" \
    "Stopping Stopped "
  check "  …and no kill in that boot" journal_lacks 'Killing|timed out|SIGKILL' -b -1 -u morva
  wait_for 30 "client report after the reboot" reported_since $((reports + 1))
  ok "the start-up report after the boot reached the server"
  check "the unit as loaded is ordered after network-online.target" \
    grep -qw network-online.target <<<"$(unit_property morva After)"
  check "the unit as loaded wants network-online.target" \
    grep -qw network-online.target <<<"$(unit_property morva Wants)"
  check "network-online.target was reached in this boot" same "$(unit_property network-online.target ActiveState)" active
}

scenario_remove() {
  server_start remove
  no_scenario | server_scenario
  terminal remove
  install_package a
  configure_terminal
  local record='{"hello":{"name":"hello","version":"1.0.0"}}'
  ct systemctl stop morva
  printf '%s\n' "$record" | ct_write "$conf/programs.json"
  ct mkdir -p /opt/morva-downloads
  echo package | ct_write /opt/morva-downloads/hello.tar.gz
  ct systemctl start morva
  wait_for 20 "running agent" runs_agent
  wait_for 20 "the agent's log file" ct test -e /opt/morva/logs/ZKTelvaroClient

  local cursor
  cursor=$(journal_cursor)
  CT_TIMEOUT=120 ct apt-get remove -y -q morva </dev/null >>"$run/$ct_name.apt" 2>&1 || abort "apt-get remove morva"
  check "the service is stopped" same "$(unit_property morva ActiveState)" inactive
  check "no agent process is left" same "$(ct pgrep -x morva || true)" ""
  check "it is disabled: no link in multi-user.target.wants" ct test ! -e /etc/systemd/system/multi-user.target.wants/morva.service
  check "the unit file is gone" ct test ! -e /lib/systemd/system/morva.service
  check "dpkg: deinstall ok config-files" same "$(package_status)" "deinstall ok config-files $version_a"
  for f in app.conf init.json telegraf.json; do check "a removal keeps conf/$f" ct test -f "$conf/$f"; done
  check "a removal keeps conf/programs.json" same "$(ct cat "$conf/programs.json")" "$record"

  CT_TIMEOUT=120 ct apt-get purge -y -q morva </dev/null >>"$run/$ct_name.apt" 2>&1 || abort "apt-get purge morva"
  check "dpkg knows no morva after the purge" same "$(package_status)" ""
  for f in "$conf/app.conf" "$conf/init.json" "$conf/telegraf.json" /opt/telegraf/telegrafinit.conf; do
    check "the purge removes $f" ct test ! -e "$f"
  done
  check "the purge keeps conf/programs.json" same "$(ct cat "$conf/programs.json")" "$record"
  check "the purge keeps the downloads" ct test -f /opt/morva-downloads/hello.tar.gz
  check "the purge keeps the logs" ct test -e /opt/morva/logs/ZKTelvaroClient
  check "the purge forgets the unit's enablement" \
    ct test ! -e /var/lib/systemd/deb-systemd-helper-enabled/morva.service.dsh-also
  check "the journal shows one stop and no kill" same \
    "$(unit_events_since "$cursor")" "Stopping Stopped "
}

collector_active() { [ "$(unit_property "${1:-telegraf}" ActiveState)" = active ]; }
collector_config_names() { ct grep -qF "urls = [\"udp://$1\"]" /opt/telegraf/telegraf.conf; }
# The collector processes that run, as the agent's probe sees them: a pid a line.
collectors() { ct pgrep -f '^(/bin/sh )?/opt/telegraf/usr/bin/telegraf --config' || true; }
one_collector() { [ "$(collectors | grep -c '')" = 1 ]; }
one_collector_other_than() { one_collector && [ "$(collectors)" != "$1" ]; }
# started_collector_since MARK N: the agent began N collector starts since line MARK of its log.
started_collector_since() { [ "$(agent_log "$1" | grep -c '正在启动  Telegraf!' || true)" -ge "$2" ]; }
stand_in_collector() {  # FILE: a collector that stays up until it is stopped
  printf '#!/bin/sh\n# stand-in metrics collector\nwhile :; do sleep 1; done\n' | ct_write "$1" 0755
}

scenario_collector() {
  server_start collector
  echo '{"influxDbAddress": {"influxdb": "127.0.0.1:8094"}}' | server_scenario
  terminal collector
  install_package a

  say "the shipped commands, with the collector unpacked beside the agent"
  ct mkdir -p /opt/telegraf/usr/bin
  stand_in_collector /opt/telegraf/usr/bin/telegraf
  configure_terminal
  wait_for 30 "the collector started by the agent" one_collector
  local cursor pid
  pid=$(collectors)
  check "it runs as a unit of its own (morva-telegraf.service), not in the agent's cgroup" \
    ct grep -q '/system.slice/morva-telegraf.service$' "/proc/$pid/cgroup"
  cursor=$(journal_cursor)
  local n mark
  mark=$(log_mark)
  for n in 1 2; do
    ct systemctl restart morva
    wait_for 20 "the collector start of restart $n of the agent" started_collector_since "$mark" "$n"
  done
  wait_for 20 "one collector, another one: each start of the agent stops and starts it" \
    one_collector_other_than "$pid"
  ok "one collector after two restarts of the agent, a new one"
  # The agent's own naming process (comm "morva") may still be ending when systemd looks.
  check "no collector in the agent's cgroup outlives a stop or meets the next start" journal_lacks \
    'process [0-9]+ \((sh|telegraf|sleep)\) (remains running|in control group)' --after-cursor="$cursor" -u morva
  ct systemctl stop morva
  ct systemctl stop morva-telegraf
  ct rm -rf /opt/telegraf/usr

  say "the collector as a service of its own (telegraf.service), named in telegraf.json"
  # A stand-in that stays up until it is stopped, named so that the agent's probe (ps) finds it.
  stand_in_collector /usr/local/bin/telegraf
  printf '[Unit]\nDescription=stand-in metrics collector\n\n[Service]\nExecStart=/usr/local/bin/telegraf --config /opt/telegraf/telegraf.conf\n' |
    ct_write /etc/systemd/system/telegraf.service
  ct systemctl daemon-reload
  ct systemctl stop morva
  ct sed -i -e 's#"startCommand":"[^"]*"#"startCommand":"systemctl start telegraf"#' \
    -e 's#"endCommand":"[^"]*"#"endCommand":"systemctl stop telegraf"#' "$conf/telegraf.json"
  ct systemctl start morva
  wait_for 20 "running agent" runs_agent
  wait_for 30 "the collector configured for the gateway 127.0.0.1:8094" collector_config_names 127.0.0.1:8094
  wait_for 20 "the collector's service started by the agent" collector_active
  check "telegraf.json records the gateway" same "$(json_value "$conf/telegraf.json" .PathInfluxDB)" 127.0.0.1:8094
  pid=$(unit_property telegraf MainPID)
  check "the collector runs in its own unit's cgroup, not the agent's" \
    ct grep -q '/system.slice/telegraf.service$' "/proc/$pid/cgroup"

  say "the server names another gateway"
  cursor=$(journal_cursor)
  echo '{"influxDbAddress": {"influxdb": "127.0.0.1:8095"}}' | server_scenario
  wait_for 30 "the collector configured for 127.0.0.1:8095" collector_config_names 127.0.0.1:8095
  wait_for 20 "the collector's service running again" collector_active
  check "the agent stopped and started it through systemctl" same \
    "$(journal_since "$cursor" -u telegraf | grep -E '^(Stopped|Started) ' | cut -d' ' -f1 | tr '\n' ' ')" \
    "Stopped Started "
  check "a new collector process" differs "$(unit_property telegraf MainPID)" "$pid"
  check "telegraf.json records the new gateway" same "$(json_value "$conf/telegraf.json" .PathInfluxDB)" 127.0.0.1:8095

  say "someone stops the collector"
  ct systemctl stop telegraf
  wait_for 20 "the collector started again by the agent's probe" collector_active
  check "the agent's log says it started it" log_has 'telegraf目前没有启动, 现在启动telegraf'
}

# ---- HTTPS and the proxy ----

hello_package=/dl/hello_1.tar.gz
hello_script=/dl/install-hello_1.sh
# offer_hello [MEMBERS]: the current server offers a small package, hello 1.0.0, whose install
# script leaves /var/tmp/hello-installed behind (and the proxy variables it saw in
# /var/tmp/hello-proxy), and names the data gateway; MEMBERS (a JSON object) adds more of the
# scenario.
offer_hello() {
  local more=${1:-'{}'} files=$server_dir/files
  mkdir -p "$files/dl"
  echo 'hello, terminal' >"$files$hello_package"
  printf '#!/bin/sh\nenv | grep _proxy= | sort >/var/tmp/hello-proxy\necho installed >/var/tmp/hello-installed\n' \
    >"$files$hello_script"
  jq -n --arg package "$hello_package" --arg script "$hello_script" --arg gateway "$gateway" \
    --arg filehash "$(md5sum <"$files$hello_package" | cut -d' ' -f1)" \
    --arg scripthash "$(md5sum <"$files$hello_script" | cut -d' ' -f1)" --argjson more "$more" \
    '{distributionList: {hello: {name: "hello", version: "1.0.0", downloadPath: $package, filehash: $filehash,
                                 installShellPath: $script, scripthash: $scripthash}},
      influxDbAddress: {influxdb: $gateway}} + $more' | server_scenario
}
# watcher_names ADDRESS: the scenario member with which the server names its current address.
watcher_names() { jq -nc --arg a "$1" '{dictItems: {clientServerAddress: {result: [{value: $a}]}}}'; }

# The agent's requests in a round against a server that offers hello, "what|METHOD PATH": the poll
# and the downloads first, then the JSON calls.
round_requests=(
  "the poll|GET /api/patch/software/getSoftWareVersion"
  "the package download|GET $hello_package"
  "the script download|GET $hello_script"
  "the client report|PUT /api/patch/software/terminalInfo"
  "the install report|PUT /api/patch/software/declareInfo"
  "the address watcher|GET /api/sys/dict/getDictItem/clientServerAddress"
  "the gateway lookup|GET /api/patch/software/getInfluxdb"
)
every_request_arrived() {
  local entry
  for entry in "${round_requests[@]}"; do
    # shellcheck disable=SC2086 # METHOD PATH
    [ "$(requests ${entry#*|})" -ge 1 ] || return 1
  done
}
# The addresses from which the current server got the requests METHOD PATH, one of each.
remotes() {
  jq -r --arg m "$1" --arg p "$2" 'select(.method == $m and .path == $p) | .remote' "$server_dir/requests.jsonl" |
    sort -u | paste -sd' '
}
# The round's outcome on the terminal: hello downloaded, installed and recorded, reported with 1.
hello_installed() {
  check "the install report: hello 1.0.0, result 1" \
    same "$(install_reports | jq -sc 'map([.sName, .sVersion, .result])')" '[["hello","1.0.0",1]]'
  check "the package as the server sent it" same "$(ct md5sum /opt/morva-downloads/hello.tar.gz | cut -d' ' -f1)" \
    "$(md5sum <"$server_dir/files$hello_package" | cut -d' ' -f1)"
  check "its install script ran" same "$(ct cat /var/tmp/hello-installed 2>/dev/null)" installed
  check "conf/programs.json records hello 1.0.0" same "$(json_value "$conf/programs.json" .hello.version)" 1.0.0
}
# trust_authority NAME: the terminal's trust store takes the test authority NAME, as an
# administrator adds a platform's own CA.
trust_authority() {
  ct_write "/usr/local/share/ca-certificates/morva-test-$1.crt" <"$run/certs/$1-ca.pem"
  ct update-ca-certificates >>"$run/$ct_name.trust" 2>&1 || abort "update-ca-certificates (see $run/$ct_name.trust)"
  ct grep -qF "$(sed -n 2p "$run/certs/$1-ca.pem")" /etc/ssl/certs/ca-certificates.crt ||
    abort "the test authority $1 is not in the terminal's CA bundle"
}

# The terminal trusts the platform's CA; its watcher asks every 3 s (ten times SleepTime) rather
# than every 10 s.
trusting_platform_quick_watcher() {
  trust_authority platform
  ct sed -i 's#"SleepTime": [0-9]*#"SleepTime": 300000000#' "$conf/init.json"
}

scenario_https() {
  test_authority platform
  issue_certificate platform platform IP:127.0.0.1
  # Where the address watcher moves the agent later: another HTTPS server of the same platform.
  https_server_start https-moved platform
  local moved=$server_address
  watcher_names "$moved" | jq '. + {influxDbAddress: {influxdb: "'"$gateway"'"}}' | server_scenario
  https_server_start https platform
  offer_hello "$(watcher_names "$server_address")"
  terminal https
  install_package a
  configure_terminal trusting_platform_quick_watcher
  need "the terminal's server address is $server_address" \
    ct grep -qF "\"ServerAddress\": \"$server_address\"" "$conf/init.json"
  wait_for 60 "the agent's whole round over HTTPS" every_request_arrived
  ok "over HTTPS the server got the poll, both downloads, the client and install reports, the watcher's and the gateway lookup's requests"
  hello_installed
  check "the start-up report names version $version_a" \
    same "$(bodies PUT /api/patch/software/terminalInfo | head -n1 | jq -r .tVersion)" "$version_a"
  wait_for 20 "telegraf.json naming the gateway that the lookup answered" \
    ct grep -q "\"PathInfluxDB\":\"$gateway\"" "$conf/telegraf.json"
  ok "the gateway lookup's answer reached telegraf.json"
  check "the watcher read the server's answer: the address is unchanged" log_has '平台服务地址未改变!' "$configured_log"
  check "no certificate problem in the log" log_lacks 'SSL|certificate' "$configured_log"

  say "the server names another HTTPS address: the watcher moves the agent, through systemd"
  local pid cursor
  pid=$(main_pid)
  cursor=$(journal_cursor)
  offer_hello "$(watcher_names "$moved")"
  wait_for 30 "agent restarted by the watcher" main_pid_other_than "$pid"
  wait_for 20 "running agent after the move" runs_agent
  use_server https-moved
  wait_for 30 "start-up report at $moved" reported_since 1
  ok "the restarted agent reported to $moved"
  check "init.json names $moved" ct grep -qF "\"ServerAddress\": \"$moved\"" "$conf/init.json"
  check "the journal: one stop and one start, no kill" same \
    "$(unit_events_since "$cursor")" "Stopping Stopped Started "
}

# Each loop asks once while a scenario looks: the gateway lookup pauses a minute, the watcher ten.
slow_loops() { ct sed -i 's#"SleepTime": [0-9]*#"SleepTime": 60000000000#' "$conf/init.json"; }
# refused_round SERVER REASON: the agent against an HTTPS server whose certificate it must refuse,
# for REASON (libcurl's words).
refused_round() {
  local reason=$2 after
  use_server "$1"
  configure_terminal slow_loops
  local mark=$configured_log
  # What the poll, the client report, the watcher and the gateway lookup log after a failed request.
  for after in '获取分发软件补丁异常！' '上报当前客户端信息失败：' '获取平台服务地址失败!' '获取数据网关地址失败!'; do
    wait_for 20 "\"$after\" in the log" log_has "$after" "$mark"
  done
  ok "the poll, the client report, the watcher and the gateway lookup each failed"
  local entries
  entries=$(agent_log "$mark" | awk -F'\t' -v r="$reason" '$2 == "ERROR" && $4 == r' | grep -c '' || true)
  # One for each of the four requests, and the client report repeats its failure after its own words.
  check "five Error entries name the reason: \"$reason\"" same "$entries" 5
  check "the poll took the path of no answer (its 300 s pause) once" same \
    "$(agent_log "$mark" | awk -F'\t' '$2 == "ERROR" && $4 == "获取分发软件补丁异常！"' | grep -c '' || true)" 1
  check "the client report is kept for later" log_has 'the start-up report is kept in run/outbox/[0-9]+\.json' "$mark"
  check "no request reached the server" same "$(grep -c '' "$server_dir/requests.jsonl" || true)" 0
  check "nothing downloaded" same "$(ct ls -A /opt/morva-downloads 2>/dev/null || true)" ""
  check "nothing installed: programs.json is {}" same "$(ct cat "$conf/programs.json")" "{}"
}

scenario_https_refused() {
  test_authority trusted
  test_authority stranger
  issue_certificate stranger stranger IP:127.0.0.1
  issue_certificate trusted elsewhere DNS:elsewhere.example
  https_server_start refused-stranger stranger
  offer_hello
  https_server_start refused-elsewhere elsewhere
  offer_hello
  terminal https-refused
  install_package a
  trust_authority trusted
  say "a certificate from an authority that the terminal does not trust"
  refused_round refused-stranger "SSL certificate problem: unable to get local issuer certificate"
  say "a certificate of the trusted authority, for another name"
  refused_round refused-elsewhere "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"
}

# proxy_settings NO_PROXY [SECURE]: the unit's drop-in with the proxy variables, as the README tells
# an administrator to write it, and secureViaProxy in app.conf when SECURE is given. The terminal
# forgets hello, so that the round downloads and installs it again. proxy_from: the proxy's log
# from here on is this round's.
proxy_from=""
proxy_settings() {
  printf '[Service]\nEnvironment=http_proxy=%s https_proxy=%s no_proxy=%s\n' "$proxy_url" "$proxy_url" "$1" |
    ct_write /etc/systemd/system/morva.service.d/proxy.conf
  ct systemctl daemon-reload
  ct sed -i '/^secureViaProxy *=/d' "$conf/app.conf"
  [ -z "${2:-}" ] || ct sed -i "/^appname *=/i secureViaProxy = $2" "$conf/app.conf"
  ct sh -c 'echo "{}" >/opt/morva/conf/programs.json && rm -rf /opt/morva-downloads /var/tmp/hello-*'
  proxy_from=$(proxy_mark)
}
listed() { if [ $# -eq 0 ]; then echo none; else printf '%s, ' "$@" | sed 's/, $//'; fi; }
# takes_proxy PROXIED N: whether request N of round_requests (from 1) must take the proxy.
takes_proxy() { [ "$1" = all ] || { [ "$1" = poll-and-downloads ] && [ "$2" -le 3 ]; }; }
# record_shows PROXIED: the current server got each request of the round from the proxy's onward
# address or from 127.0.0.1, as PROXIED says; prints the requests that came otherwise.
record_shows() {
  local entry n=0 expected got status=0
  for entry in "${round_requests[@]}"; do
    n=$((n + 1))
    expected=127.0.0.1
    ! takes_proxy "$1" $n || expected=$proxy_onward
    # shellcheck disable=SC2086 # METHOD PATH
    got=$(remotes ${entry#*|})
    [ "$got" = "$expected" ] || { printf '       %s came from %s, not %s\n' "${entry%%|*}" "$got" "$expected"; status=1; }
  done
  return $status
}
# proxy_round SERVER PROXIED NO_PROXY [SECURE]: one round of the agent against SERVER with the
# proxy variables; PROXIED (all, poll-and-downloads or none) is which requests must take the proxy.
proxy_round() {
  local proxied=$2 entry n=0 through=() direct=()
  use_server "$1"
  configure_terminal proxy_settings "$3" "${4:-}"
  check "the agent's environment holds the drop-in's proxy variables" \
    ct grep -qzx "https_proxy=$proxy_url" "/proc/$(main_pid)/environ"
  wait_for 60 "the agent's whole round" every_request_arrived
  hello_installed
  check "the install script saw the same proxy variables" same "$(ct cat /var/tmp/hello-proxy)" \
    "$(printf 'http_proxy=%s\nhttps_proxy=%s\nno_proxy=%s' "$proxy_url" "$proxy_url" "$3")"
  for entry in "${round_requests[@]}"; do
    n=$((n + 1))
    if takes_proxy "$proxied" $n; then through+=("${entry%%|*}"); else direct+=("${entry%%|*}"); fi
  done
  check "the server's record: through the proxy: $(listed "${through[@]}"); direct: $(listed "${direct[@]}")" \
    record_shows "$proxied"
  local seen missing=""
  seen=$(proxy_requests "$proxy_from")
  if [ "$proxied" = none ]; then
    check "the proxy's log: no request" same "$seen" ""
  elif [ "${server_address%%:*}" = https ]; then
    check "the proxy's log: CONNECT tunnels to the server, nothing else" \
      same "$(sort -u <<<"$seen")" "CONNECT ${server_address#https://} HTTP/1.1"
  else
    for entry in "${round_requests[@]}"; do
      entry=${entry#*|}
      grep -qF "${entry%% *} $server_address${entry#* }" <<<"$seen" || missing+=" ${entry%% *} ${entry#* }"
    done
    check "the proxy's log names each request with the server's whole address (GET/PUT $server_address/…)" \
      same "$missing" ""
  fi
}

scenario_proxy() {
  test_authority platform
  issue_certificate platform platform IP:127.0.0.1
  server_start proxy-http
  offer_hello
  local name ports=()
  for name in proxy-https proxy-secure proxy-direct; do
    https_server_start "$name" platform
    offer_hello
    ports+=("$(server_port)")
  done
  proxy_start "${ports[@]}"
  say "tinyproxy at $proxy_url, CONNECT allowed to ${ports[*]}"
  terminal proxy
  install_package a
  trust_authority platform
  ct mkdir -p /etc/systemd/system/morva.service.d
  say "an http:// server: every request takes the proxy"
  proxy_round proxy-http all localhost
  say "an https:// server: the poll and the downloads take the proxy (CONNECT), the JSON calls go direct"
  proxy_round proxy-https poll-and-downloads localhost
  say "an https:// server with secureViaProxy = true: every request takes the proxy"
  proxy_round proxy-secure all localhost true
  say "no_proxy naming the server (and secureViaProxy = true): every request goes direct"
  proxy_round proxy-direct none localhost,127.0.0.1 true
}

# ---- the guarded self-upgrade: commit, or rollback to the package that ran before ----

# The window of these scenarios: short, so that each bad build is caught within a bounded time;
# the guard's stable stretch is a tenth of it (4 s), and "crashes 30 s after its start" becomes
# 30 s scaled the same way (2 s).
upgrade_window=40
crash_after=2
store=/opt/morva/run/rollback
set_upgrade_window() { ct sed -i "1i upgradeWindow = $upgrade_window" "$conf/app.conf"; }

# bad_build KIND: package b with one fault, repacked with dpkg-deb (no new compile): its binary
# exits at once (exits), is killed $crash_after s after each start (crash), never polls (hang), or
# its postinst fails half way, after the files and before the restart (postinst).
bad_build() {
  local kind=$1 tree=$run/bad-$1 out=$pkgs/bad-$1
  [ ! -d "$out" ] || return 0
  rm -rf "$tree"
  dpkg-deb -R "$(ls "$pkgs"/b/*.deb)" "$tree"
  case $kind in
    exits) printf '#!/bin/sh\nexit 3\n' >"$tree$agent" ;;
    crash)
      mv "$tree$agent" "$tree$agent.bin"
      printf '#!/bin/sh\nexec timeout -s KILL %s %s.bin "$@"\n' "$crash_after" "$agent" >"$tree$agent"
      ;;
    hang) printf '#!/bin/sh\nexec sleep infinity\n' >"$tree$agent" ;;
    postinst) sed -i 's/^  morva_protect_udp_key .*/&\n  echo "morva: a broken postinst" >\&2; exit 1/' "$tree/DEBIAN/postinst" ;;
  esac
  chmod 0755 "$tree$agent"
  mkdir -p "$out"
  dpkg-deb --root-owner-group -b "$tree" "$out/morva_${version_b}_$arch.deb" >/dev/null
}

guard_value() { ct sed -n "s/^$1=//p" "$store/guard.state" 2>/dev/null | tail -n 1; }
guard_outcome_is() { [ "$(guard_value outcome)" = "$1" ]; }
upgrade_started() { [ "$(install_reports | jq -c 'select(.result == 3)' | grep -c '')" -ge 1 ]; }
rollback_reports() { install_reports | jq -c "select(.result == 0 and .sVersion == \"$version_b\" and .tVersion == \"$version_a\")" | grep -c '' || true; }
rolled_back() {
  guard_outcome_is rolled-back && dpkg_settled "$version_a" && runs_agent
}
# guarded_terminal NAME DEB [ROOT]: a terminal of version a, with the short window, whose server
# offers DEB as version b from the agent's first poll on. upgrade_t0: when the result 3 arrived.
upgrade_t0=0
guarded_terminal() {
  server_start "$1"
  offer_file "$version_b" "$2"
  terminal "$1" "${3:-$root}"
  install_package a
  configure_terminal set_upgrade_window
  wait_for 60 "the result 3 report of the upgrade" upgrade_started
  upgrade_t0=$SECONDS
}
# What every rollback leaves: version a installed and running again, the server told, the failed
# version not tried again. Prints the two figures.
check_rolled_back() {
  local why=$1 bound=$((upgrade_window + 120)) t1 t2 polls downloads
  wait_for $bound "morva $version_a running again after the rollback" rolled_back
  t1=$SECONDS
  wait_for 60 "the result-0 report of $version_b" test "$(rollback_reports)" -ge 1
  t2=$SECONDS
  say "figures: failure to $version_a running $((t1 - upgrade_t0)) s, to the server's result-0 report $((t2 - upgrade_t0)) s"
  check "dpkg: install ok installed $version_a" same "$(package_status)" "install ok installed $version_a"
  check "the guard's reason: $why" grep -q -- "$why" <<<"$(guard_value reason)"
  check "the result-0 report: sVersion $version_b, tVersion $version_a" at_least "$(rollback_reports)" 1
  check "conf/programs.json holds no morva entry again (it had none before)" \
    same "$(json_value "$conf/programs.json" '.morva // "none"')" none
  check "the log says: rolled back from $version_b" log_has "rolled back from $version_b: "
  check "morva status says it" grep -q "rolled back from $version_b" <<<"$(ct /opt/morva/morva status)"
  check "the guard's units are gone" ct test ! -e /etc/systemd/system/morva-upgrade-guard.timer
  local reports main
  main=$(main_pid)
  polls=$(polls_with "$version_a")
  downloads=$(requests GET "/dl/morva_${version_b}_$arch.deb")
  reports=$(rollback_reports)
  wait_for 30 "further polls of the restored agent" polled_with "$version_a" $((polls + 3))
  check "no loop: $version_b with the same digest is not downloaded again" \
    same "$(requests GET "/dl/morva_${version_b}_$arch.deb")" "$downloads"
  check "  …nor reported again" same "$(rollback_reports)" "$reports"
  check "  …and the agent's main process stays" same "$(main_pid)" "$main"
  check "the store keeps the package of $version_a only" same "$(ct sh -c "cd $store && ls *.deb")" previous.deb
  # With --keep, the agent's log beside the journal (scripts/demo-upgrade --bad shows it).
  [ -z "${keep:-}" ] || agent_log >"$run/$ct_name.agent.log"
}

scenario_upgrade_commits() {
  guarded_terminal upgrade-commits "$(ls "$pkgs"/b/*.deb)"
  wait_for $((upgrade_window + 30)) "the guard's commit" guard_outcome_is committed
  say "figure: result 3 to the commit $((SECONDS - upgrade_t0)) s"
  check "dpkg: install ok installed $version_b" same "$(package_status)" "install ok installed $version_b"
  wait_for 10 "running agent $version_b" runs_agent
  check "the guard's reason: healthy" grep -q "a poll answered and handled" <<<"$(guard_value reason)"
  check "the store keeps the new package only" same "$(ct sh -c "cd $store && ls *.deb")" current.deb
  check "  …of version $version_b" same "$(ct dpkg-deb -f "$store/current.deb" Version)" "$version_b"
  check "the store is root's alone" same "$(ct stat -c %a:%U "$store")" 700:root
  check "the guard's units are gone" ct test ! -e /etc/systemd/system/morva-upgrade-guard.timer
  check "one install report, result 3" same "$(install_reports | jq -c .result | tr '\n' ' ')" "3 "
  check "morva status names the commit" grep -q "$version_a to $version_b since .*: committed" <<<"$(ct /opt/morva/morva status)"
}

scenario_rollback_exits() {
  bad_build exits
  guarded_terminal rollback-exits "$pkgs/bad-exits/morva_${version_b}_$arch.deb"
  check_rolled_back "its main process changed"
}

scenario_rollback_crash() {
  bad_build crash
  guarded_terminal rollback-crash "$pkgs/bad-crash/morva_${version_b}_$arch.deb"
  check_rolled_back "its main process changed"
}

scenario_rollback_hang() {
  bad_build hang
  guarded_terminal rollback-hang "$pkgs/bad-hang/morva_${version_b}_$arch.deb"
  check_rolled_back "no poll pass ran within the window"
}

scenario_rollback_postinst() {
  bad_build postinst
  guarded_terminal rollback-postinst "$pkgs/bad-postinst/morva_${version_b}_$arch.deb"
  check_rolled_back "the package manager says not installed"
}

scenario_rollback_reboot() {
  local layers=$run/rollback-reboot-root
  mkdir -p "$layers/upper" "$layers/work" "$layers/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$layers/upper,workdir=$layers/work" "$layers/merged" ||
    abort "overlay mount of the root"
  register mount "$layers/merged"
  bad_build hang
  guarded_terminal rollback-reboot "$pkgs/bad-hang/morva_${version_b}_$arch.deb" "$layers/merged"
  wait_for 30 "the new version's hanging process" dpkg_settled "$version_b"
  sleep 5
  check "the guard has not decided before the reboot" guard_outcome_is pending
  ct_halt
  ok "powered off in the middle of the window"
  terminal rollback-reboot-2 "$layers/merged"
  check_rolled_back "no poll pass ran within the window"
  check "the guard saw the reboot" same "$(guard_value reboots)" 1
}

scenario_upgrade_outage() {
  guarded_terminal upgrade-outage "$(ls "$pkgs"/b/*.deb)"
  # The server goes away for the whole window once the agent has what it needs.
  local pid
  pid=$(awk '$1 == "process" {p = $2} END {print p}' "$run/resources")
  end_process "$pid" 10
  wait_for $((upgrade_window + 30)) "the guard's decision" guard_outcome_is committed
  say "figure: result 3 to the commit $((SECONDS - upgrade_t0)) s"
  check "the guard says why: the server did not answer" grep -q "the server did not answer" <<<"$(guard_value reason)"
  check "dpkg: install ok installed $version_b" same "$(package_status)" "install ok installed $version_b"
  check "the new build stays and runs" runs_agent
}
