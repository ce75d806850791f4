#!/bin/sh
# morva's upgrade guard: decides whether the agent's own upgrade stays or is rolled back.
#
#   upgrade-guard pass STORE            one pass of the guard (run by morva-upgrade-guard.timer)
#   upgrade-guard keep STORE FILE       rebuilds the installed .deb of morva into FILE (dpkg-deb)
#
# Before it runs its own install script, the old agent copies this file into its rollback store
# STORE (root's alone), writes STORE/plan (from, to, digest, format, started, window, stable,
# agentPid) and starts the timer, so that the guard that judges the new build is the old build's.
# Each pass reads the new agent's facts (STORE/facts), watches the unit's main process and the
# package manager, and writes its own state to STORE/guard.state. Needs a POSIX shell, sed, awk,
# date, systemctl and dpkg-query/dpkg (or rpm).
set -u

command=${1:-}
store=${2:-}
if [ -z "$store" ] || [ ! -d "$store" ]; then
  echo "upgrade-guard: no store ${store:-given}" >&2
  exit 2
fi

guard_units="morva-upgrade-guard.timer morva-upgrade-guard.service"
# How long a rollback waits for another dpkg or rpm to finish, and how often it tries.
lock_wait=120
attempts_max=3

# value FILE KEY: the last value of KEY in a file of KEY=VALUE lines; nothing when absent. Never
# evaluated: the values are data.
value() { [ -f "$1" ] && sed -n "s/^$2=//p" "$1" | tail -n 1; }
plan() { value "$store/plan" "$1"; }
fact() { value "$store/facts" "$1"; }
get() { value "$store/guard.state" "$1"; }
# put KEY VALUE [KEY VALUE...]: the guard's state, rewritten whole and renamed into place.
put() {
  tmp=$store/.guard.state.new
  {
    [ -f "$store/guard.state" ] && cat "$store/guard.state"
    while [ $# -ge 2 ]; do
      printf '%s=%s\n' "$1" "$2"
      shift 2
    done
  } | awk '{ i = index($0, "="); k = substr($0, 1, i - 1); if (!(k in v)) o[++n] = k; v[k] = substr($0, i + 1) }
           END { for (j = 1; j <= n; j++) print o[j] "=" v[o[j]] }' >"$tmp" && mv -f "$tmp" "$store/guard.state"
}
say() {
  echo "upgrade-guard: $*"
  printf '%s %s\n' "$(date -u +%FT%TZ)" "$*" >>"$store/guard.log"
}
# Where the agent put the guard's units.
unit_dir=$(plan unitDir)
unit_dir=${unit_dir:-/etc/systemd/system}

# A whole number, at most 18 digits after an optional "-", else the default: what reaches the
# shell's arithmetic is never anything else (a file that the new build wrote must not stop a pass).
number() {
  case ${1#-} in
    '' | *[!0-9]* | ???????????????????*) echo "${2:-0}" ;;
    *) echo "$1" ;;
  esac
}

# ---- the package manager ----

# Whether this system's dpkg or rpm holds its database's lock now (the install script's, or
# someone's): the database is in flux until it ends. Judged by the lock itself, a write lock that
# only root can take on these root-only files, and never by process names, which any user can
# choose. A package manager working on another root or in a container of this machine locks
# another file.
manager_busy() {
  locks_held /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/rpm/.rpm.lock /usr/lib/sysimage/rpm/.rpm.lock ||
    root_manager_runs
}
# Whether a dpkg or rpm process of root's runs on this system's database (not on another root or
# database, nor in a container of this machine): between its lock's release and its own end a
# package manager's work is not over either. A process of another user is never one.
root_manager_runs() {
  mount_ns=$(readlink /proc/self/ns/mnt)
  grep -lx -e dpkg -e rpm /proc/[0-9]*/comm 2>/dev/null | {
    while read -r comm; do
      proc=${comm%/comm}
      [ "$(stat -c %u "$proc" 2>/dev/null)" = 0 ] || continue
      [ "$(readlink "$proc/ns/mnt" 2>/dev/null)" = "$mount_ns" ] || continue
      case $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) in
        '' | *--root* | *--admindir* | *--dbpath* | *--instdir*) ;;
        *) exit 0 ;;
      esac
    done
    exit 1
  }
}
# Whether a write lock is held on one of these files, as /proc/locks lists them: by device
# (major:minor in hex, decoded from stat's number) and inode.
locks_held() {
  for lock in "$@"; do
    id=$(stat -L -c '%d %i' "$lock" 2>/dev/null) || continue
    dev=${id% *} inode=${id#* }
    key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$inode")
    awk -v key="$key" '{ w = 0; k = 0; for (i = 1; i <= NF; i++) { if ($i == "WRITE") w = 1; if ($i == key) k = 1 } }
      w && k { found = 1 } END { exit !found }' /proc/locks && return 0
  done
  return 1
}
# "VERSION" when the package is installed and configured; "not installed: STATUS" otherwise, and
# "removed" when an administrator asked the package manager to remove it (never undone here).
installed_version() {
  if [ "$(plan format)" = rpm ]; then
    # A failed scriptlet leaves an .rpm installed: one that rpm does not know was erased.
    rpm -q --qf '%{VERSION}' morva 2>/dev/null || echo removed
    return 0
  fi
  state=$(dpkg-query -W -f='${db:Status-Abbrev}|${Version}' morva 2>/dev/null) || state="un |"
  case $state in
    "ii |"*) echo "${state#*|}" ;;
    [!ih]*) echo removed ;;
    *)
      abbrev=${state%%|*}
      echo "not installed: dpkg status ${abbrev% }"
      ;;
  esac
}
# Reinstalls the kept package; waits for another package manager first, within lock_wait.
reinstall_previous() {
  waited=0
  while manager_busy && [ $waited -lt $lock_wait ]; do
    sleep 1
    waited=$((waited + 1))
  done
  while :; do
    if [ "$(plan format)" = rpm ]; then
      out=$(rpm -U --oldpackage --replacepkgs "$store/previous.rpm" 2>&1) && return 0
    else
      out=$(dpkg -i --force-confdef --force-confold "$store/previous.deb" 2>&1 </dev/null) && return 0
    fi
    echo "$out" | tail -n 5
    case $out in *lock*) ;; *) return 1 ;; esac
    [ $waited -lt $lock_wait ] || return 1
    sleep 2
    waited=$((waited + 2))
  done
}

