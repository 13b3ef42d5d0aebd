#!/usr/bin/env bash
# grep as a user sees it, against rg: whole processes, interleaved, medians.
#
#   bench/grep_vs_rg.sh [--rounds N] [--tree DIR] [--only NAMES] [path/to/kestrove]
#
# kestrove's figure is the grep call's own time inside a headless run whose
# model calls grep once (against the local stand-in service, the project
# folder being the searched tree): from the end of the model's answer that
# asks for the call to the start of the request that carries its result, as
# the stand-in service saw them (milliseconds). rg's is rg itself, a whole
# process. (A difference of two whole runs, as this script once took, is
# mostly noise below 100 ms.) Each round runs the three (the grep run, a
# run of the same program with no tool call, rg) in turn, rotating which
# goes first, and takes the ratio grep call / rg; the figure is the median
# of the rounds' ratios. Peak memory (resident, of the whole process;
# medians): the grep run's against rg's, and the grep run's less the plain
# run's (what the search adds to the program) against rg's.
#
# Trees (--only takes a comma-separated list of their names):
#   include    /usr/include
#   generated  the tree of bench/make_search_tree.py (about 86,000 files with
#              large, binary and non-UTF-8 files; written on first use under
#              $TMPDIR, or given with --tree)
#   real       /usr/include and /usr/share hard-linked into one folder under
#              $TMPDIR (about 86,000 files of a real system: documentation,
#              translations and data in many scripts and encodings)
#   text       one 70 MB text file of bench/make_search_text.py, a non-ASCII
#              line in every 1,000
# Searches: literals, caseless literals (holding k or s, whose caseless
# matches include the Kelvin sign and the long s), an alternation of
# literals, and patterns that do not start with a literal (word classes,
# POSIX classes; some holding a literal every match must contain). Every
# search matches fewer lines than grep's cap of 200, so both sides do the
# same work; each round checks that both found the same lines. Goal: ratio
# at most 1.3, memory at most 2x rg's. The run fails (exit 1) when a ratio
# is over 2.6 (twice the goal). Needs: rg, node, curl, python3, a C
# compiler.
set -euo pipefail

rounds=15
tree=""
only=",include,generated,real,text,"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --tree) tree="$2"; shift 2 ;;
    --only) only=",$2,"; shift 2 ;;
    *) break ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" rg node curl python3 cc
tree="${tree:-${TMPDIR:-/tmp}/kestrove-search-bench-tree-86k}"
[[ $only == *,generated,* ]] && python3 "$here/make_search_tree.py" "$tree"
real="${TMPDIR:-/tmp}/kestrove-search-bench-real"
if [[ $only == *,real,* && ! -e "$real/.complete" ]]; then
  rm -rf "$real" && mkdir -p "$real"
  cp -al /usr/include "$real/include" && cp -al /usr/share "$real/share" ||
    { echo "cannot hard-link /usr/include and /usr/share under $real (another file system?)" >&2; exit 2; }
  touch "$real/.complete"
fi
text="${TMPDIR:-/tmp}/kestrove-search-bench-text"
if [[ $only == *,text,* ]]; then
  mkdir -p "$text"
  python3 "$here/make_search_text.py" "$text/big.txt"
fi

bench_work
bench_measure
export HOME="$work/home"
bench_sign_in "$HOME"
bench_service
export KESTROVE_DEVICE_NAME=bench NO_COLOR=1

skipped=(.git .next .venv .mypy_cache .pytest_cache dist venv build __pycache__ node_modules)
rg_globs=()
for s in "${skipped[@]}"; do rg_globs+=("--glob=!$s"); done

queue() { # JSON turns
  curl -fsS -X POST -H 'Content-Type: application/json' --data "$1" "$base/__control/script" >/dev/null
}
# The grep call's own time in the last run, in milliseconds: from the end of
# the first model request to the start of the second, as the service saw them.
call_ms() {
  curl -fsS "$base/__control/requests" | python3 -c '
import json, sys
chat = [r for r in json.load(sys.stdin) if r["method"] == "POST" and "chat" in r["path"] or r["path"].endswith("/messages")]
print(chat[1]["started_ms"] - chat[0]["ended_ms"] if len(chat) >= 2 else -1)'
}
# The lines (path:number) a run found: kestrove's from the tool result it
# sent back, rg's from its output.
grep_lines() {
  curl -fsS "$base/__control/requests" | python3 -c '
import json, sys
chat = [r for r in json.load(sys.stdin) if r["method"] == "POST" and "chat" in r["path"] or r["path"].endswith("/messages")]
text = ""
for m in chat[-1]["body"].get("messages", []):
    if m.get("role") == "tool":
        text = m["content"] if isinstance(m["content"], str) else json.dumps(m["content"])
out = sorted(":".join(l.split(":")[:2]) for l in text.split("\n")[1:] if l.count(":") >= 2)
if out:
    print("\n".join(out))'
}

