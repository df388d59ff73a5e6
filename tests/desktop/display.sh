# A virtual screen for the desktop program, sourced by the window tests and bench/window.sh.
# The sourcing script keeps an array `pids` of processes to stop when it ends.

# in_private_network ARGS...: runs the calling script again, with its ARGS, in a private network
# namespace when the system allows one, so that port 5063 is its own; then fails when another
# program holds the port.
in_private_network() {
  if [[ -z ${VARNIK_IN_NETNS:-} ]] && unshare -rn true 2>/dev/null; then
    exec unshare -rn env VARNIK_IN_NETNS=1 bash "$0" "$@"
  fi
  if [[ -n ${VARNIK_IN_NETNS:-} ]]; then ip link set lo up; fi
  if curl -s -o /dev/null --max-time 2 http://127.0.0.1:5063/; then
    echo "FAIL: port 5063 is already in use by another program" >&2
    exit 1
  fi
}

# use_work_dir: a scratch folder $work and the array pids, both cleared away when the script
# ends, and fail MESSAGE, which ends the script with it.
use_work_dir() {
  work=$(mktemp -d)
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  fail() { echo "FAIL: $*" >&2; exit 1; }
}

# start_display: Xvfb on a random display number and openbox on it; returns once the window
# manager manages the screen, so that a window asking to be maximised is maximised.
start_display() {
  local display=:$((90 + RANDOM % 150))
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
}

# find_window [pid]: the id of the shown window titled "Varnik CRM" (of that process), or nothing.
# Only shown windows count: the toolkit's hidden group leader window bears the same title. Callers
# poll it rather than use `xdotool search --sync`: the web view makes and drops short-lived
# windows while it starts, and a window that vanishes mid-search makes xdotool die with BadWindow.
find_window() {
  xdotool search --all --onlyvisible ${1:+--pid "$1"} --name '^Varnik CRM$' 2>/dev/null | head -n1 || true
}

# await_window PID TENTHS: find_window for that process (any, when PID is empty), polled for up to TENTHS tenths of a
# second; prints the id, or nothing when no window came.
await_window() {
  local id=
  for _ in $(seq "$2"); do
    id=$(find_window "$1")
    [[ -n $id ]] && break
    sleep 0.1
  done
  echo "$id"
}

# await_dialog TENTHS: the id of the shown box titled "Varnik CRM kan ikke starte", polled for
# up to TENTHS tenths of a second; nothing when none came.
await_dialog() {
  local id=
  for _ in $(seq "$1"); do
    id=$(xdotool search --onlyvisible --name '^Varnik CRM kan ikke starte$' 2>/dev/null | head -n1 || true)
    [[ -n $id ]] && break
    sleep 0.1
  done
  echo "$id"
}

# type_sign_in USER PASSWORD: types into the focused sign-in form, as a user would, and sends it.
type_sign_in() {
  xdotool type --delay 20 "$1"
  xdotool key Tab
  xdotool type --delay 20 "$2"
  xdotool key Return
}

# close_window ID: closes the window as its close button does (openbox's Alt+F4 asks the program
# to close it, which lets the page have its say), or destroys it when it cannot be activated.
close_window() {
  if xdotool windowactivate --sync "$1" 2>/dev/null; then
    xdotool key alt+F4
  else
    xdotool windowclose "$1" 2>/dev/null || true
  fi
}
