#!/usr/bin/env bash
# grep as a user sees it, against rg: whole processes, interleaved, medians.
#
#   bench/grep_vs_rg.sh [--rounds N] [--tree DIR] [--only NAMES] [path/to/kestrove]
#
# kestrove's figure is a headless run whose model calls grep once, minus a
# run of the same program with no tool call (both against the local stand-in
# service, the project folder being the searched tree); rg's is rg itself.
# Each round runs the three in turn (rotating which goes first) and takes
# the ratio (grep run - plain run) / rg; the figure is the median of the
# rounds' ratios. Peak memory (resident, of the whole process; medians): the
# grep run's against rg's, and the grep run's less the plain run's (what the
# search adds to the program) against rg's.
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
# matches include the Kelvin sign and the long s) and an alternation of
# literals. Every search matches fewer lines than grep's cap of 200, so both
# sides do the same work. Goal: ratio at most 1.3, memory at most 2x rg's.
# That both find the same lines is checked by tools_search_bench and the
# tools' tests. Needs: rg, node, curl, python3, a C compiler.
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
kestrove="${1:-${KESTROVE:-$root/build/kestrove_cli/cli/kestrove}}"
[[ -x "$kestrove" ]] || { echo "no kestrove program at $kestrove" >&2; exit 2; }
kestrove="$(cd "$(dirname "$kestrove")" && pwd)/$(basename "$kestrove")"
for tool in rg node curl python3 cc; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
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

. "$here/lib.sh"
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

bench_case() { # dir pattern
  local dir="$1" pattern="$2" r order what us kb
  local grep_turns plain_turns
  grep_turns="$(python3 -c 'import json,sys; print(json.dumps([{"tool_calls": [{"name": "grep", "arguments": {"pattern": sys.argv[1], "path": "."}}]}, {"text": "done"}]))' "$pattern")"
  plain_turns='[{"text": "done"}]'
  : >"$work/ratios"; : >"$work/kmem"; : >"$work/pmem"; : >"$work/rmem"
  # Warm the page cache and both programs once.
  (cd "$dir" && rg --no-config --no-ignore --hidden --no-heading --with-filename -n -e "$pattern" "${rg_globs[@]}" . >/dev/null || true)
  queue "$grep_turns"; (cd "$dir" && "$kestrove" -p --no-browser "search" >/dev/null 2>&1 || true)
  for r in $(seq "$rounds"); do
    declare -A t=() m=()
    for what in $(case $((r % 3)) in 0) echo grep plain rg ;; 1) echo plain rg grep ;; *) echo rg grep plain ;; esac); do
      case "$what" in
        grep) queue "$grep_turns"; read -r us _ kb < <(cd "$dir" && "$work/measure" "$kestrove" -p --no-browser "search") ;;
        plain) queue "$plain_turns"; read -r us _ kb < <(cd "$dir" && "$work/measure" "$kestrove" -p --no-browser "search") ;;
        rg) read -r us _ kb < <(cd "$dir" && "$work/measure" rg --no-config --no-ignore --hidden --no-heading --with-filename -n -e "$pattern" "${rg_globs[@]}" .) ;;
      esac
      t[$what]=$us
      m[$what]=$kb
    done
    awk -v g="${t[grep]}" -v p="${t[plain]}" -v r="${t[rg]}" 'BEGIN { printf "%.4f\n", (g - p) / r }' >>"$work/ratios"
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
  printf '%-32s %-56s ratio %5.2f (min %s, max %s)\n' \
    "$(basename "$dir")" "$pattern" "$ratio" "$(sort -g "$work/ratios" | head -1)" "$(sort -g "$work/ratios" | tail -1)"
  awk -v k="$kmem" -v p="$pmem" -v r="$rmem" 'BEGIN {
    printf "%-41s peak MB: grep run %.1f (%.2fx rg), plain run %.1f, grep run less plain %.1f (%.2fx rg), rg %.1f\n",
      "", k / 1024, k / r, p / 1024, (k - p) / 1024, (k - p) / r, r / 1024 }'
}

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
fi
if [[ $only == *,text,* ]]; then
  bench_case "$text" call_needle_target
  bench_case "$text" '(?i)socket_stream'
  bench_case "$text" 'pthread_mutex_timedlock|sigaltstack|call_needle_target'
fi
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
