#!/usr/bin/env bash
# Editing one line of a large file: a headless run whose model calls
# `edit_file` once on a unique line of a generated file, against `sed -i`
# making the same change. Whole processes against the local stand-in service.
#
#   bench/edit_big_file.sh [--rounds N] [--mb SIZE] [--crlf] [--screen] [path/to/kestrove]
#
# (--crlf: the file's lines end in CR LF.)
# Each round restores the file, then runs both (alternating which goes
# first); the figures are the medians of the rounds' ratios of wall time
# (kestrove's whole run, start-up and the model's two turns included, over
# sed's) and each side's peak resident memory against the file's size.
# Goals: at most 1.5x sed's time, at most 2x the file in peak memory. The
# run fails (exit 1) when a goal is missed by a wide margin (time over 3x,
# memory over 3x the file). Pin it to a few cores (taskset) on a shared
# machine and report the load printed.
#
# --screen adds the same edit in the full-screen application (tmux, 120x40,
# accept-edits mode), paired with sed -i the same way: the time from the
# Enter that sends the prompt to the answer on the screen (polled every
# 5 ms), the program's peak resident memory, and what it still holds a
# second after the answer; the same goals and margins.
# Needs: node, curl, python3, sed, a C compiler (and tmux for --screen).
set -euo pipefail

rounds=9
mb=50
screen=0
eol=LF
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --mb) mb="$2"; shift 2 ;;
    --screen) screen=1; shift ;;
    --crlf) eol=CRLF; shift ;;
    *) break ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" node curl python3 cc sed
(( screen )) && { command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 2; }; }

bench_work
bench_measure
bench_service
export KESTROVE_DEVICE_NAME=bench NO_COLOR=1 KESTROVE_DISABLE_AUTOUPDATE=1
bench_sign_in "$work/home"
mkdir -p "$work/project"

# Lines of code-like text; the one line the edit changes sits in the middle.
python3 - "$work/template.txt" "$mb" "$eol" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
eol = "\r\n" if sys.argv[3] == "CRLF" else "\n"
rng = random.Random(90)
words = ["alpha", "beta", "gamma", "delta", "value", "index", "count", "buffer", "result", "state"]
lines, size, target = [], 0, mb * 1024 * 1024
while size < target:
    line = "    %s_%d = %s(%s, %d);  // %s" % (rng.choice(words), rng.randrange(1000), rng.choice(words),
                                               rng.choice(words), rng.randrange(100000), rng.choice(words)) + eol
    lines.append(line)
    size += len(line)
lines[len(lines) // 2] = "    the_one_line_to_change = 1;" + eol
open(path, "w", newline="").write("".join(lines))
PY
file_kb=$(( $(stat -c %s "$work/template.txt") / 1024 ))
cat >"$work/turns.json" <<'JSON'
[
  {"tool_calls": [{"name": "edit_file", "arguments": {"path": "big.txt", "old_string": "the_one_line_to_change = 1;", "new_string": "the_one_line_to_change = 2;"}}]},
  {"text": "Changed it."}
]
JSON
queue() { curl -fsS -o /dev/null -X POST --data-binary "@$work/turns.json" "$base/__control/script"; }
run_kestrove() {
  queue
  (cd "$work/project" && HOME="$work/home" "$work/measure" "$kestrove" -p --accept-edits --no-browser 'change the line')
}
run_sed() {
  (cd "$work/project" && "$work/measure" sed -i 's/the_one_line_to_change = 1;/the_one_line_to_change = 2;/' big.txt)
}
restore() { cp "$work/template.txt" "$work/project/big.txt"; sync -f "$work/project/big.txt"; }
check() { # what the edit left
  grep -q 'the_one_line_to_change = 2;' "$work/project/big.txt" ||
    { echo "the edit was not made by $1" >&2; exit 2; }
}

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), file $((file_kb / 1024)) MB, line ends $eol"
echo "== edit_file of one line against sed -i ($rounds rounds)"
: >"$work/ratio"; : >"$work/k.ms"; : >"$work/s.ms"; : >"$work/k.kb"; : >"$work/s.kb"
for r in $(seq "$rounds"); do
  if (( r % 2 )); then
    restore; read -r kw _ kk < <(run_kestrove); check kestrove
    restore; read -r sw _ sk < <(run_sed); check sed
  else
    restore; read -r sw _ sk < <(run_sed); check sed
    restore; read -r kw _ kk < <(run_kestrove); check kestrove
  fi
  echo "$kw" >>"$work/k.ms"; echo "$sw" >>"$work/s.ms"
  echo "$kk" >>"$work/k.kb"; echo "$sk" >>"$work/s.kb"
  awk -v a="$kw" -v b="$sw" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/ratio"
