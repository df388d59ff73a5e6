#!/usr/bin/env bash
# The Windows desktop program under Wine and Xvfb, where no WebView2 Runtime is installed: it
# says in a Norwegian message box that the runtime is missing and how to get it, and ends with a
# failure status once the box is closed. A damaged database gets the start-error box instead.
# With VARNIK_SCREENSHOT_DIR set, each box is photographed there.
set -euo pipefail
program=${1:?usage: windows_start_test.sh path/to/varnik-crm.exe}
[[ -n ${WINEPREFIX:-} ]] || { echo "SKIP: no Wine prefix (run through scripts/test-windows)"; exit 77; }

source "$(dirname "$0")/display.sh"
# No network namespace of its own: Wine's server, which makes the program's sockets, runs outside
# it. Either server on port 5063, this program's or an earlier copy's, leads to the same box.
use_work_dir
start_display
# Wine draws every window of a session on the display its first window was made on: the tests
# before this one made theirs with no display at all. This test begins a session of its own on
# its display (it runs alone), and the next tests begin theirs.
wineserver -k 2>/dev/null || true
wineserver -w
trap 'wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# refused CASE PATTERN: starts the program, expects the box titled "Varnik CRM kan ikke starte"
# with PATTERN in its text (the program writes the text to stderr too), closes it and expects a
# failure status.
refused() {
  local case=$1 pattern=$2 box=
  wine "$program" >"$work/$case.log" 2>&1 &
  local app=$!
  pids+=($app)
  box=$(await_dialog 900)
  [[ -n $box ]] || fail "$case: no message box: $(cat "$work/$case.log")"
  grep -q -- "$pattern" "$work/$case.log" || fail "$case: the box does not say '$pattern'"
  if [[ -n ${VARNIK_SCREENSHOT_DIR:-} ]]; then
    sleep 1 # the box finishes drawing
    mkdir -p "$VARNIK_SCREENSHOT_DIR"
    import -window root "$VARNIK_SCREENSHOT_DIR/$case.png"
  fi
  xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool windowclose "$box"
  local status=0
  # A loaded machine may lose the key press or take its time ending the Wine process: the box is
  # closed once more if it is still shown, and the wait is long.
  for i in $(seq 600); do
    kill -0 "$app" 2>/dev/null || break
    if ((i == 50)) && xdotool getwindowname "$box" >/dev/null 2>&1; then
      xdotool windowclose "$box" 2>/dev/null || true
    fi
    sleep 0.1
  done
  kill -0 "$app" 2>/dev/null && fail "$case: still running after the box closed"
  wait "$app" || status=$?
  ((status != 0)) || fail "$case: ended with status 0"
  echo "$case: a message box, then status $status"
}

# The data folder as the program sees it: Wine's drive Z: is the Linux root.
data=$work/data
export VARNIK_CRM_DATA_DIR="Z:${data//\//\\}"

refused no-runtime "Microsoft Edge WebView2 Runtime er ikke installert"
grep -q "developer.microsoft.com/microsoft-edge/webview2" "$work/no-runtime.log" ||
  fail "no-runtime: the box does not say where to get the runtime"

rm -rf "$data" && mkdir -p "$data"
head -c 8192 /dev/urandom >"$data/varnik_crm.db"
refused damaged-database "er ikke en database som Varnik CRM kan lese"
echo "PASS"
