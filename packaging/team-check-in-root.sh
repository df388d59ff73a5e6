#!/bin/sh
# Run by packaging/check-install.sh inside the fresh Debian 12 root where the package and nginx
# were installed, in a network namespace with loopback only. Does what docs/team-server.md asks
# of the office's administrator, starts the server as its systemd unit would (the unit's user,
# environment, umask and program, read from the installed unit) and nginx with the shipped site,
# then signs in through https as a seller's browser would.
set -eu
name=crm.kontor.test
unit=/usr/lib/systemd/system/varnik-crm-server.service
team=/usr/share/doc/varnik-crm/team
fail() { echo "FAIL: $*" >&2; exit 1; }
unit_value() { sed -n "s/^$1=//p" "$unit" | head -n1; }

user=$(unit_value User)
data=$(unit_value Environment | sed -n 's/^VARNIK_CRM_DATA_DIR=//p')
program=$(unit_value ExecStart)
umask_value=$(unit_value UMask)
getent passwd "$user" >/dev/null || fail "no system user $user"
[ "$(getent passwd "$user" | cut -d: -f6)" = "$data" ] || fail "$user's home is not $data"

# Step 2 of the guide: the office name in /etc/default.
sed "s/^#VARNIK_CRM_SERVER_NAME=.*/VARNIK_CRM_SERVER_NAME=$name/" "$team/varnik-crm-server.default" \
  >/etc/default/varnik-crm-server
grep -q "^VARNIK_CRM_SERVER_NAME=$name$" /etc/default/varnik-crm-server ||
  fail "the shipped default file has no VARNIK_CRM_SERVER_NAME line to set"

# Step 3: what systemd does for the unit (StateDirectory, EnvironmentFile, User, UMask, HOME).
install -d -m 0700 -o "$user" -g "$user" "$data"
(
  set -a
  . /etc/default/varnik-crm-server
  set +a
  umask "$umask_value"
  exec setpriv --reuid="$user" --regid="$user" --init-groups \
    env HOME="$data" USER="$user" VARNIK_CRM_DATA_DIR="$data" "$program"
) >/tmp/team-server.log 2>&1 &
server=$!

# Step 4: the shipped site with the office's name and a certificate for it.
key=/etc/ssl/private/$name.key
cert=/etc/ssl/certs/$name.pem
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$name" \
  -addext "subjectAltName=DNS:$name" -keyout "$key" -out "$cert" 2>/dev/null
sed "s/crm\.firma\.no/$name/g" "$team/nginx-varnik-crm.conf" >/etc/nginx/sites-available/varnik-crm
ln -sf ../sites-available/varnik-crm /etc/nginx/sites-enabled/varnik-crm
rm -f /etc/nginx/sites-enabled/default
nginx -t 2>/tmp/nginx-t.log || { cat /tmp/nginx-t.log >&2; fail "nginx refuses the shipped site"; }
nginx

