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
kestrove="${1:-${KESTROVE:-$root/build/kestrove_cli/cli/kestrove}}"
[[ -x "$kestrove" ]] || { echo "no kestrove program at $kestrove" >&2; exit 2; }
kestrove="$(cd "$(dirname "$kestrove")" && pwd)/$(basename "$kestrove")"
for tool in node curl python3 cc; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done

work="$(mktemp -d)"
service_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

# Runs a command (output to /dev/null) and prints its wall time and its CPU
# time (user + system, its waited-for children included) in microseconds.
cat >"$work/measure.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDWR);
    dup2(fd, 0); dup2(fd, 1); dup2(fd, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 2;
  clock_gettime(CLOCK_MONOTONIC, &b);
  long wall = (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000;
  long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  printf("%ld %ld\n", wall, cpu);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
C
cc -O2 -o "$work/measure" "$work/measure.c"

node "$root/tests/fake_service/server.js" --port-file "$work/port" >/dev/null 2>&1 &
service_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { echo "the stand-in service did not start" >&2; exit 2; }
base="http://127.0.0.1:$(cat "$work/port")"
export KESTROVE_API_BASE="$base" KESTROVE_DEVICE_NAME=bench NO_COLOR=1 KESTROVE_DISABLE_AUTOUPDATE=1

make_home() { # dir
  mkdir -p "$1/.kestrove"
  printf '{"access_token": "bench", "refresh_token": "r", "expires_at": 4102444800}\n' >"$1/.kestrove/auth.json"
}
mkdir -p "$work/project/src"
for i in 1 2 3; do
  printf 'int f%d(int x) {\n  return x * %d;  // TODO tidy\n}\n' "$i" "$i" >"$work/project/src/f$i.c"
done
printf '# demo\n\nA small project.\n' >"$work/project/README.md"
cat >"$work/turns.json" <<'EOF'
[
  {"tool_calls": [{"name": "list_dir", "arguments": {"path": "."}}]},
  {"tool_calls": [{"name": "read_file", "arguments": {"path": "README.md"}}]},
  {"tool_calls": [{"name": "glob", "arguments": {"pattern": "*.c"}}]},
  {"tool_calls": [{"name": "grep", "arguments": {"pattern": "TODO"}}]},
  {"tool_calls": [{"name": "read_file", "arguments": {"path": "src/f2.c"}}]},
  {"tool_calls": [{"name": "list_dir", "arguments": {"path": "src"}}]},
  {"text": "Three small C files, each with a TODO to tidy."}
]
EOF
queue() { curl -fsS -o /dev/null -X POST --data-binary "@$work/turns.json" "$base/__control/script"; }
task() { # home
  queue
  (cd "$work/project" && HOME="$1" "$work/measure" "$kestrove" -p --no-browser 'look around')
}

# One real task writes a session and its mirror; the lived-in store is
# 2,000 copies of each (mirrors spread over 40 project folders), dated over
# the past weeks.
make_home "$work/template"
task "$work/template" >/dev/null
make_home "$work/lived"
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
make_home "$work/empty"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== seven-turn headless task: 2,000 sessions and 2,000 mirrored files against an empty store ($rounds rounds)"
: >"$work/lived.cpu"; : >"$work/empty.cpu"; : >"$work/ratio"
for r in $(seq "$rounds"); do
  # Each run starts from the same store: the session it saved is removed.
  find "$work/lived/.kestrove/sessions" "$work/lived/.claude/projects" -type f -newer "$work/lived.marker" -delete
  rm -rf "$work/empty/.kestrove/sessions" "$work/empty/.claude"
  if (( r % 2 )); then
    read -r _ lc < <(task "$work/lived"); read -r _ ec < <(task "$work/empty")
  else
    read -r _ ec < <(task "$work/empty"); read -r _ lc < <(task "$work/lived")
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
make_home "$work/resume"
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