# ---- the guard's own units ----

stand_down() {
  for unit in $guard_units; do rm -f "$unit_dir/timers.target.wants/$unit" "$unit_dir/$unit"; done
  systemctl daemon-reload >/dev/null 2>&1 || true
  systemctl stop --no-block morva-upgrade-guard.timer >/dev/null 2>&1 || true
}

main_pid() { number "$(systemctl show -p MainPID --value morva.service 2>/dev/null)"; }
# The restarts that systemd made by Restart= (a process that lives for a moment between two
# passes is counted there, not seen); a manual start or restart sets the counter back to 0.
auto_restarts() { number "$(systemctl show -p NRestarts --value morva.service 2>/dev/null)"; }

# ---- the decision ----

commit() {
  put outcome committed reason "$1" at "$now"
  rm -f "$store/previous.deb" "$store/previous.rpm"
  say "morva $(plan to) committed: $1"
  stand_down
}

roll_back() {
  attempts=$(($(number "$(get attempts)") + 1))
  put outcome rolling-back reason "$1" attempts "$attempts"
  [ -n "$(get failedAt)" ] || put failedAt "$now"
  say "rolling morva back from $(plan to) to $(plan from): $1 (attempt $attempts)"
  before=$(main_pid)
  if reinstall_previous && [ "$(installed_version)" = "$(plan from)" ]; then
    # The kept package's postinst restarts the service; where it did not, the guard does.
    [ "$(main_pid)" != "$before" ] && [ "$(main_pid)" != 0 ] || systemctl restart morva.service || true
    put outcome rolled-back at "$(date +%s)"
    say "morva $(plan from) reinstalled"
    stand_down
  elif [ "$attempts" -ge $attempts_max ]; then
    put outcome rollback-failed at "$(date +%s)"
    say "the rollback to $(plan from) failed $attempts times; morva is left as it is"
    stand_down
  fi
}

# Counts the unit's main process changing: the changes seen from pass to pass, or systemd's own
# count of its restarts since the guard began, whichever is more. The first change (the old
# agent's process giving way to the new one) is the upgrade's own; a reboot's is no fault and
# gives the new agent a fresh stretch.
observe() {
  restarts=$(auto_restarts)
  last=$(number "$(get restartsLast)")
  if [ "$restarts" -ge "$last" ]; then
    counted=$((restarts - last))
  else
    counted=$restarts
  fi
  put restartsLast "$restarts" restarts $(($(number "$(get restarts)") + counted))
  pid=$(main_pid)
  boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo none)
  if [ "$boot" != "$(get boot)" ]; then
    deadline=$(number "$(get deadline)")
    fresh=$((now + window / 2))
    [ "$fresh" -le "$deadline" ] || deadline=$fresh
    since=""
    [ "$pid" = 0 ] || since=$now
    put boot "$boot" lastPid "$pid" stableSince "$since" deadline "$deadline" reboots $(($(number "$(get reboots)") + 1))
  elif [ "$pid" != "$(get lastPid)" ]; then
    if [ "$pid" = 0 ]; then
      put lastPid 0 stableSince ""
    else
      put lastPid "$pid" stableSince "$now" changes $(($(number "$(get changes)" -1) + 1))
    fi
  fi
}

