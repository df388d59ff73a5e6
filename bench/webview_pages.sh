#!/usr/bin/env bash
# The main pages in the desktop window's engine (WebKitGTK) under a virtual screen; see
# bench/webview_pages.py. Run by hand:  bench/webview_pages.sh <data folder> [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
source tests/desktop/display.sh
start_display
/usr/bin/python3 bench/webview_pages.py "$@"
