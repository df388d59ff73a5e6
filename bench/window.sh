#!/usr/bin/env bash
# How soon the desktop window shows the sign-in page, under Xvfb with openbox (run by hand; needs
# port 5063 free). Each run starts varnik-crm with a new web view profile on a copy of the data
# folder, and times from the start of the process to the web view's finished load of /login.
#   bench/window.sh <data folder with at least one account, e.g. from bench_seed> [runs, default 5]
# Environment: VARNIK_DESKTOP (default build/varnik-crm), VARNIK_SCREENSHOTS (a folder for a
# picture of the window in the last run).
set -euo pipefail
cd "$(dirname "$0")/.."
seed=${1:?usage: bench/window.sh <data folder> [runs]}
runs=${2:-5}
program=${VARNIK_DESKTOP:-build/varnik-crm}

if (exec 3<>/dev/tcp/127.0.0.1/5063) 2>/dev/null; then
  echo "bench/window.sh: port 5063 is in use; stop what listens there first" >&2
  exit 1
fi

work=$(mktemp -d /tmp/varnik-window-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source tests/desktop/display.sh
start_display

times=()
for run in $(seq "$runs"); do
  rm -rf "$work/data" "$work/local"
  cp -a "$seed" "$work/data"
  mkdir -p "$work/local"
  start=$(date +%s%3N)
  VARNIK_CRM_DATA_DIR=$work/data LOCALAPPDATA=$work/local VARNIK_CRM_TRACE_LOAD=1 \
    "$program" 2>"$work/log" &
  app=$!
  shown=""
  for _ in $(seq 200); do
    shown=$(sed -n 's|^varnik-crm: loaded http://127.0.0.1:5063/login[^ ]* at \([0-9]*\)$|\1|p' "$work/log")
    [ -n "$shown" ] && break
    sleep 0.05
  done
  [ -n "$shown" ] || { echo "run $run: no sign-in page within 10 s" >&2; cat "$work/log" >&2; exit 1; }
  times+=($((shown - start)))
  echo "run $run: sign-in page loaded after $((shown - start)) ms"
  if [ "$run" = "$runs" ] && [ -n "${VARNIK_SCREENSHOTS:-}" ]; then
    mkdir -p "$VARNIK_SCREENSHOTS"
    sleep 0.5
    import -window root "$VARNIK_SCREENSHOTS/window-sign-in.png" || true
  fi
  window=$(find_window)
  [ -n "$window" ] && xdotool windowclose "$window" 2>/dev/null || kill "$app" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
done
printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR] = $1} END {
  printf "window to sign-in page: median %d ms, max %d ms over %d runs (load %s)\n",
    t[int((NR + 1) / 2)], t[NR], NR, "'"$(awk '{print $1}' /proc/loadavg)"'" }'
