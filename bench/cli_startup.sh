#!/usr/bin/env bash
# Start-up cost of the `kestrove` program, side by side with a trivial C
# program (the floor: what any process costs on this machine).
#
#   bench/cli_startup.sh [--strict] [path/to/kestrove]
#
# Measures, with hyperfine:
#   1. `kestrove --version`: median wall time (target under 5 ms) and peak
#      resident memory (target under 10 MB);
#   2. a headless task against the local stand-in service, whose model
#      answers at once: median wall time (target under 100 ms).
# The task runs with --no-browser: the automatic browser server is an MCP
# server the run would otherwise start, which is not start-up cost.
#
# Needs: hyperfine, a C compiler, node (the stand-in service), python3.
# Without --strict the figures are reported only; with it a missed target
# makes the script exit 1. Run it on an idle machine: the figures are
# process start-up costs and move with the load.
set -euo pipefail

strict=0
if [[ "${1:-}" == "--strict" ]]; then
  strict=1
  shift
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
kestrove="${1:-${KESTROVE:-$root/build/kestrove_cli/cli/kestrove}}"
if [[ ! -x "$kestrove" ]]; then
  echo "no kestrove program at $kestrove (build it, or pass its path)" >&2
  exit 2
fi
kestrove="$(cd "$(dirname "$kestrove")" && pwd)/$(basename "$kestrove")"
for tool in hyperfine cc node python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done

work="$(mktemp -d)"
service_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The floor, and a helper that reports a command's peak resident memory.
cat >"$work/floor.c" <<'EOF'
#include <stdio.h>
int main(void) { puts("kestrove-cli 0.9.53"); return 0; }
EOF
cat >"$work/maxrss.c" <<'EOF'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 2;
  printf("%ld\n", ru.ru_maxrss); /* kilobytes */
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
EOF
cc -O2 -o "$work/floor" "$work/floor.c"
cc -O2 -o "$work/maxrss" "$work/maxrss.c"

# A private HOME with a sign-in, a project folder, and the stand-in service.
export HOME="$work/home"
mkdir -p "$HOME/.kestrove" "$work/project"
printf '{"access_token": "bench", "refresh_token": "r", "expires_at": 4102444800}\n' \
  >"$HOME/.kestrove/auth.json"
node "$root/tests/fake_service/server.js" --port-file "$work/port" >/dev/null 2>&1 &
service_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { echo "the stand-in service did not start" >&2; exit 2; }
export KESTROVE_API_BASE="http://127.0.0.1:$(cat "$work/port")"
export KESTROVE_DEVICE_NAME=bench NO_COLOR=1

echo "== kestrove --version (floor: a trivial C program)"
hyperfine -N --warmup 20 --runs 300 --export-json "$work/version.json" \
  -n floor "$work/floor" \
  -n kestrove "$kestrove --version"

# With an empty turn queue the stand-in answers at once.
echo
echo "== headless task, model answering at once"
(cd "$work/project" &&
  hyperfine -N --warmup 5 --runs 60 --export-json "$work/task.json" \
    -n floor "$work/floor" \
    -n kestrove "$kestrove -p --no-browser 'say hello'")

floor_kb="$("$work/maxrss" "$work/floor")"
version_kb="$("$work/maxrss" "$kestrove" --version)"

python3 - "$work/version.json" "$work/task.json" "$floor_kb" "$version_kb" "$strict" <<'EOF'
import json, sys
version, task = (json.load(open(p))["results"] for p in sys.argv[1:3])
floor_kb, version_kb, strict = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
def med(results, name):
    r = next(r for r in results if r["command"] == name)
    return r["median"] * 1000, (r["user"] + r["system"]) * 1000
rows = [
    ("--version median", med(version, "kestrove")[0], med(version, "floor")[0], 5.0, "ms"),
    ("--version peak memory", version_kb / 1024, floor_kb / 1024, 10.0, "MB"),
    ("headless task median", med(task, "kestrove")[0], med(task, "floor")[0], 100.0, "ms"),
]
print()
print(f"{'figure':<24}{'kestrove':>12}{'floor':>12}{'target':>12}")
missed = False
for name, value, floor, target, unit in rows:
    ok = value < target
    missed |= not ok
    print(f"{name:<24}{value:>9.2f} {unit}{floor:>9.2f} {unit}{'<':>5}{target:>5.0f} {unit}"
          f"  {'ok' if ok else 'MISSED'}")
print(f"(headless task user+system CPU: {med(task, 'kestrove')[1]:.2f} ms)")
sys.exit(1 if missed and strict else 0)
EOF
