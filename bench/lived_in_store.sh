#!/usr/bin/env bash
# What a lived-in store costs: a headless task beside thousands of saved and
# mirrored sessions, and resuming a very long session in the full-screen
# application. Whole processes against the local stand-in service.
#
#   bench/lived_in_store.sh [--rounds N] [--resumes N] [path/to/kestrove]
#
# 1. A seven-turn headless task (six turns of read-only tool calls, then the
#    answer; as in cli_startup.sh) with 2,000 saved sessions and 2,000
#    mirrored session files in the other assistant's store, paired with the
#    same task on an empty store: each round runs both (alternating which
#    goes first); the figure is the program's own CPU time (user + system,
#    with the children it waited for), its median, and the median of the
#    rounds' ratios. Goals: under 25 ms, at most 1.2x the empty store's.
# 2. `kestrove --resume` of a 100,000-message session (about 20 MB, Markdown
#    answers, tool calls and results; bench/make_long_session.py) in a
#    120x40 pseudo-terminal: the time from the start to the first frame that
#    shows the transcript's end, and the peak resident memory against the
#    file's size, at that frame and two seconds later (what runs after the
#    first frame included). Goals: at most 400 ms, at most 4x the file.
#
# The run fails (exit 1) when a figure misses its goal by a wide margin:
# the task's CPU over 2x its goal (50 ms; load inflates CPU time), the ratio
# over 1.5x its goal (1.8), the first frame over 2x its goal (800 ms) or
# the memory over 2x (8x the file). Pin it to a few
# cores (taskset) on a shared machine and report the load printed.
# Needs: node, curl, python3, a C compiler.
set -euo pipefail

rounds=30
resumes=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --resumes) resumes="$2"; shift 2 ;;
    *) break ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" node curl python3 cc

bench_work
bench_measure
bench_service
export KESTROVE_DEVICE_NAME=bench NO_COLOR=1 KESTROVE_DISABLE_AUTOUPDATE=1
bench_seven_turns "$work/project"
queue() { curl -fsS -o /dev/null -X POST --data-binary "@$work/turns.json" "$base/__control/script"; }
task() { # home
  queue
  (cd "$work/project" && HOME="$1" "$work/measure" "$kestrove" -p --no-browser 'look around')
}

# One real task writes a session and its mirror; the lived-in store is
# 2,000 copies of each (mirrors spread over 40 project folders), dated over
# the past weeks.
bench_sign_in "$work/template"
task "$work/template" >/dev/null
bench_sign_in "$work/lived"
python3 - "$work/template" "$work/lived" <<'PY'
import glob, os, random, sys, time
src, dst = sys.argv[1], sys.argv[2]
session = glob.glob(os.path.join(src, ".kestrove", "sessions", "*.json"))[0]
mirror = glob.glob(os.path.join(src, ".claude", "projects", "*", "*.jsonl"))[0]
sid = os.path.basename(session)[:-5]
mid = os.path.basename(mirror)[:-6]
body, mbody = open(session).read(), open(mirror).read()
rng = random.Random(2000)
now = time.time()
os.makedirs(os.path.join(dst, ".kestrove", "sessions"), exist_ok=True)
for i in range(2000):
    new_sid = "202611%02d-%06d-%06x" % (1 + i % 28, i, rng.randrange(1 << 24))
    new_mid = "%08x-%04x-5%03x-8%03x-%012x" % (rng.randrange(1 << 32), rng.randrange(1 << 16), rng.randrange(1 << 12),
                                               rng.randrange(1 << 12), rng.randrange(1 << 48))
    when = now - 86400 * 30 + i * 1200
    p = os.path.join(dst, ".kestrove", "sessions", new_sid + ".json")
    open(p, "w").write(body.replace(sid, new_sid))
    os.utime(p, (when, when))
    folder = os.path.join(dst, ".claude", "projects", "-home-user-project-%02d" % (i % 40))
    os.makedirs(folder, exist_ok=True)
    m = os.path.join(folder, new_mid + ".jsonl")
    open(m, "w").write(mbody.replace(mid, new_mid))
    os.utime(m, (when, when))
PY
touch -d '1 minute ago' "$work/lived.marker"
bench_sign_in "$work/empty"

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== seven-turn headless task: 2,000 sessions and 2,000 mirrored files against an empty store ($rounds rounds)"
: >"$work/lived.cpu"; : >"$work/empty.cpu"; : >"$work/ratio"
for r in $(seq "$rounds"); do
  # Each run starts from the same store: the session it saved is removed.
  find "$work/lived/.kestrove/sessions" "$work/lived/.claude/projects" -type f -newer "$work/lived.marker" -delete
  rm -rf "$work/empty/.kestrove/sessions" "$work/empty/.claude"
  if (( r % 2 )); then
    read -r _ lc _ < <(task "$work/lived"); read -r _ ec _ < <(task "$work/empty")
  else
    read -r _ ec _ < <(task "$work/empty"); read -r _ lc _ < <(task "$work/lived")
  fi
  echo "$lc" >>"$work/lived.cpu"
  echo "$ec" >>"$work/empty.cpu"
  awk -v a="$lc" -v b="$ec" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/ratio"
