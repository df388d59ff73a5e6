#!/usr/bin/env bash
# VarnikCRM-Setup.exe under Wine, in the prefix scripts/test-windows prepares (a user folder named
# with æ, ø and å): a silent install (/S) puts the programs, the shortcuts and the entry in the
# list of programs in place for this user; the installed web module answers and keeps its data
# in %LOCALAPPDATA%\VarnikCRM\data; installing again (an upgrade) keeps a customer; the silent
# uninstall removes the program and keeps the data.
set -euo pipefail
setup=${1:?usage: windows_installer_test.sh path/to/VarnikCRM-Setup.exe}
[[ -n ${WINEPREFIX:-} ]] || { echo "SKIP: no Wine prefix (run through scripts/test-windows)"; exit 77; }

source "$(dirname "$0")/../desktop/display.sh"
use_work_dir
# Wine's server makes the programs' sockets, and it runs outside any network namespace this
# script could enter: the installed server needs the machine's port 5063 free.
if curl -s -o /dev/null --max-time 2 http://127.0.0.1:5063/; then
  fail "port 5063 is already in use by another program"
fi
# The installed program keeps its data in the prefix's own folders: nothing of an earlier run
# may count, and nothing of this one stays behind.
profile=$WINEPREFIX/drive_c/users/${USER:-}
[[ -d $profile && $profile == *"Åse Ødegård" ]] || fail "no user folder named with æ, ø and å: $profile"
local_dir=$profile/AppData/Local
program_dir=$local_dir/Programs/VarnikCRM
data_dir=$local_dir/VarnikCRM/data
start_menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
desktop=$profile/Desktop
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnikCRM'
clean() {
  rm -rf "$program_dir" "$local_dir/VarnikCRM" "$start_menu/Varnik CRM.lnk" "$desktop/Varnik CRM.lnk"
  wine reg delete "$key" /f >/dev/null 2>&1 || true
}
clean
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; clean' EXIT
unset VARNIK_CRM_DATA_DIR
# No Linux menu entries for the shortcuts the installer makes.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-},winemenubuilder.exe=d"

install() { wine "$setup" /S >"$work/install.log" 2>&1 || fail "the installer failed: $(cat "$work/install.log")"; }

base=http://127.0.0.1:5063
server=
start_server() {
  wine "$program_dir/varnik-crm-server.exe" >"$work/server.log" 2>&1 &
  server=$!
  pids+=($server)
  for _ in $(seq 600); do curl -s -o /dev/null "$base/static/favicon.svg" && return 0; sleep 0.1; done
  fail "the installed server never answered: $(cat "$work/server.log")"
}
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  for _ in $(seq 100); do curl -s -o /dev/null "$base/" || return 0; sleep 0.1; done
  fail "the server did not stop"
}
# post PATH FIELDS...: a form sent as the browser sends it (with its Origin), with the session.
post() {
  local path=$1
  shift
  local args=()
  for field in "$@"; do args+=(--data-urlencode "$field"); done
  curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -b "$work/cookies" -c "$work/cookies" \
    -H "Origin: $base" "${args[@]}" "$base$path"
}
sign_in() {
  local answer
  answer=$(post /login username=aase password=hemmelig-passord-1)
  [[ $answer == 30[23]* && $answer != */login* ]] || fail "signing in failed: $answer"
}

# ---- The first installation ----
install
for file in varnik-crm.exe varnik-crm-server.exe WebView2Loader.dll libcurl.dll varnik-crm.ico \
  "Avinstaller Varnik CRM.exe" templates/base.html static/app.js; do
  [[ -f $program_dir/$file ]] || fail "not installed: $file"
done
[[ -f "$start_menu/Varnik CRM.lnk" ]] || fail "no Start-menu shortcut"
[[ -f "$desktop/Varnik CRM.lnk" ]] || fail "no desktop shortcut"
wine reg query "$key" /v DisplayName 2>/dev/null | grep -q "Varnik CRM" ||
  fail "no entry in the list of programs"
wine reg query "$key" /v UninstallString 2>/dev/null | grep -q "Avinstaller Varnik CRM.exe" ||
  fail "the entry names no uninstaller"
echo "installed into $program_dir"

start_server
[[ -f $data_dir/varnik_crm.db ]] || fail "no database in $data_dir: $(ls -R "$local_dir/VarnikCRM" 2>&1)"
answer=$(post /forste-admin username=aase "display_name=Åse Ødegård" email=ase@example.no password=hemmelig-passord-1)
[[ $answer == 30[23]* ]] || fail "the first administrator was not made: $answer"
sign_in
answer=$(post /customers/new "name=Kåre Ørnes" phone=91234567)
[[ $answer == 30[23]* && $answer == */customers/[0-9]* ]] || fail "the customer was not made: $answer"
customer=${answer#* }
stop_server
echo "the installed server keeps its data in $data_dir"

# ---- An upgrade: the same installer again, over the installed program ----
install
start_server
sign_in
curl -s -b "$work/cookies" -o "$work/customer.html" "$customer"
grep -q "Kåre Ørnes" "$work/customer.html" ||
  fail "the upgrade lost the customer: $customer gave $(head -c 300 "$work/customer.html")"
stop_server
echo "the upgrade kept the customer"

# ---- Uninstalling ----
wine "$program_dir/Avinstaller Varnik CRM.exe" /S >"$work/uninstall.log" 2>&1 ||
  fail "the uninstaller failed: $(cat "$work/uninstall.log")"
# The uninstaller runs from a copy of itself and returns before that copy has finished.
for _ in $(seq 300); do [[ -e $program_dir ]] || break; sleep 0.1; done
[[ ! -e $program_dir ]] || fail "the program folder stayed: $(ls -R "$program_dir")"
[[ ! -e "$start_menu/Varnik CRM.lnk" && ! -e "$desktop/Varnik CRM.lnk" ]] || fail "a shortcut stayed"
! wine reg query "$key" >/dev/null 2>&1 || fail "the entry in the list of programs stayed"
[[ -f $data_dir/varnik_crm.db ]] || fail "the uninstaller removed the data"
echo "uninstalled; the data stayed in $data_dir"
echo "PASS"
