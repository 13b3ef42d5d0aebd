#!/usr/bin/env bash
# The exec guard's cost on an exec-heavy build: a generated Makefile of
# 2,000 compiler calls run by one run_command with and without the guard
# (a deny rule on git push), whole processes, interleaved by hyperfine.
# Goal: the guarded build within 1.05x of the unguarded one. The per-call
# figures (`true`, 200 starts, 1 to 100 rules) are exec_guard_bench's own.
#
#   bench/exec_guard.sh [--runs N] [--jobs J] [path/to/exec_guard_bench]
#
# Needs: hyperfine, make, cc.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=5
jobs=2
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) break ;;
  esac
done
bench="${1:-$root/build/bench/exec_guard_bench}"
[[ -x "$bench" ]] || { echo "no exec_guard_bench at $bench (build it, or pass its path)" >&2; exit 2; }
for tool in hyperfine make cc; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }; done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
for i in $(seq 1 2000); do printf 'int f%d(int x) { return x * %d; }\n' "$i" "$i" > "f$i.c"; done
{
  printf 'OBJS := $(patsubst %%.c,%%.o,$(wildcard *.c))\nall: $(OBJS)\n%%.o: %%.c\n\tcc -O0 -c $< -o $@\n'
} > Makefile
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n unguarded "$bench --run 'make -s -B -j$jobs'" \
  -n guarded "$bench --run --guard 'make -s -B -j$jobs'"
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
u, g = r["unguarded"]["median"], r["guarded"]["median"]
print(f"2,000 compiler calls: unguarded {u:.2f} s, guarded {g:.2f} s, ratio {g / u:.3f} (goal 1.05)")
PY
