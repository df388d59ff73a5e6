#!/usr/bin/env bash
# The desktop program under Xvfb: a window titled "Varnik CRM" appears, at least 1000×700 and
# maximised by the window manager, the web view's profile folder is created, the server answers,
# and closing the window ends the program. A second start while the first runs opens a window of
# its own on the first copy's server, and a customer's file opened there goes to the system's
# viewer while the window stays on the files page. A data folder it must not use gets a dialog
# instead.
set -euo pipefail
program=${1:?usage: window_test.sh path/to/varnik-crm}

source "$(dirname "$0")/display.sh"
in_private_network "$@"
use_work_dir

start_display

# wait_for_line FILE PATTERN: waits up to 60 s (a loaded machine) for a line matching PATTERN.
wait_for_line() {
  for _ in $(seq 600); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# count_lines FILE PATTERN: how many lines of FILE match PATTERN.
count_lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# The first copy's server, filled as a user would: an administrator, a customer and a PDF. Then a
# second copy with a profile of its own: its own server cannot bind the port, so its window shows
# the first copy's pages. Signed in there, the customer's file is opened from the files page with
# the keyboard (the address's fragment puts the focus start at the files table, Tab reaches the
# file's link). The system's default PDF application is a script that keeps a copy of what it was
# given.
second_start_opens_a_file() {
  local base=http://127.0.0.1:5063 jar=$work/jar
  post() {
    curl -s -o /dev/null -w '%{http_code}' -b "$jar" -c "$jar" -H "Origin: $base" "$@"
  }
  [[ $(post -d username=admin -d display_name=Admin -d email=admin@example.no -d password=passord123 "$base/forste-admin") == 302 ]] ||
    fail "no administrator"
  [[ $(post -d username=admin -d password=passord123 "$base/login") == 302 ]] || fail "no sign-in"
  [[ $(post -d name=Kari "$base/customers/new") == 302 ]] || fail "no customer"
  printf '%%PDF-1.4\n%%%%EOF\n' >"$work/brosjyre.pdf"
  [[ $(post -F "file=@$work/brosjyre.pdf;type=application/pdf" "$base/customers/1/files") == 302 ]] ||
    fail "no upload"

  local home2=$work/home2
  mkdir -p "$home2/.config" "$home2/.local/share/applications" "$work/local2"
  cat >"$work/viewer.sh" <<VIEWER
#!/bin/sh
cp "\$1" "$work/viewed.pdf"
VIEWER
  chmod +x "$work/viewer.sh"
  printf '[Desktop Entry]\nType=Application\nName=Viser\nExec=%s %%f\nMimeType=application/pdf;\n' \
    "$work/viewer.sh" >"$home2/.local/share/applications/test-viewer.desktop"
  printf '[Default Applications]\napplication/pdf=test-viewer.desktop\n' >"$home2/.config/mimeapps.list"

  HOME=$home2 LOCALAPPDATA=$work/local2 VARNIK_CRM_TRACE_LOAD=1 \
    VARNIK_CRM_START_PATH='/login?neste=/customers/1/files%23files-heading' \
    "$program" >"$work/second.log" 2>&1 &
  local second=$!
  pids+=($second)
  wait_for_line "$work/second.log" "loaded $base/login" || fail "second start shows no sign-in page"
  grep -q "cannot listen" "$work/second.log" || fail "the second copy's own server took the port"
  local window2=
  window2=$(await_window "$second" 100)
  [[ -n $window2 ]] || fail "the second start opened no window"
  xdotool windowactivate --sync "$window2" 2>/dev/null || xdotool windowfocus "$window2"
  sleep 0.5
  type_sign_in admin passord123
  wait_for_line "$work/second.log" "loaded $base/customers/1/files" ||
    fail "no files page after signing in: $(cat "$work/second.log")"
  sleep 0.3
  xdotool key Tab Return
  for _ in $(seq 100); do [[ -s $work/viewed.pdf ]] && break; sleep 0.1; done
  cmp -s "$work/brosjyre.pdf" "$work/viewed.pdf" || fail "the file did not reach the viewer: $(cat "$work/second.log")"
  local backs
  backs=$(count_lines "$work/second.log" "address $base/login")
  xdotool key alt+Left
  for _ in $(seq 300); do
    (($(count_lines "$work/second.log" "address $base/login") > backs)) && break
    sleep 0.1
  done
  (($(count_lines "$work/second.log" "address $base/login") > backs)) || fail "Alt+Left went nowhere"
  xdotool key alt+Right
  wait_for_line "$work/second.log" "loaded $base/customers/1/files.* at" || true
  sleep 1
  local address
  address=$(sed -n 's/^varnik-crm: address \([^ ]*\) at .*/\1/p' "$work/second.log" | tail -n1)
  [[ $address == "$base/customers/1/files#files-heading" ]] || fail "the window went to $address"
  grep -q "loaded $base/customers/1/files/1" "$work/second.log" && fail "the file replaced the page"

  close_window "$window2"
  for _ in $(seq 50); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$second" 2>/dev/null && fail "second copy still running after its window closed"
  curl -s -o /dev/null --max-time 2 "$base/login" || fail "closing the second window stopped the first copy's server"
}

export HOME=$work/home LOCALAPPDATA=$work/local VARNIK_CRM_DATA_DIR=$work/data
mkdir -p "$HOME" "$LOCALAPPDATA"
VARNIK_CRM_TRACE_LOAD=1 "$program" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)

