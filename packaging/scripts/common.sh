# Shared by the .deb and .rpm install scripts (pasted in at build time). Needs only a POSIX shell,
# awk, chmod, chown, cmp, cp, mv and mktemp, so that it also runs in a bare chroot.

# The .deb's settings: the defaults it ships in /usr/share/morva/ are copied into place where the
# terminal has no such file, on every configure (a deleted file comes back as the default). Once in
# place a file is the terminal's own, like the record below: the agent rewrites init.json and
# telegraf.json, the version is stamped into app.conf, administrators edit all of them; no upgrade
# replaces one, so dpkg has nothing to ask. The copy is renamed into place whole.
morva_install_defaults() {
  defaults="$DPKG_ROOT/usr/share/morva"
  for f in app.conf init.json telegraf.json; do
    morva_copy_missing "$defaults/conf/$f" "$morva_home/conf/$f" || return 1
  done
  morva_copy_missing "$defaults/telegraf/telegrafinit.conf" "$DPKG_ROOT/opt/telegraf/telegrafinit.conf"
}
morva_copy_missing() {
  [ -e "$2" ] && return 0
  cp "$1" "$2.morva-new" && chmod 0644 "$2.morva-new" && mv -f "$2.morva-new" "$2"
}

# The agent's record of what it installed. Created on the first install only; afterwards it is the
# agent's own file, which no install, upgrade, removal or purge touches.
morva_create_record() {
  [ -e "$morva_home/conf/programs.json" ] && return 0
  printf '{}\n' >"$morva_home/conf/programs.json"
  chmod 0644 "$morva_home/conf/programs.json"
}

# Sets the "version" key of conf/app.conf to the package's version and leaves every other line as
# the administrator left it. The agent reports this key to the server and decides its own upgrade
# by it, so an edited file kept through an upgrade must not go on naming the old version. The key
# counts where the agent reads it: before the first section or under [DEFAULT]. Absent there, it is
# added before the first section. The file is rewritten only when it changes, through a copy that
# keeps its mode and owner, renamed over it.
morva_stamp_version() {
  conf="$morva_home/conf/app.conf"
  [ -f "$conf" ] || return 0
  tmp=$(mktemp "$conf.XXXXXX") || return 1
  cp -p "$conf" "$tmp"
  if ! awk -v version="$morva_version" '
    # Written for any awk; no functions, so that shell checkers read it plainly.
    NR != FNR && FNR == 1 { sect = "" }
    { heading = $0 ~ /^[ \t]*\[/ }
    heading { sect = $0; sub(/^[ \t]*\[ */, "", sect); sub(/ *\].*$/, "", sect) }
    { top = (sect == "" || sect == "DEFAULT"); key = !heading && top && $0 ~ /^[ \t]*version[ \t]*[=:]/ }
    # First pass: is the key set where the agent reads it?
    NR == FNR { if (key) found = 1; next }
    heading && !found && !added { print "version = " version; added = 1 }
    key { print "version = " version; next }
    { print }
    END { if (!found && !added) print "version = " version }
' "$conf" "$conf" >"$tmp"; then
    rm -f "$tmp"
    return 1
  fi
  if cmp -s "$conf" "$tmp"; then
    rm -f "$tmp"
  else
    mv -f "$tmp" "$conf"
  fi
}

# The key that decrypts the UDP reconfiguration datagrams: the agent uses it only while it is a
# regular file of root's that group and others may not access, so an existing key (the package
# ships none) is made so on every install and upgrade. A link is left alone, with a word on what
# to do: the file it names is the administrator's, wherever it lies.
morva_protect_udp_key() {
  key="$morva_home/conf/private_pkcs1.pem"
  if [ -L "$key" ]; then
    echo "morva: $key is a link: make the file it names owned by root with mode 0600" >&2
    return 0
  fi
  [ -f "$key" ] || return 0
  chown 0:0 "$key" && chmod 0600 "$key"
}