done
ratio="$(median <"$work/ratio")"
k_ms="$(median <"$work/k.ms" | awk '{ printf "%.0f", $1 / 1000 }')"
s_ms="$(median <"$work/s.ms" | awk '{ printf "%.0f", $1 / 1000 }')"
k_kb="$(median <"$work/k.kb")"
s_kb="$(median <"$work/s.kb")"
printf 'wall, median: kestrove %s ms, sed -i %s ms; kestrove / sed, median of rounds %.2f (min %s, max %s; goal <= 1.5)\n' \
  "$k_ms" "$s_ms" "$ratio" "$(sort -g "$work/ratio" | head -1)" "$(sort -g "$work/ratio" | tail -1)"
awk -v k="$k_kb" -v s="$s_kb" -v f="$file_kb" 'BEGIN {
  printf "peak memory, median: kestrove %.1f MB (%.2fx the file; goal <= 2), sed -i %.1f MB\n", k / 1024, k / f, s / 1024 }'
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"

bad=0
awk -v r="$ratio" -v k="$k_kb" -v f="$file_kb" 'BEGIN {
  bad = 0
  if (r > 3) { print "MISSED by a wide margin: the time against sed -i"; bad = 1 }
  if (k > 3 * f) { print "MISSED by a wide margin: peak memory against the file"; bad = 1 }
  exit bad }' || bad=1

if (( screen )); then
  sock="kestrove-edit-bench-$$"
  trap 'tmux -L "$sock" kill-server 2>/dev/null || true; bench_cleanup' EXIT
  # One edit in the full screen: prints the milliseconds from the Enter to
  # the answer, the peak and the resident memory a second later in KB.
  run_screen() {
    queue
    tmux -L "$sock" -f /dev/null new-session -d -s b -x 120 -y 40 \
      "cd '$work/project' && HOME='$work/home' KESTROVE_BROWSER=off exec '$kestrove' --accept-edits"
    local ready=0 pid t0 t1
    for _ in $(seq 400); do
      tmux -L "$sock" capture-pane -p -t b | grep -q "shift+tab to cycle" && { ready=1; break; }
      sleep 0.05
    done
    (( ready )) || { echo "the full screen did not start" >&2; exit 2; }
    pid=$(tmux -L "$sock" display -p -t b '#{pane_pid}')
    tmux -L "$sock" send-keys -t b 'change the line'
    sleep 0.3
    t0=$(date +%s%N)
    tmux -L "$sock" send-keys -t b Enter
    for _ in $(seq 6000); do
      tmux -L "$sock" capture-pane -p -t b | grep -q "Changed it." && break
      sleep 0.005
    done
    t1=$(date +%s%N)
    sleep 1
    echo "$(( (t1 - t0) / 1000 )) $(awk '/VmHWM/ { print $2 }' "/proc/$pid/status") $(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")"
    tmux -L "$sock" kill-server 2>/dev/null || true
  }
  echo "== the same edit in the full screen against sed -i ($rounds rounds)"
  : >"$work/ratio"; : >"$work/k.ms"; : >"$work/s.ms"; : >"$work/k.kb"; : >"$work/h.kb"
  for r in $(seq "$rounds"); do
    if (( r % 2 )); then
      restore; read -r kw kk kh < <(run_screen); check "the full screen"
      restore; read -r sw _ _ < <(run_sed); check sed
    else
      restore; read -r sw _ _ < <(run_sed); check sed
      restore; read -r kw kk kh < <(run_screen); check "the full screen"
    fi
    echo "$kw" >>"$work/k.ms"; echo "$sw" >>"$work/s.ms"; echo "$kk" >>"$work/k.kb"; echo "$kh" >>"$work/h.kb"
    awk -v a="$kw" -v b="$sw" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/ratio"
  done
  ratio="$(median <"$work/ratio")"
  k_kb="$(median <"$work/k.kb")"
  printf 'full screen, Enter to answer, median: %s ms, sed -i %s ms; ratio, median of rounds %.2f (min %s, max %s; goal <= 1.5)\n' \
    "$(median <"$work/k.ms" | awk '{ printf "%.0f", $1 / 1000 }')" "$(median <"$work/s.ms" | awk '{ printf "%.0f", $1 / 1000 }')" \
    "$ratio" "$(sort -g "$work/ratio" | head -1)" "$(sort -g "$work/ratio" | tail -1)"
  awk -v k="$k_kb" -v h="$(median <"$work/h.kb")" -v f="$file_kb" 'BEGIN {
    printf "full screen memory, median: peak %.1f MB (%.2fx the file; goal <= 2), held a second later %.1f MB\n", k / 1024, k / f, h / 1024 }'
  echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v r="$ratio" -v k="$k_kb" -v f="$file_kb" 'BEGIN {
    bad = 0
    if (r > 3) { print "MISSED by a wide margin: the time in the full screen against sed -i"; bad = 1 }
    if (k > 3 * f) { print "MISSED by a wide margin: peak memory in the full screen against the file"; bad = 1 }
    exit bad }' || bad=1
fi
exit "$bad"