window=$(await_window "" 300)
[[ -n $window ]] || fail "no window titled Varnik CRM"
# Maximising takes a round trip through the window manager: wait for it, within reason (a
# machine busy with a build and other tests took more than ten seconds once).
WIDTH=0 HEIGHT=0
for _ in $(seq 300); do
  if geometry=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null); then
    eval "$geometry"
    (( WIDTH >= 1500 )) && break
  fi
  sleep 0.1
done
echo "window $WIDTH x $HEIGHT"
(( WIDTH >= 1000 && HEIGHT >= 700 )) || fail "window is $WIDTH x $HEIGHT"
(( WIDTH >= 1500 )) ||
  fail "window is not maximised ($WIDTH x $HEIGHT; $(xprop -id "$window" _NET_WM_STATE 2>&1))"

status=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5063/forste-admin)
[[ $status == 200 ]] || fail "server answered $status"
[[ -f $VARNIK_CRM_DATA_DIR/varnik_crm.db ]] || fail "no database in the data folder"
for _ in $(seq 50); do [[ -d $LOCALAPPDATA/VarnikCRM/webview_profile ]] && break; sleep 0.1; done
[[ -d $LOCALAPPDATA/VarnikCRM/webview_profile ]] || fail "no profile folder"

second_start_opens_a_file
echo "second start and file opening passed"

if [[ -n ${VARNIK_SCREENSHOTS:-} ]]; then
  mkdir -p "$VARNIK_SCREENSHOTS"
  import -window root "$VARNIK_SCREENSHOTS/desktop-window.png" || true
fi

# The first window shows the first-administrator form (or, when it loaded after the account was
# made, the sign-in form). Ctrl+plus zooms and the level is
# kept beside the profile folder; typed into, the form holds unsaved changes, so closing the window
# asks: staying keeps the window, leaving closes it.
wait_for_line "$work/program.log" "loaded http://127.0.0.1:5063/\(forste-admin\|login\)" || fail "no first page: $(cat "$work/program.log")"
xdotool windowactivate --sync "$window"
sleep 0.3
xdotool key ctrl+plus
for _ in $(seq 300); do grep -q '^zoom=1.10$' "$LOCALAPPDATA/VarnikCRM/window.ini" 2>/dev/null && break; sleep 0.1; done
grep -q '^zoom=1.10$' "$LOCALAPPDATA/VarnikCRM/window.ini" || fail "the zoom level was not kept"
xdotool type --delay 20 kari
# The web view hands queued keys to the page one at a time, and a close can overtake the last of
# them on a busy machine: give the page a moment to see what was typed before closing.
sleep 2
# ask_dialog: the id of the shown unsaved-changes question, waiting for it up to 20 s.
ask_dialog() {
  for _ in $(seq 200); do
    local id
    id=$(xdotool search --onlyvisible --name '^Endringer er ikke lagret$' 2>/dev/null | head -n1 || true)
    [[ -n $id ]] && echo "$id" && return 0
    sleep 0.1
  done
}
# F5 asks as leaving the page does; staying keeps what was typed.
xdotool key F5
[[ -n $(ask_dialog) ]] || fail "F5 with unsaved changes did not ask"
xdotool key alt+b
sleep 1
close_window "$window"
[[ -n $(ask_dialog) ]] || fail "closing with unsaved changes did not ask"
xdotool key alt+b
sleep 1
kill -0 "$app" 2>/dev/null || fail "the window closed although the user chose to stay"
close_window "$window"
[[ -n $(ask_dialog) ]] || fail "the second close did not ask"
xdotool key alt+l
for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "program still running after the window closed"
# A data folder the program must not use: the start is refused in a dialog that says why, no
# server starts, the file is left as it was, and closing the dialog ends the program.
broken=$work/broken
mkdir -p "$broken"
printf 'dette er ingen database' >"$broken/varnik_crm.db"
VARNIK_CRM_DATA_DIR=$broken "$program" >"$work/refused.log" 2>&1 &
refused=$!
pids+=($refused)
dialog=
for _ in $(seq 100); do
  dialog=$(xdotool search --onlyvisible --name '^Varnik CRM kan ikke starte$' 2>/dev/null | head -n1 || true)
  [[ -n $dialog ]] && break
  sleep 0.1
