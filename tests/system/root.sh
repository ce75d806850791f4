# shellcheck shell=bash
# The recipe of the container root that tests/system/run boots: a Debian 12 with systemd, as
# minimal as a terminal can be. The runner names its cache directory after the hash of this file,
# so any change here makes the next run build a new root (and remove the old one).

# procps: the agent's process probe runs ps. ca-certificates: the trust store that HTTPS
# scenarios add their test authority to.
root_packages=systemd,systemd-sysv,dbus,ca-certificates,procps

# make_root DIR MIRROR: debootstraps bookworm into DIR (which must not exist) from MIRROR.
make_root() {
  local root=$1 mirror=$2
  debootstrap --variant=minbase --include="$root_packages" bookworm "$root" "$mirror"
  # The package sources are those of the machine the scenario runs on, bound in at boot.
  echo '# set at test time' >"$root/etc/apt/sources.list"
  rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/archives/*.deb
  echo morva-test >"$root/etc/hostname"
  # Nothing may start apt behind a scenario's back.
  ln -sf /dev/null "$root/etc/systemd/system/apt-daily.timer"
  ln -sf /dev/null "$root/etc/systemd/system/apt-daily-upgrade.timer"
  # A terminal's journal is kept on disk, so that the reboot scenario reads the previous boot's.
  mkdir -p "$root/var/log/journal"
}