done
lived_ms="$(median <"$work/lived.cpu" | awk '{ printf "%.1f", $1 / 1000 }')"
empty_ms="$(median <"$work/empty.cpu" | awk '{ printf "%.1f", $1 / 1000 }')"
ratio="$(median <"$work/ratio")"
printf 'own CPU, median: lived-in %s ms (goal < 25), empty %s ms; lived-in / empty, median of rounds %.2f (min %s, max %s; goal <= 1.2)\n' \
  "$lived_ms" "$empty_ms" "$ratio" "$(sort -g "$work/ratio" | head -1)" "$(sort -g "$work/ratio" | tail -1)"

echo
echo "== resuming a 100,000-message session, first frame and peak memory ($resumes runs)"
bench_sign_in "$work/resume"
mkdir -p "$work/resume/project"
sid="$(python3 "$here/make_long_session.py" "$work/resume" "$work/resume/project")"
file_kb=$(( $(stat -c %s "$work/resume/.kestrove/sessions/$sid.json") / 1024 ))
cat >"$work/first_frame.py" <<'PY'
import fcntl, os, pty, select, signal, struct, sys, termios, time
prog, sid = sys.argv[1], sys.argv[2]
start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.execv(prog, [prog, "--resume", sid])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
out, shown, peak = b"", None, 0
def hwm():
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
while time.monotonic() < start + 60:
    ready, _, _ = select.select([fd], [], [], 0.05)
    peak = max(peak, hwm())
    if ready:
        try:
            out += os.read(fd, 65536)
        except OSError:
            break
        # The line that ends a replayed transcript, in the first frame that shows it.
        if b"continue below" in out:
            shown = time.monotonic()
            break
peak = max(peak, hwm())
# And the peak once what follows the first frame (the prompt history, the
# link, the measuring of the rest) has run: two seconds later.
settled = peak
while shown and time.monotonic() < shown + 2:
    ready, _, _ = select.select([fd], [], [], 0.05)
    settled = max(settled, hwm())
    if ready:
        try:
            os.read(fd, 65536)
        except OSError:
            break
settled = max(settled, hwm())
os.killpg(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print("%.1f %d %d" % ((shown - start) * 1000 if shown else -1, peak, settled))
PY
: >"$work/frame.ms"; : >"$work/frame.kb"; : >"$work/settled.kb"
for _ in $(seq "$resumes"); do
  read -r ms kb skb < <(cd "$work/resume/project" && HOME="$work/resume" TERM=xterm-256color python3 "$work/first_frame.py" "$kestrove" "$sid")
  echo "$ms" >>"$work/frame.ms"
  echo "$kb" >>"$work/frame.kb"
  echo "$skb" >>"$work/settled.kb"
  # The tool servers the run started (in groups of their own) end once it
  # is gone; the next run does not share the cores with them.
  sleep 1
done
frame_ms="$(median <"$work/frame.ms")"
peak_kb="$(median <"$work/frame.kb")"
settled_kb="$(median <"$work/settled.kb")"
awk -v ms="$frame_ms" -v kb="$peak_kb" -v skb="$settled_kb" -v f="$file_kb" 'BEGIN {
  printf "first frame, median %.0f ms (goal <= 400); peak memory %.1f MB for a %.1f MB file, %.2fx (goal <= 4)\n",
    ms, kb / 1024, f / 1024, kb / f
  printf "peak memory two seconds after the first frame %.1f MB, %.2fx\n", skb / 1024, skb / f }'
echo "(runs: $(tr '\n' ' ' <"$work/frame.ms")ms)"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v l="$lived_ms" -v r="$ratio" -v ms="$frame_ms" -v kb="$peak_kb" -v skb="$settled_kb" -v f="$file_kb" 'BEGIN {
  bad = 0
  if (l > 50) { print "MISSED by a wide margin: the task'"'"'s CPU with a lived-in store"; bad = 1 }
  if (r > 1.8) { print "MISSED by a wide margin: lived-in against empty"; bad = 1 }
  if (ms < 0 || ms > 800) { print "MISSED by a wide margin: the resumed first frame"; bad = 1 }
  if (kb > 8 * f || skb > 8 * f) { print "MISSED by a wide margin: memory of the resumed session"; bad = 1 }
  exit bad }'