done
[[ -n $dialog ]] || fail "no dialog when the database cannot be used"
grep -q "er ikke en database" "$work/refused.log" || fail "no message: $(cat "$work/refused.log")"
curl -s -o /dev/null --max-time 1 http://127.0.0.1:5063/ && fail "a server started on a damaged database"
[[ $(cat "$broken/varnik_crm.db") == 'dette er ingen database' ]] || fail "the damaged file was changed"
xdotool windowclose "$dialog" 2>/dev/null || xdotool windowkill "$dialog"
code=0
wait "$refused" || code=$?
(( code == 1 )) || fail "the refused start ended with status $code"

# A team server named in server.ini whose certificate this machine does not trust: the window
# opens on it without starting a server of its own, and shows why it will not show its pages.
tls=$work/tls
mkdir -p "$tls" "$work/local3/VarnikCRM"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$tls/key.pem" -out "$tls/cert.pem" >/dev/null 2>&1 || fail "no test certificate"
python3 - "$tls" >"$tls/port" 2>/dev/null <<'PY' &
import http.server, ssl, sys
d = sys.argv[1]
server = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(f"{d}/cert.pem", f"{d}/key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [[ -s $tls/port ]] && break; sleep 0.1; done
team_url=https://127.0.0.1:$(cat "$tls/port")/
printf '[team]\nurl=%s\n' "$team_url" >"$work/local3/VarnikCRM/server.ini"
LOCALAPPDATA=$work/local3 VARNIK_CRM_DATA_DIR=$work/data3 VARNIK_CRM_TRACE_LOAD=1 \
  "$program" >"$work/team.log" 2>&1 &
team=$!
pids+=($team)
wait_for_line "$work/team.log" "certificate refused $team_url" ||
  fail "an untrusted team server was not refused: $(cat "$work/team.log")"
[[ -e $work/data3 ]] && fail "the team window made a data folder of its own"
curl -s -o /dev/null --max-time 1 http://127.0.0.1:5063/ && fail "the team window started a server"
kill "$team" 2>/dev/null || true

# A team server that does not answer (its service stopped): the window shows its own Norwegian
# page in place of the web view's English one.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
gone_url=https://127.0.0.1:$closed_port/
LOCALAPPDATA=$work/local4 VARNIK_CRM_SERVER_URL=$gone_url VARNIK_CRM_DATA_DIR=$work/data4 \
  VARNIK_CRM_TRACE_LOAD=1 "$program" >"$work/gone.log" 2>&1 &
gone=$!
pids+=($gone)
wait_for_line "$work/gone.log" "unreachable $gone_url" ||
  fail "no page of its own for a server that does not answer: $(cat "$work/gone.log")"
wait_for_line "$work/gone.log" "loaded $gone_url" || fail "the window's page did not load"
kill "$gone" 2>/dev/null || true

echo "desktop window test passed"
