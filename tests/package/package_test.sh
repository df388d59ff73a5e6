#!/usr/bin/env bash
# The Debian package: builds it (packaging/build-deb.sh, incremental in its own build folder),
# unpacks it into a fresh root with dpkg -x, checks its files, its menu entry and that its
# declared dependencies cover every library the programs load, then starts the unpacked
# varnik-crm-server on 127.0.0.1:5063 and checks where the packaged build keeps its data and that
# the first-administrator page is served.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: package_test.sh package-build-folder}

work=$(mktemp -d)
server=
cleanup() {
  local status=$?
  set +e
  if [[ -n $server ]]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(bash "$src/packaging/build-deb.sh" "$build" 2>"$work/build.log" | tail -n1) || {
  cat "$work/build.log" >&2
  fail "the package did not build"
}
echo "package: $deb"

# --- Control data ---------------------------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Package) == varnik-crm ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == $(dpkg --print-architecture) ]] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Package names alone, one a line (versions and alternatives' bars dropped).
dep_names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' |
  sort -u)

# --- Files, unpacked into a fresh root ------------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
lib=$root/usr/lib/varnik-crm
for program in varnik-crm varnik-crm-server; do
  [[ -x $lib/$program && ! -L $lib/$program ]] || fail "$program missing from /usr/lib/varnik-crm"
  [[ -L $root/usr/bin/$program ]] || fail "/usr/bin/$program is not a link"
  [[ $(readlink -f "$root/usr/bin/$program") == $(readlink -f "$lib/$program") ]] ||
    fail "/usr/bin/$program does not lead to /usr/lib/varnik-crm/$program"
done
# Every template and static file of the source tree lies beside the programs.
for folder in templates static; do
  diff <(cd "$src/$folder" && find . -type f | sort) <(cd "$lib/$folder" && find . -type f | sort) ||
    fail "$folder/ in the package differs from the source tree"
done

desktop=$root/usr/share/applications/varnik-crm.desktop
[[ -f $desktop ]] || fail "no menu entry"
desktop-file-validate "$desktop" || fail "the menu entry does not validate"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(entry Name) == "Varnik CRM" ]] || fail "menu entry name: $(entry Name)"
[[ ";$(entry Categories)" == *";Office;"* ]] || fail "menu entry categories: $(entry Categories)"
[[ -L $root/usr/bin/$(entry Exec) ]] || fail "menu entry starts $(entry Exec), not a packaged program"
icon=$root/usr/share/icons/hicolor/scalable/apps/$(entry Icon).svg
[[ -f $icon ]] && grep -q '<svg' "$icon" || fail "no SVG icon named $(entry Icon)"

# --- The team server: a service shipped disabled, its user made by postinst, the proxy's site --
unit=$root/usr/lib/systemd/system/varnik-crm-server.service
[[ -f $unit ]] || fail "no systemd unit for the team server"
grep -qx 'ExecStart=/usr/bin/varnik-crm-server' "$unit" || fail "the unit does not start the server"
grep -qx 'User=varnik-crm' "$unit" || fail "the unit does not run as its own user"
grep -qx 'Environment=VARNIK_CRM_DATA_DIR=/var/lib/varnik-crm' "$unit" || fail "unit's data folder"
[[ ! -e $root/etc/systemd ]] || fail "the package enables the service itself"
team=$root/usr/share/doc/varnik-crm/team
for f in nginx-varnik-crm.conf varnik-crm-server.default team-server.md; do
  [[ -f $team/$f ]] || fail "team/$f missing from the docs"
done
grep -q 'proxy_pass http://127.0.0.1:5063;' "$team/nginx-varnik-crm.conf" || fail "nginx site"
# The site's page for a stopped service is where the site says.
stopped=$(sed -n 's|^ *root \(/usr/share/varnik-crm/nginx\);|\1|p' "$team/nginx-varnik-crm.conf")
grep -q 'svarer ikke' "$root$stopped/varnik-crm-stoppet.html" 2>/dev/null ||
  fail "the nginx site's page for a stopped service is missing"
dpkg-deb -I "$deb" postinst | grep -q 'adduser --system' || fail "postinst makes no system user"

