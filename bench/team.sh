#!/usr/bin/env bash
# The team set-up under load (run by hand; needs ports 5063 and 8443 free): a copy of a seeded
# data folder served by varnik-crm-server, nginx with TLS in front of it with the shipped site's
# proxy settings, and wrk playing the sellers' day of bench/team_mix.lua (board, search, new
# customer, card, first conversation, quote) over 50 connections, first straight to the server,
# then through the proxy. Prints requests/s, p50, p99, errors and the server's CPU per request.
#   bench/team.sh <data folder from bench_seed> [seconds per run, default 60]
# With BENCH_THINK_MS=2000 each seller waits about two seconds between clicks, as a person does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seed=${1:?usage: bench/team.sh <seeded data folder> [seconds]}
secs=${2:-60}
conns=${BENCH_CONNECTIONS:-50}
threads=10
server=${VARNIK_SERVER:-$root/build/varnik-crm-server}
name=crm.varnik.test
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
[ -x /usr/sbin/nginx ] || apt-get install -y -qq --no-install-recommends nginx-light >/dev/null

work=$(mktemp -d /tmp/varnik-team-XXXXXX)
chmod 755 "$work"
pid="" nginx_pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$seed" "$work/data"

VARNIK_CRM_DATA_DIR=$work/data VARNIK_CRM_SERVER_NAME=$name:8443 "$server" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:5063/login && break; sleep 0.1; done

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$name" \
  -keyout "$work/site.key" -out "$work/site.pem" >/dev/null 2>&1
location=$(sed -n '/location \/ {/,/^    }/p' packaging/team/nginx-varnik-crm.conf)
cat >"$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/nginx-error.log;
worker_processes auto;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  upstream varnik { server 127.0.0.1:5063; keepalive 64; }
  server {
    listen 127.0.0.1:8443 ssl;
    server_name $name;
    ssl_certificate $work/site.pem;
    ssl_certificate_key $work/site.key;
    ${location//http:\/\/127.0.0.1:5063/http://varnik}
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

cookies=""
for user in selger1 selger2 selger3 selger4 selger5 selger6 selger7 selger8 selger9 admin; do
  c=$(curl -s -o /dev/null -D - -d "username=$user" -d password=benchpassord \
    http://127.0.0.1:5063/login | sed -n 's/^Set-Cookie: \(varnik_session=[^;]*\).*/\1/p')
  [ -n "$c" ] || { echo "sign-in of $user failed" >&2; exit 1; }
  cookies+="$c "
done
export BENCH_COOKIES=$cookies

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
run() { # run label url [host header]
  local before after out n
  before=$(ticks)
  out=$(wrk -t$threads -c"$conns" -d"${secs}s" --timeout 30s --latency -s bench/team_mix.lua \
    ${3:+-H "Host: $3"} "$2")
  after=$(ticks)
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v label="$1" -v n="$n" -v cpu="$(( after - before ))" -v hz="$(getconf CLK_TCK)" '
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
    /Non-2xx/ {errors += $NF} /Socket errors/ {errors += 1}
    END {printf "| %s | %s | %s | %s | %d | %.2f |\n", label, rps, p50, p99, errors,
         (n > 0 ? cpu * 1000 / hz / n : 0)}' <<<"$out"
}
echo "== $conns connections, $threads sellers, ${secs} s each; load average $(cut -d' ' -f1 /proc/loadavg) =="
echo "| path | req/s | p50 | p99 | errors | server CPU ms/request |"
echo "|---|---|---|---|---|---|"
run "straight to the server" http://127.0.0.1:5063
run "through nginx with TLS" https://127.0.0.1:8443 "$name:8443"
