#!/usr/bin/env bash
# The desktop program under Xvfb: a window titled "Varnik CRM" appears, at least 1000×700 and
# maximised by the window manager, the web view's profile folder is created, the server answers,
# and closing the window ends the program. A data folder it must not use gets a dialog instead.
set -euo pipefail
program=${1:?usage: window_test.sh path/to/varnik-crm}

if curl -s -o /dev/null --max-time 2 http://127.0.0.1:5063/; then
  echo "FAIL: port 5063 is already in use by another program" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/display.sh"

start_display

export HOME=$work/home LOCALAPPDATA=$work/local VARNIK_CRM_DATA_DIR=$work/data
mkdir -p "$HOME" "$LOCALAPPDATA"
"$program" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)

window=
for _ in $(seq 300); do
  window=$(find_window)
  [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || fail "no window titled Varnik CRM"
# Maximising takes a round trip through the window manager: wait for it, within reason.
WIDTH=0 HEIGHT=0
for _ in $(seq 100); do
  if geometry=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null); then
    eval "$geometry"
    (( WIDTH >= 1500 )) && break
  fi
  sleep 0.1
done
echo "window $WIDTH x $HEIGHT"
(( WIDTH >= 1000 && HEIGHT >= 700 )) || fail "window is $WIDTH x $HEIGHT"
(( WIDTH >= 1500 )) || fail "window is not maximised ($WIDTH x $HEIGHT)"

status=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5063/forste-admin)
[[ $status == 200 ]] || fail "server answered $status"
[[ -f $VARNIK_CRM_DATA_DIR/varnik_crm.db ]] || fail "no database in the data folder"
for _ in $(seq 50); do [[ -d $LOCALAPPDATA/VarnikCRM/webview_profile ]] && break; sleep 0.1; done
[[ -d $LOCALAPPDATA/VarnikCRM/webview_profile ]] || fail "no profile folder"

if [[ -n ${VARNIK_SCREENSHOTS:-} ]]; then
  mkdir -p "$VARNIK_SCREENSHOTS"
  import -window root "$VARNIK_SCREENSHOTS/desktop-window.png" || true
fi

xdotool windowclose "$window" 2>/dev/null || xdotool windowkill "$window"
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
  dialog=$(find_window)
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

echo "desktop window test passed"
