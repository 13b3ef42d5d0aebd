#!/usr/bin/env bash
# The exec guard's cost on exec-heavy builds, each run by one run_command
# with and without the guard (a deny rule on git push), whole processes,
# interleaved by hyperfine:
#   library   this project's own build of one library (`--library`, default
#             kestrove_offline) from a clean state, compiler cache off:
#             goal, the guarded build within 1.05x of the unguarded one;
#   makefile  a generated Makefile of 2,000 calls of the C compiler on
#             one-line files, where starting processes is nearly all the
#             work: the worst case, the guard's cost per start laid bare.
# The per-call figures (`true`, 200 starts, 1 to 100 rules) are
# exec_guard_bench's own.
#
#   bench/exec_guard.sh [--runs N] [--jobs J] [--only library|makefile]
#                       [--library TARGET] [path/to/exec_guard_bench]
#
# Needs: hyperfine, make, cc, cmake, ninja.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=5
jobs=2
only=""
library=kestrove_offline
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --library) library="$2"; shift 2 ;;
    *) break ;;
  esac
done
bench="${1:-$root/build/bench/exec_guard_bench}"
[[ -x "$bench" ]] || { echo "no exec_guard_bench at $bench (build it, or pass its path)" >&2; exit 2; }
for tool in hyperfine make cc cmake ninja; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }; done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ratio() {
  python3 - "$1" "$2" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
u, g = r["unguarded"]["median"], r["guarded"]["median"]
print(f"{sys.argv[2]}: unguarded {u:.2f} s, guarded {g:.2f} s, ratio {g / u:.3f} (medians)")
PY
}

if [[ -z "$only" || "$only" == library ]]; then
  cmake -S "$root" -B "$work/b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_BUILD_TESTS=OFF >/dev/null
  cd "$work/b"
  hyperfine --warmup 1 --runs "$runs" --prepare "ninja -t clean $library >/dev/null" --export-json "$work/library.json" \
    -n unguarded "$bench --run 'CCACHE_DISABLE=1 ninja -j$jobs $library'" \
    -n guarded "$bench --run --guard 'CCACHE_DISABLE=1 ninja -j$jobs $library'"
  ratio "$work/library.json" "$library built with -j$jobs (goal 1.05)"
fi

if [[ -z "$only" || "$only" == makefile ]]; then
  mkdir -p "$work/m"
  cd "$work/m"
  for i in $(seq 1 2000); do printf 'int f%d(int x) { return x * %d; }\n' "$i" "$i" > "f$i.c"; done
  printf 'OBJS := $(patsubst %%.c,%%.o,$(wildcard *.c))\nall: $(OBJS)\n%%.o: %%.c\n\tcc -O0 -c $< -o $@\n' > Makefile
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/makefile.json" \
    -n unguarded "$bench --run 'make -s -B -j$jobs'" \
    -n guarded "$bench --run --guard 'make -s -B -j$jobs'"
  ratio "$work/makefile.json" "2,000 one-line compiler calls with -j$jobs (worst case)"
fi