judge() {
  changes=$(number "$(get changes)")
  [ "$(number "$(get restarts)")" -le "$changes" ] || changes=$(get restarts)
  allowed=$((2 + $(number "$(fact restarts)")))
  if [ "$changes" -gt "$allowed" ]; then
    roll_back "its main process changed $changes times"
    return
  fi
  version=""
  if ! manager_busy; then
    version=$(installed_version)
    case $version in
      "not installed"*)
        roll_back "the package manager says $version"
        return
        ;;
      removed)
        put outcome removed reason "the package was removed" at "$now"
        say "morva was removed; nothing to roll back"
        stand_down
        return
        ;;
    esac
    if [ "$version" = "$(plan from)" ] && [ -f "$store/script-exit" ]; then
      put outcome not-installed reason "the install script left $version installed" at "$now"
      say "morva $(plan to) was not installed; nothing to roll back"
      stand_down
      return
    fi
  fi
  since=$(get stableSince)
  stable_for=0
  [ -z "$since" ] || stable_for=$((now - since))
  ours=""
  [ "$(fact version)" != "$(plan to)" ] || ours=1
  if [ -n "$ours" ] && [ $stable_for -ge "$stable" ] && [ "$(fact reported)" = 1 ] &&
    [ "$(fact pollAnswered)" = 1 ] && [ "$(fact recordHandled)" = 1 ]; then
    commit "stable for $stable_for s, a poll answered and handled, the start-up report answered"
    return
  fi
  [ "$now" -ge "$(number "$(get deadline)")" ] || return 0
  if [ "$version" = "$(plan from)" ]; then
    # The old version is what is installed (its agent ended before its script did): nothing to undo.
    put outcome not-installed reason "the window ended with $version installed" at "$now"
    say "morva $(plan to) was not installed; nothing to roll back"
    stand_down
  elif [ -z "$ours" ] || [ "$(fact pollRan)" != 1 ]; then
    roll_back "no poll pass ran within the window"
  elif [ $stable_for -ge "$stable" ]; then
    commit "the server did not answer within the window; the new build ran stably for $stable_for s and polled"
  else
    roll_back "its main process was not stable for $stable s within the window"
  fi
}

pass() {
  now=$(date +%s)
  window=$(number "$(plan window)" 600)
  stable=$(number "$(plan stable)" 60)
  case $(get outcome) in
    "")
      put outcome pending boot "$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo none)" \
        lastPid "$(number "$(plan agentPid)")" changes -1 attempts 0 restarts 0 restartsLast "$(auto_restarts)" \
        deadline $(($(number "$(plan started)" "$now") + window))
      ;;
    pending) ;;
    rolling-back)
      roll_back "$(get reason)"
      return 0
      ;;
    *)
      stand_down
      return 0
      ;;
  esac
  observe
  judge
}

# ---- the kept package of a .deb that the agent has no file of ----

# Rebuilds the installed morva into FILE from dpkg's own records: its file list, its maintainer
# scripts and md5sums, and the control fields of its status entry, all asked through dpkg-query.
# dpkg-deb alone builds it (no perl).
keep() {
  out=$1
  list=$(dpkg-query -L morva 2>/dev/null) || { echo "upgrade-guard: dpkg has no file list of morva" >&2; return 1; }
  tree=$(mktemp -d "$store/.keep.XXXXXX") || return 1
  trap 'rm -rf "$tree"' EXIT
  echo "$list" | while IFS= read -r path; do
    [ "$path" != "/." ] || continue
    # A directory of the package may be a link on this system (/lib on a merged /usr): in the
    # package it is a directory.
    if [ -d "$path" ]; then
      mkdir -p "$tree$path" && chmod "$(stat -L -c %a "$path")" "$tree$path" || exit 1
    elif [ -e "$path" ] || [ -L "$path" ]; then
      mkdir -p "$tree$(dirname "$path")" && cp -a "$path" "$tree$path" || exit 1
    fi
  done || return 1
  mkdir -p "$tree/DEBIAN"
  for part in preinst postinst prerm postrm md5sums; do
    dpkg-query --control-show morva "$part" >"$tree/DEBIAN/$part" 2>/dev/null || rm -f "$tree/DEBIAN/$part"
    [ ! -f "$tree/DEBIAN/$part" ] || [ "$part" = md5sums ] || chmod 0755 "$tree/DEBIAN/$part"
  done
  dpkg-query -W -f='Package: ${Package}\nVersion: ${Version}\nArchitecture: ${Architecture}\nMaintainer: ${Maintainer}\nInstalled-Size: ${Installed-Size}\nDepends: ${Depends}\nRecommends: ${Recommends}\nSection: ${Section}\nPriority: ${Priority}\nDescription: ${Description}\n' morva |
    sed '/^[A-Za-z-]*: $/d' >"$tree/DEBIAN/control" || return 1
  dpkg-deb --root-owner-group -Zxz -b "$tree" "$out" >/dev/null
}

case $command in
  pass) pass ;;
  keep) keep "${3:?upgrade-guard keep STORE FILE}" ;;
  *)
    echo "upgrade-guard: pass STORE | keep STORE FILE" >&2
    exit 2
    ;;
esac