stop() {
  nginx -s stop 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop EXIT

https="curl -sS --cacert $cert --resolve $name:443:127.0.0.1 --resolve $name:80:127.0.0.1"
up=
for _ in $(seq 100); do
  if $https -o /dev/null "https://$name/login" 2>/dev/null; then up=1; break; fi
  kill -0 "$server" 2>/dev/null || { cat /tmp/team-server.log >&2; fail "the server ended"; }
  sleep 0.1
done
[ -n "$up" ] || { cat /tmp/team-server.log >&2; fail "no answer through nginx"; }

status() { $https -o /tmp/body -w '%{http_code}' "$@"; }
[ "$(status -D /tmp/head "http://$name/")" = 301 ] || fail "http is not sent on to https"
grep -qi "^location: https://$name/" /tmp/head || fail "http is sent elsewhere: $(grep -i ^location /tmp/head)"

# Step 5: the first administrator, made from the browser through the proxy.
[ "$(status "https://$name/forste-admin")" = 200 ] || fail "/forste-admin through nginx"
grep -q '<h1>Opprett administrator</h1>' /tmp/body || fail "/forste-admin is not the first-administrator page"
form="-H Origin:https://$name -d username=kontor -d display_name=Kontor -d email=kontor@example.no -d password=kontorpassord"
[ "$(status $form "https://$name/forste-admin")" = 302 ] || fail "the first administrator is refused through nginx"

# A form from another site is still refused, and says what to check.
[ "$(status -H Origin:https://annen.test -d username=kontor -d password=kontorpassord \
  "https://$name/login")" = 403 ] || fail "a sign-in posted from another site is taken"
grep -q VARNIK_CRM_SERVER_NAME /tmp/body || fail "the refusal does not say what to check"

# Sign-in: the session cookie is Secure behind https, and the board opens with it.
[ "$(status -D /tmp/head -H "Origin: https://$name" -d username=kontor -d password=kontorpassord \
  "https://$name/login")" = 302 ] || fail "sign-in through nginx"
cookie=$(grep -i '^set-cookie:' /tmp/head | head -n1 | sed 's/^[^:]*: *//' | tr -d '\r')
case $cookie in *"; Secure"*) ;; *) fail "the session cookie is not Secure: $cookie" ;; esac
[ "$($https -o /dev/null -w '%{http_code}' -H "Cookie: ${cookie%%;*}" "https://$name/")" = 200 ] ||
  fail "the signed-in start page through nginx"

# The calendar address through the proxy: made on the user's own page, then fetched with no cookie
# as a calendar program on a phone would.
[ "$(status -H "Cookie: ${cookie%%;*}" -H "Origin: https://$name" \
  -d "" "https://$name/kalender/ny-adresse")" = 200 ] || fail "a calendar address through nginx"
feed=$(sed -n 's/.*id="calendar-url" type="text" value="\([^"]*\)".*/\1/p' /tmp/body)
case $feed in "https://$name/kalender/"*.ics) ;; *) fail "the calendar address is not on https://$name: $feed" ;; esac
[ "$(status -D /tmp/head "$feed")" = 200 ] || fail "the calendar feed through nginx"
grep -qi '^content-type: text/calendar; charset=utf-8' /tmp/head || fail "the feed is no calendar"
head -c 17 /tmp/body | grep -q '^BEGIN:VCALENDAR' || fail "the feed does not begin a VCALENDAR"

# A restore through the proxy, with the data folder's parent (/var/lib) the service may not write:
# a backup downloaded, uploaded again, shown beside the present data and confirmed.
signed="-H Cookie:${cookie%%;*} -H Origin:https://$name"
phrase=kontorets-frase-2026
[ "$(status $signed -d passphrase=$phrase -d passphrase_repeat=$phrase \
  "https://$name/settings/sikkerhetskopi/last-ned")" = 200 ] || fail "a backup through nginx"
cp /tmp/body /tmp/kontor.varnikbackup
[ "$(status $signed -F backup_file=@/tmp/kontor.varnikbackup -F passphrase=$phrase \
  "https://$name/settings/sikkerhetskopi/gjenopprett")" = 200 ] ||
  { cat /tmp/body /tmp/team-server.log >&2; fail "the restore's upload through nginx"; }
ready=$(sed -n 's/.*name="klargjort" value="\([^"]*\)".*/\1/p' /tmp/body)
[ -n "$ready" ] || fail "the restore shows no confirmation"
[ "$(status -D /tmp/head $signed -d klargjort="$ready" \
  "https://$name/settings/sikkerhetskopi/bekreft")" = 302 ] || fail "the restore through nginx"
grep -qi "^location: /login" /tmp/head || fail "the restore ends elsewhere: $(grep -i ^location /tmp/head)"
[ -d "$data/erstattede-data" ] || fail "the replaced data is not kept in $data"

# The data folder is the service user's alone.
[ -f "$data/varnik_crm.db" ] ||
  fail "no database in $data: $(find "$data" -maxdepth 2)"
[ -z "$(find "$data" ! -user "$user")" ] || fail "files in $data not owned by $user"
[ -z "$(find "$data" -perm /077)" ] || fail "files in $data open to others: $(find "$data" -perm /077)"
echo "team server: service user $user, data in $data, https://$name through nginx signs in, serves the calendar feed and restores"
