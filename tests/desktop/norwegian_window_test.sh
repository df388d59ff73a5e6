#!/usr/bin/env bash
# The desktop program on a machine set to Norwegian (LANG=nb_NO.UTF-8). The window's toolkit puts
# the user's number format in force for the whole process, the server inside it included: the
# amounts on a quote page and in its PDF must still read "1 480 000,00", the zoom level is still
# written with a point, F5 and Ctrl+R reload, and a focused card on the board moves to the next
# tab with Alt+Right instead of the window going forward.
set -euo pipefail
program=${1:?usage: norwegian_window_test.sh path/to/varnik-crm}

source "$(dirname "$0")/display.sh"
in_private_network "$@"
use_work_dir

# nb_NO.UTF-8, made from glibc's sources (Debian's locales package) into a folder of the test's
# own when the system has not got it. Only LANG names it: no LC_ variable may override it.
for variable in $(compgen -e | grep '^LC_' || true); do unset "$variable"; done
if ! LC_ALL=nb_NO.UTF-8 /usr/bin/printf '%.2f' 1.5 2>/dev/null | grep -q '^1,50$'; then
  mkdir -p "$work/locale"
  localedef -i nb_NO -f UTF-8 "$work/locale/nb_NO.UTF-8" >/dev/null 2>&1 || true
  export LOCPATH=$work/locale
fi
[[ $(LC_ALL=nb_NO.UTF-8 /usr/bin/printf '%.2f' 1.5) == 1,50 ]] || fail "no nb_NO.UTF-8 locale"

start_display
export HOME=$work/home LOCALAPPDATA=$work/local VARNIK_CRM_DATA_DIR=$work/data
mkdir -p "$HOME" "$LOCALAPPDATA"
base=http://127.0.0.1:5063 jar=$work/jar

wait_for_line() {
  for _ in $(seq 600); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
count_lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }
post() { curl -s -o /dev/null -w '%{http_code}' -b "$jar" -c "$jar" -H "Origin: $base" "$@"; }
sql() { sqlite3 "$VARNIK_CRM_DATA_DIR/varnik_crm.db" "$1"; }

# start_program LOG [START_PATH]: the program under Norwegian settings; sets app and window.
start_program() {
  env LANG=nb_NO.UTF-8 VARNIK_CRM_TRACE_LOAD=1 ${2:+VARNIK_CRM_START_PATH=$2} \
    "$program" >"$1" 2>&1 &
  app=$!
  pids+=($app)
  window=$(await_window "$app" 300)
  [[ -n $window ]] || fail "no window: $(cat "$1")"
  wait_for_line "$1" "loaded $base/" || fail "no first page: $(cat "$1")"
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  sleep 0.3
}

stop_program() {
  close_window "$window"
  for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "program still running after its window closed"
  return 0
}

# ---- Amounts, the zoom level and F5 ----
start_program "$work/first.log"
[[ $(post -d username=admin -d display_name=Admin -d email=admin@example.no -d password=passord123 "$base/forste-admin") == 302 ]] ||
  fail "no administrator"
[[ $(post -d username=admin -d password=passord123 "$base/login") == 302 ]] || fail "no sign-in"
[[ $(post -d name=Kari "$base/customers/new") == 302 ]] || fail "no customer"
line() { printf -- '--data-urlencode\n%s\n' "description[]=$1" "quantity[]=$2" "unit_price[]=$3" \
  "product_id[]="; }
mapfile -t lines < <(line 'Hus Lyngtun' 1 1480000; line 'Ekstra isolasjon' 2.5 1000)
[[ $(post -d customer_id=1 -d quote_date=2026-03-01 "${lines[@]}" "$base/quotes/new") == 302 ]] ||
  fail "no quote"

page=$(curl -s -b "$jar" "$base/quotes/1")
grep -q '1 482 500,00 NOK' <<<"$page" || fail "the quote page shows no total of 1 482 500,00 NOK"
grep -q ' ,00' <<<"$page" && fail "the quote page has an amount with a stray blank"
curl -s -b "$jar" -o "$work/quote.pdf" "$base/quotes/1/pdf"
pdftotext -layout "$work/quote.pdf" "$work/quote.txt" || fail "the quote's PDF does not read"
for amount in '1 480 000,00 NOK' '1 482 500,00 NOK' '2,5'; do
  grep -q "$amount" "$work/quote.txt" || fail "the PDF lacks $amount: $(cat "$work/quote.txt")"
done
grep -q ' ,00' "$work/quote.txt" && fail "the PDF has an amount with a stray blank"

xdotool key ctrl+plus
for _ in $(seq 300); do grep -q '^zoom=' "$LOCALAPPDATA/VarnikCRM/window.ini" 2>/dev/null && break; sleep 0.1; done
grep -q '^zoom=1.10$' "$LOCALAPPDATA/VarnikCRM/window.ini" ||
  fail "the zoom level was kept as $(grep zoom "$LOCALAPPDATA/VarnikCRM/window.ini" || echo nothing)"

# The window still shows the first-administrator page; reloaded, it goes on to the sign-in.
xdotool key F5
wait_for_line "$work/first.log" "loaded $base/login" || fail "F5 did not reload: $(cat "$work/first.log")"
# For the board below: two tabs, the customer filed under the first.
[[ $(post -d name=Ny "$base/tabs") == 302 ]] || fail "no first tab"
[[ $(post -d name=Ringt "$base/tabs") == 302 ]] || fail "no second tab"
mapfile -t tabs < <(curl -s -b "$jar" "$base/" | grep -o 'data-tab-id="[0-9]*"' | grep -o '[0-9]*')
((${#tabs[@]} >= 2)) || fail "the board has no two tabs"
[[ $(post -d "tab_id=${tabs[0]}" "$base/customers/1/assign-tab") == 302 ]] || fail "not filed"
stop_program
echo "amounts, zoom and F5 passed"

# ---- Alt+Right on a focused card, Ctrl+R ----

# The address's fragment puts the focus start at the first tab's heading: Tab reaches the tab's
# menu, a second Tab the card's name.
start_program "$work/second.log" "/login?neste=/%23tab-${tabs[0]}-title"
type_sign_in admin passord123
wait_for_line "$work/second.log" "loaded $base/#tab-${tabs[0]}-title at" || fail "no board: $(cat "$work/second.log")"
sleep 0.5
xdotool key Tab Tab
sleep 0.5
xdotool key alt+Right
for _ in $(seq 100); do
  [[ $(sql "SELECT tab_id FROM customer_tabs WHERE customer_id = 1") == "${tabs[1]}" ]] && break
  sleep 0.1
done
[[ $(sql "SELECT tab_id FROM customer_tabs WHERE customer_id = 1") == "${tabs[1]}" ]] ||
  fail "Alt+Right did not move the focused card: $(cat "$work/second.log")"

loads=$(count_lines "$work/second.log" "loaded $base/")
xdotool key ctrl+r
for _ in $(seq 300); do
  (($(count_lines "$work/second.log" "loaded $base/") > loads)) && break
  sleep 0.1
done
(($(count_lines "$work/second.log" "loaded $base/") > loads)) || fail "Ctrl+R did not reload"
stop_program

echo "Norwegian desktop window test passed"
