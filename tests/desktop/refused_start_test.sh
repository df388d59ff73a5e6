#!/usr/bin/env bash
# Starts that cannot work say why in a dialog titled "Varnik CRM kan ikke starte" and open no
# window: port 5063 held by a program that is not Varnik CRM (a plain web server, and a bare TCP
# listener that never answers), and a data folder that cannot be made. The whole test runs in a
# private network namespace, so its port 5063 is its own and other tests may run meanwhile.
set -euo pipefail
program=${1:?usage: refused_start_test.sh path/to/varnik-crm}

if [[ -z ${VARNIK_IN_NETNS:-} ]]; then
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn env VARNIK_IN_NETNS=1 bash "$0" "$@"
  fi
  echo "SKIP: no private network namespace (unshare -rn)"
  exit 77
fi
ip link set lo up

source "$(dirname "$0")/display.sh"
use_work_dir
start_display

export HOME=$work/home LOCALAPPDATA=$work/local
mkdir -p "$HOME" "$LOCALAPPDATA"

# refused CASE: starts the program, expects the dialog and no window, closes the dialog and
# expects the program to end with a failure status. The program's stderr is in $work/CASE.log.
refused() {
  local case=$1
  "$program" >"$work/$case.log" 2>&1 &
  local app=$! dialog=
  pids+=($app)
  # up to a minute: beside the browser tests a dialog once took longer than twenty seconds
  dialog=$(await_dialog 600)
  [[ -n $dialog ]] || fail "$case: no dialog: $(cat "$work/$case.log")"
  [[ -z $(find_window) ]] || fail "$case: a window opened"
  xdotool windowclose "$dialog" 2>/dev/null || true
  local status=0
  for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "$case: still running after the dialog closed"
  wait "$app" || status=$?
  ((status != 0)) || fail "$case: ended with status 0"
  echo "$case: refused with a dialog"
}

# Another program's web server on the port.
export VARNIK_CRM_DATA_DIR=$work/data
mkdir -p "$work/site" && echo '<title>Varnik CRM</title>Et annet program' >"$work/site/index.html"
python3 -m http.server 5063 --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
listener=$!
pids+=($listener)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/5063) 2>/dev/null && break; sleep 0.1; done
refused web-server
grep -q "brukes av et annet program" "$work/web-server.log" || fail "web-server: no reason given"
kill "$listener"
wait "$listener" 2>/dev/null || true

# A listener that takes connections and never answers.
python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 5063)); s.listen(16); time.sleep(600)' &
listener=$!
pids+=($listener)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/5063) 2>/dev/null && break; sleep 0.1; done
refused silent-listener
kill "$listener"

# A data folder that cannot be made: its parent is a file. The dialog names the folder.
touch "$work/not-a-folder"
export VARNIK_CRM_DATA_DIR=$work/not-a-folder/data
refused data-folder
grep -qF "$work/not-a-folder/data" "$work/data-folder.log" || fail "data-folder: the path is not named"
echo "refused start test passed"
