#!/usr/bin/env bash
# Resuming long sessions in the full-screen application, whole processes in
# a 120x40 pseudo-terminal against the local stand-in service:
#
#   bench/resume_first_frame.sh [--runs N] [--baseline path/to/kestrove] [path/to/kestrove]
#
# Two saved sessions (bench/make_long_session.py): 100,000 messages (about
# 19 MB) and 29,100 messages whose tool results are about 24 KB each (about
# 97 MB, large file reads and logs). For each run, in turn for the two files
# (and for the baseline program, when given, paired with the measured one):
#   - the time from the start to the first frame that shows the end of the
#     transcript ("continue below"), and the peak resident memory then;
#   - Ctrl+Home pressed at once: the time until the first prompt shows at
#     the top ("please begin here"), and the peak resident memory two
#     seconds after that, against the file's size.
# Goals: first frame at most 400 ms for the 100,000 messages and 1 s for
# the 97 MB file; at most 4x the file after Ctrl+Home. The run fails (exit
# 1) when a median misses its goal by a wide margin: twice the time, or 8x
# the file. Pin it to two cores (taskset -c A,B) and report the load printed.
# Needs: node, curl, python3.
set -euo pipefail

runs=7
baseline=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    *) break ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" node curl python3
if [[ -n "$baseline" ]]; then
  [[ -x "$baseline" ]] || { echo "no baseline program at $baseline" >&2; exit 2; }
  baseline="$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")"
fi

bench_work
bench_service
export KESTROVE_DEVICE_NAME=bench NO_COLOR=1 KESTROVE_DISABLE_AUTOUPDATE=1

declare -A sid file_kb
for kind in long big; do
  bench_sign_in "$work/$kind"
  mkdir -p "$work/$kind/project"
done
sid[long]="$(python3 "$here/make_long_session.py" "$work/long" "$work/long/project")"
sid[big]="$(python3 "$here/make_long_session.py" "$work/big" "$work/big/project" 29100 24000)"
for kind in long big; do
  file_kb[$kind]=$(( $(stat -c %s "$work/$kind/.kestrove/sessions/${sid[$kind]}.json") / 1024 ))
done

cat >"$work/resume.py" <<'PY'
import fcntl, os, pty, select, signal, struct, sys, termios, time
prog, sid = sys.argv[1], sys.argv[2]
start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.execv(prog, [prog, "--resume", sid])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
def hwm():
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
def wait_for(marker, until, peak):
    out = b""
    while time.monotonic() < until:
        ready, _, _ = select.select([fd], [], [], 0.02)
        peak = max(peak, hwm())
        if ready:
            try:
                out += os.read(fd, 1 << 16)
            except OSError:
                return None, peak
            # The marker may straddle two reads; keep a tail to look in.
            if marker in out:
                return time.monotonic(), peak
            out = out[-4096:]
    return None, peak
shown, peak = wait_for(b"continue below", start + 60, 0)
frame_ms = (shown - start) * 1000 if shown else -1
top_ms, settled = -1, peak
if shown:
    pressed = time.monotonic()
    os.write(fd, b"\x1b[1;5H")  # Ctrl+Home
    top, settled = wait_for(b"begin here", pressed + 60, peak)
    if top:
        top_ms = (top - pressed) * 1000
        # What runs after it (the rest of the lines, the prompt history).
        _, settled = wait_for(b"\x00never\x00", time.monotonic() + 2, settled)
os.killpg(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print("%.1f %d %.1f %d" % (frame_ms, peak, top_ms, settled))
PY

one() { # program kind tag
  local ms kb top skb
  read -r ms kb top skb < <(cd "$work/$2/project" && HOME="$work/$2" TERM=xterm-256color python3 "$work/resume.py" "$1" "${sid[$2]}")
  echo "$ms" >>"$work/$3.$2.frame"; echo "$kb" >>"$work/$3.$2.kb"
  echo "$top" >>"$work/$3.$2.top"; echo "$skb" >>"$work/$3.$2.skb"
  # The tool servers the run started (in groups of their own) end once it
  # is gone; the next run does not share the cores with them.
  sleep 1
}

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$runs"); do
  for kind in long big; do
    if [[ -n "$baseline" ]] && (( r % 2 )); then
      one "$baseline" "$kind" base; one "$kestrove" "$kind" this
    elif [[ -n "$baseline" ]]; then
      one "$kestrove" "$kind" this; one "$baseline" "$kind" base
    else
      one "$kestrove" "$kind" this
    fi
  done
done

report() { # tag kind goal_ms
  local f="$work/$1.$2"
  awk -v ms="$(median <"$f.frame")" -v kb="$(median <"$f.kb")" -v top="$(median <"$f.top")" \
      -v skb="$(median <"$f.skb")" -v fk="${file_kb[$2]}" -v goal="$3" -v tag="$1" -v kind="$2" 'BEGIN {
    printf "%s, %s (%.1f MB): first frame median %.0f ms (goal <= %d), %.1f MB (%.2fx the file); Ctrl+Home to the first prompt %.0f ms, then %.1f MB (%.2fx; goal <= 4)\n",
      tag, kind, fk / 1024, ms, goal, kb / 1024, kb / fk, top, skb / 1024, skb / fk }'
  echo "  (first frames: $(tr '\n' ' ' <"$f.frame")ms)"
}
echo "== $runs runs each"
for kind in long big; do
  goal=400; [[ $kind == big ]] && goal=1000
  report this "$kind" "$goal"
  [[ -n "$baseline" ]] && report base "$kind" "$goal"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"

bad=0
for kind in long big; do
  goal=400; [[ $kind == big ]] && goal=1000
  ms="$(median <"$work/this.$kind.frame")"; top="$(median <"$work/this.$kind.top")"
  skb="$(median <"$work/this.$kind.skb")"
  if awk -v ms="$ms" -v g="$goal" 'BEGIN { exit !(ms < 0 || ms > 2 * g) }'; then
    echo "MISSED by a wide margin: the first frame of the $kind session"; bad=1
  fi
  if awk -v top="$top" -v skb="$skb" -v f="${file_kb[$kind]}" 'BEGIN { exit !(top < 0 || skb > 8 * f) }'; then
    echo "MISSED by a wide margin: memory after Ctrl+Home of the $kind session (or its top never showed)"; bad=1
  fi
done
exit "$bad"
