#!/usr/bin/env bash
# Frame overhead and cold start of varnik-crm-server (run by hand; needs port 5063 free).
#  1. time from starting the server on an empty data folder to its first answer (10 runs);
#  2. wrk on loopback against a small signed-in page (gate, session, user lookups, render).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
server=${1:-build/varnik-crm-server}
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== cold start to first answer (empty data folder) =="
/usr/bin/python3 - "$server" "$work" <<'PY'
import os, socket, subprocess, sys, time, shutil, statistics
server, work = sys.argv[1], sys.argv[2]
times = []
for i in range(10):
    d = os.path.join(work, f"cold{i}")
    start = time.perf_counter()
    p = subprocess.Popen([server], env={**os.environ, "VARNIK_CRM_DATA_DIR": d},
                         stderr=subprocess.DEVNULL)
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", 5063), timeout=0.05)
            s.sendall(b"GET /forste-admin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if s.recv(12).startswith(b"HTTP/1.1 200"):
                break
        except OSError:
            time.sleep(0.0005)
    times.append((time.perf_counter() - start) * 1000)
    p.terminate(); p.wait()
print(f"first answer after start: median {statistics.median(times):.1f} ms, "
      f"max {max(times):.1f} ms")
PY

echo "== signed-in page through the whole frame (8 connections, 10 s) =="
VARNIK_CRM_DATA_DIR=$work/data "$server" 2>/dev/null &
pid=$!
sleep 0.3
curl -s -o /dev/null -d 'username=bench&display_name=Bench&email=bench@example.no&password=passord123' http://127.0.0.1:5063/forste-admin
cookie=$(curl -s -D - -o /dev/null -d 'username=bench&password=passord123' http://127.0.0.1:5063/login |
  sed -n 's/^Set-Cookie: \(varnik_session=[^;]*\).*/\1/p')
wrk -t2 -c8 -d10s --latency -H "Cookie: $cookie" http://127.0.0.1:5063/bytt-passord | \
  grep -E 'Requests/sec|50%|99%|Latency'
