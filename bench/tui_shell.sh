#!/usr/bin/env bash
# The full-screen application of the real program on a terminal (tmux),
# side by side with a headless run as the reference:
#
#   1. idle for 30 s after start: CPU used, as a share of one core (target
#      under 0.5 %; only the application's own timers may wake it), and its
#      resident memory (target under 40 MB);
#   2. streaming: an answer of 50 chunks a second for 10 s: CPU share
#      (target under 5 %);
#   3. the headless run of one task: peak resident memory and wall time.
#
#   bench/tui_shell.sh [path/to/kestrove]
#
# Needs tmux and node (the local stand-in service). Run it on an idle
# machine: the figures move with the load.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" tmux node

work="$(mktemp -d)"
sock="kestrove-bench-$$"
service_pid=""
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
mkdir -p "$HOME/.kestrove" "$work/project"
echo '{"access_token": "t", "refresh_token": "r", "expires_at": 4102444800}' >"$HOME/.kestrove/auth.json"
node "$root/tests/fake_service/server.js" --port-file "$work/port" &
service_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
export KESTROVE_API_BASE="$base" KESTROVE_BROWSER=off KESTROVE_DEVICE_NAME=bench

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

tmux -L "$sock" -f /dev/null new-session -d -s b -x 120 -y 40 \
  "cd '$work/project' && exec '$kestrove'"
for _ in $(seq 200); do
  tmux -L "$sock" capture-pane -p -t b | grep -q "shift+tab to cycle" && break
  sleep 0.05
done
pid=$(tmux -L "$sock" display -p -t b '#{pane_pid}')
sleep 1
t0=$(ticks "$pid")
sleep 30
t1=$(ticks "$pid")
idle_pct=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz / 30 * 100}')
idle_rss=$(rss_mb "$pid")

# 500 chunks, 20 ms apart: 50 chunks a second for 10 s.
chunks=$(node -e 'console.log(JSON.stringify(Array.from({length: 500}, (_, i) => "w" + i + " ")))')
curl -s -X POST "$base/__control/script" -d "[{\"chunks\": $chunks, \"delay_ms\": 20}]" >/dev/null
tmux -L "$sock" send-keys -t b "stream please" Enter
sleep 1
s0=$(ticks "$pid")
sleep 8
s1=$(ticks "$pid")
stream_pct=$(awk -v a="$s0" -v b="$s1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz / 8 * 100}')
tmux -L "$sock" send-keys -t b C-q

curl -s -X POST "$base/__control/script" -d '[{"text": "done"}]' >/dev/null
start=$(date +%s%N)
/usr/bin/time -f "%M" -o "$work/headless_rss" "$kestrove" -p "hi" >/dev/null 2>&1 || true
end=$(date +%s%N)
headless_ms=$(( (end - start) / 1000000 ))
headless_rss=$(awk '{printf "%.1f", $1 / 1024}' "$work/headless_rss")

printf '%-34s %10s %10s\n' "" "full-screen" "headless"
printf '%-34s %9s%% %10s\n' "idle CPU over 30 s (one core)" "$idle_pct" "-"
printf '%-34s %9s%% %10s\n' "CPU while streaming 50 chunks/s" "$stream_pct" "-"
printf '%-34s %8s MB %7s MB\n' "resident memory" "$idle_rss" "$headless_rss"
printf '%-34s %10s %7s ms\n' "one task, wall time" "-" "$headless_ms"