bench_case() { # dir pattern
  local dir="$1" pattern="$2" r order what us kb
  local grep_turns plain_turns
  grep_turns="$(python3 -c 'import json,sys; print(json.dumps([{"tool_calls": [{"name": "grep", "arguments": {"pattern": sys.argv[1], "path": "."}}]}, {"text": "done"}]))' "$pattern")"
  plain_turns='[{"text": "done"}]'
  : >"$work/ratios"; : >"$work/kmem"; : >"$work/pmem"; : >"$work/rmem"; : >"$work/gus"; : >"$work/rus"
  # Warm the page cache and both programs once.
  (cd "$dir" && rg --no-config --no-ignore --hidden --no-heading --with-filename -n -e "$pattern" "${rg_globs[@]}" . >/dev/null || true)
  queue "$grep_turns"; (cd "$dir" && "$kestrove" -p --no-browser "search" >/dev/null 2>&1 || true)
  # Both find the same lines.
  (cd "$dir" && rg --no-config --no-ignore --hidden --no-heading --with-filename -n -e "$pattern" "${rg_globs[@]}" . || true) |
    sed 's|^\./||' | cut -d: -f1,2 | sort >"$work/rg.lines"
  curl -fsS -X POST "$base/__control/reset" >/dev/null
  queue "$grep_turns"; (cd "$dir" && "$kestrove" -p --no-browser "search" >/dev/null 2>&1 || true)
  grep_lines >"$work/grep.lines"
  if ! cmp -s "$work/rg.lines" "$work/grep.lines"; then
    echo "DIFFERENT results for $pattern in $dir: $(wc -l <"$work/grep.lines") lines against rg's $(wc -l <"$work/rg.lines")"
    failed=1
  fi
  for r in $(seq "$rounds"); do
    declare -A t=() m=()
    for what in $(case $((r % 3)) in 0) echo grep plain rg ;; 1) echo plain rg grep ;; *) echo rg grep plain ;; esac); do
      case "$what" in
        grep) curl -fsS -X POST "$base/__control/reset" >/dev/null
              queue "$grep_turns"; read -r us _ kb < <(cd "$dir" && "$work/measure" "$kestrove" -p --no-browser "search")
              us=$(( $(call_ms) * 1000 )) ;;
        plain) queue "$plain_turns"; read -r us _ kb < <(cd "$dir" && "$work/measure" "$kestrove" -p --no-browser "search") ;;
        rg) read -r us _ kb < <(cd "$dir" && "$work/measure" rg --no-config --no-ignore --hidden --no-heading --with-filename -n -e "$pattern" "${rg_globs[@]}" .) ;;
      esac
      t[$what]=$us
      m[$what]=$kb
    done
    awk -v g="${t[grep]}" -v r="${t[rg]}" 'BEGIN { printf "%.4f\n", g / r }' >>"$work/ratios"
    echo "${t[grep]}" >>"$work/gus"; echo "${t[rg]}" >>"$work/rus"
    echo "${m[grep]}" >>"$work/kmem"
    echo "${m[plain]}" >>"$work/pmem"
    echo "${m[rg]}" >>"$work/rmem"
    unset t m
  done
  local ratio kmem pmem rmem
  ratio="$(median <"$work/ratios")"
  kmem="$(median <"$work/kmem")"
  pmem="$(median <"$work/pmem")"
  rmem="$(median <"$work/rmem")"
  printf '%-32s %-56s ratio %5.2f (min %s, max %s); grep call %.1f ms, rg %.1f ms (medians)\n' \
    "$(basename "$dir")" "$pattern" "$ratio" "$(sort -g "$work/ratios" | head -1)" "$(sort -g "$work/ratios" | tail -1)" \
    "$(median <"$work/gus" | awk '{ print $1 / 1000 }')" "$(median <"$work/rus" | awk '{ print $1 / 1000 }')"
  awk -v r="$ratio" 'BEGIN { exit !(r > 2.6) }' && { echo "MISSED by a wide margin: $pattern"; failed=1; }
  awk -v k="$kmem" -v p="$pmem" -v r="$rmem" 'BEGIN {
    printf "%-41s peak MB: grep run %.1f (%.2fx rg), plain run %.1f, grep run less plain %.1f (%.2fx rg), rg %.1f\n",
      "", k / 1024, k / r, p / 1024, (k - p) / 1024, (k - p) / r, r / 1024 }'
}

failed=0
echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds per search"
alternation='pthread_mutex_timedlock|sigaltstack|PTHREAD_MUTEX_INITIALIZER'
if [[ $only == *,include,* ]]; then
  bench_case /usr/include PTHREAD_MUTEX_INITIALIZER
  bench_case /usr/include '(?i)sigaltstack'
fi
if [[ $only == *,generated,* ]]; then
  bench_case "$tree" call_needle_target
  bench_case "$tree" '(?i)NEEDLE_WALK'
fi
if [[ $only == *,real,* ]]; then
  bench_case "$real" '(?i)sigaltstack'
  bench_case "$real" '(?i)socket_stream'
  bench_case "$real" "$alternation"
  bench_case "$real" '\b[a-z_]+_rwlockattr_t\b'
  bench_case "$real" '[[:upper:]]{5,}_TIMEDLOCK'
fi
if [[ $only == *,text,* ]]; then
  bench_case "$text" call_needle_target
  bench_case "$text" '(?i)socket_stream'
  bench_case "$text" 'pthread_mutex_timedlock|sigaltstack|call_needle_target'
  bench_case "$text" '\b[a-z_]+_t\b'
  bench_case "$text" '[[:upper:]]{5,}'
fi
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
