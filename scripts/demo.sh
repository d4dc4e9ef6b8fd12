#!/usr/bin/env bash
# One command to see Vornitel at work: installs what is missing, builds the desktop app, starts
# the simulated market and the account service vornitel-accountd (its database in a temporary
# folder) on 127.0.0.1, and opens the app pointed at them. There is no official account here, so
# the service runs with --dev-auto-confirm: the sign-in confirms itself after a few seconds.
# The sign-in picture still holds a real QR code (a stand-in follow address, which leads
# nowhere) so that it looks as it does against a real official account. Closing the window
# stops both.
#
# Environment: VORNITEL_DEMO_SEED (market seed, default 7), VORNITEL_DEMO_SPEED (simulated
# minutes per real second, default 1), VORNITEL_DEMO_START (simulated time at start, default
# 09:40), VORNITEL_DEMO_CONFIRM (seconds before the sign-in confirms itself, default 4),
# VORNITEL_DEMO_HOLIDAY (1: the market serves the weekday before today, finished, as the quote
# services do on a holiday), VORNITEL_DEMO_SURGE (a scripted volume surge: CODE,MINUTES,KIND
# repeats it every MINUTES session minutes, CODE,HH:MM,KIND places it once; default
# 000001,30,spike, so that 平安银行 raises an alert within about a minute of 开始监控 whenever
# it is pressed; empty for none), VORNITEL_DEMO_FOLLOW_URL (the address in the sign-in QR code, default a stand-in
# under vornitel.example; an official account's follow address shows that account instead),
# VORNITEL_BUILD_DIR (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

./scripts/setup.sh
BUILD=${VORNITEL_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target vornitel vornitel-accountd

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it from a desktop session" >&2
  exit 1
fi

STATE=$(mktemp -d "${TMPDIR:-/tmp}/vornitel-demo.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

MARKET_ARGS=(--seed "${VORNITEL_DEMO_SEED:-7}" --speed "${VORNITEL_DEMO_SPEED:-1}")
if [ "${VORNITEL_DEMO_HOLIDAY:-0}" = 1 ]; then
  # The simulator then starts at 15:00 unless told otherwise.
  MARKET_ARGS+=(--holiday ${VORNITEL_DEMO_START:+--start "$VORNITEL_DEMO_START"})
  CLOCK_TEXT="a holiday: the last trading day's finished session, served as today's"
else
  MARKET_ARGS+=(--start "${VORNITEL_DEMO_START:-09:40}")
  CLOCK_TEXT="clock from ${VORNITEL_DEMO_START:-09:40} at ${VORNITEL_DEMO_SPEED:-1} simulated minute(s) per second"
fi
SURGE=${VORNITEL_DEMO_SURGE-000001,30,spike}
SURGE_TEXT=
if [[ $SURGE == *:* ]]; then
  MARKET_ARGS+=(--event "$SURGE")
  SURGE_TEXT="A scripted surge ($SURGE) raises an alert;"
elif [ -n "$SURGE" ]; then
  MARKET_ARGS+=(--repeat "$SURGE")
  SURGE_TEXT="A scripted surge ($SURGE: code, every so many session minutes, kind) raises
      an alert within about a minute of 开始监控, whenever it is pressed;"
fi
python3 -m tools.market_sim "${MARKET_ARGS[@]}" \
  --state-dir "$STATE/market" >"$STATE/market.out" 2>"$STATE/market.err" &
PIDS+=($!)
"$ROOT/$BUILD/vornitel-accountd" serve --listen 127.0.0.1:0 --db "sqlite:$STATE/accounts.db" \
  --follow-url "${VORNITEL_DEMO_FOLLOW_URL:-https://vornitel.example/demo/follow}" \
  --dev-auto-confirm "${VORNITEL_DEMO_CONFIRM:-4}" >"$STATE/auth.out" 2>"$STATE/auth.err" &
PIDS+=($!)

# Both print their addresses once they listen.
# The simulated whole market draws its first day before it prints (several seconds).
for _ in $(seq 1 300); do
  if [ -s "$STATE/market.out" ] && [ -s "$STATE/auth.out" ]; then
    break
  fi
  for pid in "${PIDS[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: a stand-in failed to start:" >&2
      cat "$STATE/market.err" "$STATE/auth.err" >&2
      exit 1
    fi
  done
  sleep 0.2
done
if [ ! -s "$STATE/market.out" ] || [ ! -s "$STATE/auth.out" ]; then
  echo "demo: the stand-ins did not start in time" >&2
  exit 1
fi

# shellcheck disable=SC1091
. "$STATE/market/env.sh"
VORNITEL_AUTH_BASE=$(head -n 1 "$STATE/auth.out")
export VORNITEL_AUTH_BASE

cat <<EOF
demo: simulated market on $VORNITEL_EM_LIST_HOST (http) and $VORNITEL_TX_MINUTE_HOST (https),
      $(sed -n 's/.*"date": "\([0-9-]*\)".*/trading day \1/p' "$STATE/market.out"), $CLOCK_TEXT
demo: account service on $VORNITEL_AUTH_BASE (sign-in confirms itself after ${VORNITEL_DEMO_CONFIRM:-4} s)
demo: in 系统配置, search 平安 (检索标的) and add a stock, or press 全市场智能扫描 for candidates;
      in 实时监控, set 轮询 to 10 秒/次, pick 全时段持续扫描 and press 开始监控;
      in 全市场异动, pick 固定间隔 and press 开启全市场扫描: the whole simulated market
      (about 5,400 stocks) every minute, graded and de-duplicated like the watchlist.
      ${SURGE_TEXT:+$SURGE_TEXT click the stock's name in a table
      for its detail view (daily K-line with signals, today's minutes with the alert).}
      Close the window to end the demo.
EOF

status=0
"$ROOT/$BUILD/vornitel" || status=$?
exit "$status"
