#!/usr/bin/env bash
# Installs the Debian package as a user would on a fresh Debian 12: debootstrap makes a minimal
# bookworm root from the mirror in apt's configured sources, `apt install ./varnik-crm_*.deb` runs
# inside it and pulls every dependency from the archive, then the installed varnik-crm-server is
# started there with a temporary HOME, and its data folder and first-administrator page are
# checked from outside. Then the team set-up: nginx from the archive with the shipped site in
# front of the server run as its systemd unit says (team-check-in-root.sh).
# Needs root, the Debian mirror and a free port 5063; takes a few minutes and some 700 MB in
# /var/tmp. Run by hand (too slow for the test command, which checks the unpacked package).
# Usage: packaging/check-install.sh [package.deb]   (default: packaging/build-deb.sh builds it)
#        KEEP_ROOT=1 keeps the installed root for a look around.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
deb=$(readlink -f "${1:-$(bash "$src/packaging/build-deb.sh" | tail -n1)}")
[[ -f $deb ]] || { echo "no package: $deb" >&2; exit 1; }

source "$src/scripts/lib/debian12-root.sh"

root=$(mktemp -d /var/tmp/varnik-debian12.XXXXXX)
server=
cleanup() {
  local status=$?
  set +e
  if [[ -n $server ]]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  if [[ -n ${KEEP_ROOT:-} ]]; then
    unmount_root "$root"
    echo "root kept in $root"
  else
    remove_root "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make_debian12_root "$root" || fail "no Debian 12 root"
mount_into_root "$root" proc
cp "$deb" "$root/tmp/"
in_root "$root" apt-get update -qq
echo "apt install ./$(basename "$deb")"
in_root "$root" sh -c "cd /tmp && apt install -y ./$(basename "$deb")" >"$root/tmp/apt.log" 2>&1 ||
  { tail -n 30 "$root/tmp/apt.log" >&2; fail "apt install failed"; }
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$root/tmp/apt.log"

in_root "$root" dpkg-query -W -f='${Status}\n' varnik-crm | grep -qx 'install ok installed' ||
  fail "varnik-crm is not installed"
for program in varnik-crm varnik-crm-server; do
  missing=$(in_root "$root" ldd "/usr/lib/varnik-crm/$program" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$program lacks libraries: $missing"
done
desktop=$root/usr/share/applications/varnik-crm.desktop
desktop-file-validate "$desktop" || fail "the menu entry does not validate"
[[ -f $root/usr/share/icons/hicolor/scalable/apps/varnik-crm.svg ]] || fail "no icon"

port_answers 5063 && fail "something else already listens on 127.0.0.1:5063"
mkdir -p "$root/tmp/home"
chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp/home sh -c 'cd /tmp && exec varnik-crm-server' \
  >"$root/tmp/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  port_answers 5063 && break
  kill -0 "$server" 2>/dev/null || { cat "$root/tmp/server.log" >&2; fail "the server ended"; }
  sleep 0.1
done
port_answers 5063 || fail "the installed server does not answer on 127.0.0.1:5063"

[[ -f $root/tmp/home/VarnikCRM/data/varnik_crm.db ]] || fail "no database in ~/VarnikCRM/data"
location=$(curl -s -o /dev/null -w '%{redirect_url}' http://127.0.0.1:5063/)
[[ $location == */forste-admin ]] || fail "/ leads to '$location'"
page=$(curl -s http://127.0.0.1:5063/forste-admin)
grep -q '<h1>Opprett administrator</h1>' <<<"$page" || fail "/forste-admin is not the first-administrator page"
echo "data folder: $(cd "$root" && find tmp/home -maxdepth 3 | sort | tr '\n' ' ')"
echo "installed on a fresh Debian 12: the server answers and keeps its data in ~/VarnikCRM/data"
kill "$server" && wait "$server" 2>/dev/null || true
server=

# The team set-up of docs/team-server.md: the service stays disabled until enabled, then runs
# under its own user behind Debian's nginx with TLS. The root has no init to run systemd, so
# team-check-in-root.sh starts the server as the unit says, on loopback of its own.
[[ ! -e $root/etc/systemd/system/multi-user.target.wants/varnik-crm-server.service ]] ||
  fail "the package enables the team service itself"
# No service may start in the root: nginx's own would take port 80 of this machine.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
command -v ip >/dev/null || apt-get install -y -qq --no-install-recommends iproute2 >/dev/null
in_root "$root" apt-get install -y -qq --no-install-recommends nginx-light openssl curl \
  >"$root/tmp/apt-team.log" 2>&1 || { tail -n 30 "$root/tmp/apt-team.log" >&2; fail "nginx does not install"; }
cp "$src/packaging/team-check-in-root.sh" "$root/tmp/"
in_root_offline "$root" sh /tmp/team-check-in-root.sh || fail "the team set-up"

# systemd itself reads the unit: it is valid, shipped disabled, and `systemctl enable` takes it.
in_root "$root" apt-get install -y -qq --no-install-recommends systemd >"$root/tmp/apt-systemd.log" 2>&1 ||
  { tail -n 30 "$root/tmp/apt-systemd.log" >&2; fail "systemd does not install"; }
in_root "$root" systemd-analyze verify varnik-crm-server.service || fail "systemd finds faults in the unit"
[[ $(in_root "$root" systemctl is-enabled varnik-crm-server 2>&1) == disabled ]] ||
  fail "the service is not shipped disabled"
in_root "$root" systemctl enable varnik-crm-server 2>/dev/null
[[ $(in_root "$root" systemctl is-enabled varnik-crm-server 2>&1) == enabled ]] ||
  fail "systemctl enable does not take the service"
echo "team service: systemd reads the unit, shipped disabled, enables"
