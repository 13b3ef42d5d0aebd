#!/usr/bin/env bash
# Start-up cost of the `kestrove` program, side by side with a trivial C
# program (the floor: what any process costs on this machine).
#
#   bench/cli_startup.sh [--strict] [--rounds N] [path/to/kestrove]
#
# Measures, side by side with the floor in one run:
#   1. `kestrove --version` and the floor paired: ROUNDS rounds (300 by
#      default) each running both (alternating which goes first); the figure
#      is the median of the rounds' ratios of wall time (and of CPU time),
#      target at most 2.5; the median wall time (under 5 ms) and peak
#      resident memory (under 10 MB);
#   2. with hyperfine, a headless task against the local stand-in service,
#      whose model answers at once: median wall time (target under 100 ms);
#   3. a seven-turn headless task (six turns of read-only tool calls on a
#      small project, then an answer): the program's own CPU time, user plus
#      system (target under 25 ms).
# The task runs with --no-browser: the automatic browser server is an MCP
# server the run would otherwise start, which is not start-up cost.
#
# Needs: hyperfine, a C compiler and node (the stand-in service).
# Without --strict the figures are reported only; with it a missed target
# makes the script exit 1. Run it on an idle machine: the figures are
# process start-up costs and move with the load.
set -euo pipefail

strict=0
rounds=300
while [[ $# -gt 0 ]]; do
  case "$1" in
    --strict) strict=1; shift ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) break ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" hyperfine cc node curl
bench_work

# The floor, and the runner that reports a command's peak resident memory.
cat >"$work/floor.c" <<'EOF'
#include <stdio.h>
int main(void) { puts("kestrove-cli 0.9.53"); return 0; }
EOF
bench_measure
# Runs two commands in turn, rounds times after five rounds of warm-up
# (alternating which goes first; output to /dev/null), and prints per round
# A's and B's wall time and A's and B's CPU time (user + system), in
# microseconds.
cat >"$work/pair.c" <<'EOF'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static void run(char** argv, long* wall, long* cpu) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDWR);
    dup2(fd, 0); dup2(fd, 1); dup2(fd, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  clock_gettime(CLOCK_MONOTONIC, &b);
  *wall = (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000;
  *cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}
int main(int argc, char** argv) { /* pair ROUNDS A... -- B... */
  if (argc < 5) return 2;
  int rounds = atoi(argv[1]), split = 0;
  for (int i = 2; i < argc; ++i) if (strcmp(argv[i], "--") == 0) split = i;
  if (split == 0) return 2;
  argv[split] = NULL;
  char** a = argv + 2;
  char** b = argv + split + 1;
  long aw, ac, bw, bc;
  for (int r = 0; r < rounds + 5; ++r) {
    if (r % 2) { run(a, &aw, &ac); run(b, &bw, &bc); }
    else { run(b, &bw, &bc); run(a, &aw, &ac); }
    if (r >= 5) printf("%ld %ld %ld %ld\n", aw, bw, ac, bc);
  }
  return 0;
}
EOF
cc -O2 -o "$work/floor" "$work/floor.c"
cc -O2 -o "$work/pair" "$work/pair.c"

# A private HOME with a sign-in, a project folder (six turns of tool calls,
# then the answer), and the stand-in service.
export HOME="$work/home"
bench_sign_in "$HOME"
bench_seven_turns "$work/project"
bench_service
export KESTROVE_DEVICE_NAME=bench NO_COLOR=1

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== kestrove --version paired with the floor (a trivial C program), $rounds rounds"
"$work/pair" "$rounds" "$kestrove" --version -- "$work/floor" >"$work/version.pairs"

# With an empty turn queue the stand-in answers at once.
echo
echo "== headless task, model answering at once"
(cd "$work/project" &&
  hyperfine -N --warmup 5 --runs 60 --export-csv "$work/task.csv" \
    -n floor "$work/floor" \
    -n kestrove "$kestrove -p --no-browser 'say hello'")

echo
echo "== seven-turn headless task (six tool-call turns, then the answer)"
base="$KESTROVE_API_BASE"
(cd "$work/project" &&
  hyperfine -N --warmup 3 --runs 40 --export-csv "$work/turns.csv" \
    --prepare "curl -s -o /dev/null -X POST --data-binary @$work/turns.json $base/__control/script" \
    -n kestrove "$kestrove -p --no-browser 'look around'")

floor_kb="$("$work/measure" "$work/floor" | awk '{ print $3 }')"
version_kb="$("$work/measure" "$kestrove" --version | awk '{ print $3 }')"

# Columns of version.pairs: 1 kestrove wall, 2 floor wall, 3 kestrove CPU, 4 floor CPU.
pair_ms() { awk -v c="$1" '{ print $c / 1000 }' "$work/version.pairs" | median | awk '{ printf "%.2f", $1 }'; }
pair_ratio() { awk -v a="$1" -v b="$2" '$b > 0 { print $a / $b }' "$work/version.pairs" | median | awk '{ printf "%.2f", $1 }'; }
# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds).
median_ms() { awk -F, -v name="$2" '$1 == name { printf "%.2f", $4 * 1000 }' "$1"; }
cpu_ms() { awk -F, -v name="$2" '$1 == name { printf "%.2f", ($5 + $6) * 1000 }' "$1"; }
missed=0
row() { # name value floor target unit
  local verdict=ok
  if ! awk -v v="$2" -v t="$4" 'BEGIN { exit !(v < t) }'; then verdict=MISSED; missed=1; fi
  printf '%-24s%9s %s%9s %s    < %5s %s  %s\n' "$1" "$2" "$5" "$3" "$5" "$4" "$5" "$verdict"
}
echo
printf '%-24s%12s%12s%14s\n' figure kestrove floor target
row "--version median" "$(pair_ms 1)" "$(pair_ms 2)" 5 ms
row "--version peak memory" "$(awk -v k="$version_kb" 'BEGIN { printf "%.2f", k / 1024 }')" \
  "$(awk -v k="$floor_kb" 'BEGIN { printf "%.2f", k / 1024 }')" 10 MB
row "headless task median" "$(median_ms "$work/task.csv" kestrove)" \
  "$(median_ms "$work/task.csv" floor)" 100 ms
row "--version / floor" "$(pair_ratio 1 2)" 1.00 2.5 x
row "--version / floor, CPU" "$(pair_ratio 3 4)" 1.00 2.5 x
row "7-turn task own CPU" "$(cpu_ms "$work/turns.csv" kestrove)" - 25 ms
echo "(--version ratios: medians of the $rounds rounds' ratios; headless task user+system CPU: $(cpu_ms "$work/task.csv" kestrove) ms; nproc $(nproc), load at the end $(cut -d' ' -f1-3 /proc/loadavg))"
if [[ "$strict" == 1 && "$missed" == 1 ]]; then exit 1; fi