# --- Dependencies: each library a program needs directly comes from a declared package -------
owner() { # owner LIBRARY-PATH: the Debian package that ships it (merged /usr: try both spellings)
  local path=$1 p
  for p in "$path" "$(readlink -f "$path")" "${path#/usr}" "$(readlink -f "$path" | sed 's|^/usr||')"; do
    dpkg-query -S "$p" 2>/dev/null | head -n1 | cut -d: -f1 && return 0
  done
  return 1
}
for program in varnik-crm varnik-crm-server; do
  resolved=$(ldd "$lib/$program")
  grep -q 'not found' <<<"$resolved" && fail "$program: $(grep 'not found' <<<"$resolved")"
  for soname in $(objdump -p "$lib/$program" | awk '$1 == "NEEDED" {print $2}'); do
    path=$(awk -v so="$soname" '$1 == so && $2 == "=>" {print $3}' <<<"$resolved")
    [[ -n $path ]] || fail "$program: $soname not resolved"
    package=$(owner "$path") || fail "$program: no Debian package ships $path"
    grep -qx "$package" <<<"$dep_names" || fail "$program needs $soname from $package, not in Depends"
  done
done

# The server opens libcurl only when it sends mail; no link records that need.
grep -qx libcurl4 <<<"$dep_names" || fail "libcurl4 (opened to send mail) is not in Depends"

# --- The unpacked server and its data folder ------------------------------------------------
port_answers() { (exec 3<>/dev/tcp/127.0.0.1/5063) 2>/dev/null; }
for _ in $(seq 50); do port_answers || break; sleep 0.2; done
port_answers && fail "something else already listens on 127.0.0.1:5063"

# start_server ENV...: the installed command with only the given environment, from a scratch
# working folder; waits until it answers.
start_server() {
  mkdir -p "$work/cwd"
  (cd "$work/cwd" && exec env -i PATH=/usr/bin:/bin "$@" "$root/usr/bin/varnik-crm-server") \
    >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    port_answers && return 0
    kill -0 "$server" 2>/dev/null || { cat "$work/server.log" >&2; fail "the server ended"; }
    sleep 0.1
  done
  fail "the server does not answer on 127.0.0.1:5063"
}
stop_server() { kill "$server"; wait "$server" 2>/dev/null || true; server=; }

home=$work/home
local_dir=$work/local
mkdir -p "$home" "$local_dir"
# Where the packaged build keeps its data for each environment.
cases=(
  "HOME=$home|$home/VarnikCRM/data"
  "HOME=$home LOCALAPPDATA=$local_dir|$local_dir/VarnikCRM/data"
  "HOME=$home LOCALAPPDATA=|$work/cwd/VarnikCRM/data"
  "HOME=$home LOCALAPPDATA=$local_dir VARNIK_CRM_DATA_DIR=$work/explicit|$work/explicit"
)
for case in "${cases[@]}"; do
  environment=${case%|*} expected=${case#*|}
  echo "case: $environment"
  rm -rf "$home"/* "$local_dir"/* "$work/cwd" "$work/explicit"
  # shellcheck disable=SC2086  # the environment is a list of words on purpose
  start_server $environment
  [[ -f $expected/varnik_crm.db ]] || fail "[$environment] no database in $expected"
  created=$(cd "$work" && find home local cwd explicit -name varnik_crm.db 2>/dev/null || true)
  [[ $(wc -l <<<"$created") == 1 ]] || fail "[$environment] databases made: $created"

  location=$(curl -s -o /dev/null -w '%{redirect_url}' http://127.0.0.1:5063/)
  [[ $location == */forste-admin ]] || fail "[$environment] / leads to '$location'"
  page=$(curl -s -w '\n%{http_code}' http://127.0.0.1:5063/forste-admin)
  [[ ${page##*$'\n'} == 200 ]] || fail "[$environment] /forste-admin answered ${page##*$'\n'}"
  grep -q '<h1>Opprett administrator</h1>' <<<"$page" || fail "[$environment] not the first-administrator page"
  status=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5063/static/style.css)
  [[ $status == 200 ]] || fail "[$environment] /static/style.css answered $status"
  stop_server
done
echo "package test passed"
