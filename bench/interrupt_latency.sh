#!/usr/bin/env bash
# How fast an interrupt stops a run while the agent waits on a shell
# command: from the signal to the program's exit, with the command's whole
# process group gone.
#
#   bench/interrupt_latency.sh [runs] [path/to/kestrove]
#
# Each run: a headless task against the local stand-in service whose model
# asks for `sleep 30` in the foreground; once the sleep is running, the
# program gets SIGINT (Ctrl-C) or SIGTERM. Reported per signal: the median
# and the worst time to exit, the exit statuses seen (130 and 143 expected)
# and how many runs left a process behind (0 expected).
#
# Needs: node (the stand-in service), curl, pgrep. Figures move with the
# machine's load; run it on an idle machine. The script ends only processes
# it started, by their ids: the service, and a sleep its own run left.
set -euo pipefail

runs="${1:-20}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${2:-}" node curl pgrep
bench_work
export HOME="$work/home"
mkdir -p "$work/project"
bench_sign_in "$HOME"
bench_service
export KESTROVE_DEVICE_NAME=bench KESTROVE_BROWSER=off NO_COLOR=1

# A sleep no other process on the machine is likely to run; it is looked
# for among the descendants of this script's own run only.
nap="sleep 30.$$"
script="[{\"tool_calls\": [{\"name\": \"run_command\", \"arguments\": {\"command\": \"$nap\"}}]},
         {\"text\": \"never reached\"}]"

now_ns() { date +%s%N; }

descendants() { # pid -> the ids of its descendants
  local p
  for p in $(pgrep -P "$1" || true); do
    echo "$p"
    descendants "$p"
  done
}

naps_under() { # pid -> the ids of the nap among its descendants
  local p
  for p in $(descendants "$1"); do
    [[ "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" == "$nap " ]] && echo "$p"
  done
  return 0
}

measure() { # signal -> "<ms> <status> <left>"
  curl -fsS -X POST -H 'Content-Type: application/json' --data "$script" \
    "$base/__control/script" >/dev/null
  (cd "$work/project" && exec "$kestrove" -p --unattended "run the slow job" >/dev/null 2>&1) &
  local pid=$!
  local naps=()
  for _ in $(seq 400); do
    mapfile -t naps < <(naps_under "$pid")
    ((${#naps[@]})) && break
    sleep 0.01
  done
  local start end status left=0 p
  start="$(now_ns)"
  kill -s "$1" "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
  end="$(now_ns)"
  # What the run left behind: the naps seen under it that are still alive
  # (they were reparented when the program ended). Only those are ended.
  for p in "${naps[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      left=$((left + 1))
      kill "$p" 2>/dev/null || true
    fi
  done
  echo "$(( (end - start) / 1000000 )) $status $left"
}

report() { # signal
  local times=() statuses=() leftovers=0
  for _ in $(seq "$runs"); do
    read -r ms status left < <(measure "$1")
    times+=("$ms")
    statuses+=("$status")
    (( left > 0 )) && leftovers=$((leftovers + 1))
  done
  local sorted median worst
  sorted="$(printf '%s\n' "${times[@]}" | sort -n)"
  median="$(echo "$sorted" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
  worst="$(echo "$sorted" | tail -1)"
  printf '%-8s runs %3d   median %5d ms   worst %5d ms   statuses %s   left behind %d\n' \
    "$1" "$runs" "$median" "$worst" "$(printf '%s\n' "${statuses[@]}" | sort | uniq -c | awk '{ printf "%s×%s ", $2, $1 }')" \
    "$leftovers"
}

echo "== signal to exit while the agent waits on a 30 s shell command"
report INT
report TERM
