# What the whole-process benchmark scripts share; sourced by them, after
# `root` (the checkout) is set.
#
#   bench_work               a work folder in $work, removed on exit with the
#                            stand-in service (if started) stopped
#   bench_sign_in HOME       a sign-in the stand-in service takes
#   bench_service            the stand-in service; sets $base and exports
#                            KESTROVE_API_BASE
#   bench_seven_turns DIR    a small project in DIR and, in $work/turns.json,
#                            a model script of six turns of read-only tool
#                            calls and then the answer
#   bench_measure            $work/measure CMD...: runs CMD (its output to
#                            /dev/null) and prints its wall time and CPU time
#                            (user + system, with the children it waited for)
#                            in microseconds and its peak resident memory in
#                            kilobytes
#   median                   the median of the numbers on standard input
#   bench_program ARG TOOL...
#                            the program measured (ARG, else $KESTROVE, else
#                            the build folder's) as an absolute path in
#                            $kestrove; exits 2 when it or a TOOL is missing

bench_program() {
  kestrove="${1:-${KESTROVE:-$root/build/kestrove_cli/cli/kestrove}}"
  shift
  [[ -x "$kestrove" ]] || { echo "no kestrove program at $kestrove (build it, or pass its path)" >&2; exit 2; }
  kestrove="$(cd "$(dirname "$kestrove")" && pwd)/$(basename "$kestrove")"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
  done
}

bench_work() {
  work="$(mktemp -d)"
  service_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [[ -n "${service_pid:-}" ]] && kill "$service_pid" 2>/dev/null || true
  # A second try: a run's files may still be written while the first runs.
  rm -rf "$work" 2>/dev/null || rm -rf "$work" 2>/dev/null || true
}

bench_sign_in() {
  mkdir -p "$1/.kestrove"
  printf '{"access_token": "bench", "refresh_token": "r", "expires_at": 4102444800}\n' >"$1/.kestrove/auth.json"
}

bench_service() {
  node "$root/tests/fake_service/server.js" --port-file "$work/port" >/dev/null 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  [[ -s "$work/port" ]] || { echo "the stand-in service did not start" >&2; exit 2; }
  base="http://127.0.0.1:$(cat "$work/port")"
  export KESTROVE_API_BASE="$base"
}

bench_seven_turns() {
  mkdir -p "$1/src"
  for i in 1 2 3; do
    printf 'int f%d(int x) {\n  return x * %d;  // TODO tidy\n}\n' "$i" "$i" >"$1/src/f$i.c"
  done
  printf '# demo\n\nA small project.\n' >"$1/README.md"
  cat >"$work/turns.json" <<'JSON'
[
  {"tool_calls": [{"name": "list_dir", "arguments": {"path": "."}}]},
  {"tool_calls": [{"name": "read_file", "arguments": {"path": "README.md"}}]},
  {"tool_calls": [{"name": "glob", "arguments": {"pattern": "*.c"}}]},
  {"tool_calls": [{"name": "grep", "arguments": {"pattern": "TODO"}}]},
  {"tool_calls": [{"name": "read_file", "arguments": {"path": "src/f2.c"}}]},
  {"tool_calls": [{"name": "list_dir", "arguments": {"path": "src"}}]},
  {"text": "Three small C files, each with a TODO to tidy."}
]
JSON
}

bench_measure() {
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
  printf("%ld %ld %ld\n", wall, cpu, ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
C
  cc -O2 -o "$work/measure" "$work/measure.c"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
