#!/usr/bin/env bash
# A fan-out of script-workflow steps as a user runs it: a headless task
# whose model calls the `workflow` tool once with
#
#   parallel(agent("t%d" % i) for i in range(N))
#
# and every sub-agent's model answers with 4,000 bytes at once (the local
# stand-in service, its turn queue filled before every run). The run with
# the resume cache (the default) goes side by side with the same run under
# KESTROVE_WORKFLOW_NO_RESUME=1, in one hyperfine run per size, the ceiling
# lifted (KESTROVE_WORKFLOW_MAX_AGENTS=0).
#
#   bench/workflow_fanout.sh [--strict] [--sizes "1000 10000"] [--rounds R] [--runs N]
#                            [path/to/kestrove]
#
# Each size is measured in R rounds (4) of N runs (3) of each side, the
# order alternating. Target: the median over the rounds of the ratio of the
# mean wall times, with the cache over without, at most 1.2 at every size. Needs hyperfine, node (the stand-in service), curl and
# python3. With --strict a missed target exits 1.
set -euo pipefail

strict=0
sizes="1000 10000"
runs=3
rounds=4
while [[ $# -gt 0 ]]; do
  case "$1" in
    --strict) strict=1; shift ;;
    --sizes) sizes="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) break ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" hyperfine node curl python3
bench_work

export HOME="$work/home" NO_COLOR=1 KESTROVE_WORKFLOW_MAX_AGENTS=0
bench_sign_in "$HOME"
bench_service
mkdir -p "$work/project"

# The model's turns for a fan-out of n steps: the workflow call, one answer
# per sub-agent (each sent as one piece), and the task's last answer.
turns() {
  python3 - "$1" >"$work/turns-$1.json" <<'PY'
import json, sys
n = int(sys.argv[1])
script = ("async def workflow(ctx):\n"
          "    reports = await parallel(agent(\"t%%d\" %% i) for i in range(%d))\n"
          "    return \"%%d reports, %%d bytes\" %% (len(reports), sum(len(r) for r in reports))\n" % n)
answer = "x" * 3999 + "\n"
out = [{"tool_calls": [{"name": "workflow", "arguments": {"script": script}}]}]
out += [{"text": answer, "chunk_size": len(answer)} for _ in range(n)]
out.append({"text": "done"})
json.dump(out, sys.stdout)
PY
}

verdict=ok
echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
  turns "$n"
  prepare="curl -s -o /dev/null -X POST --data-binary @$work/turns-$n.json $base/__control/script"
  task="$kestrove -p --no-browser --unattended 'fan out'"
  # A check run first: every scripted turn taken, the task's answer shown.
  eval "$prepare"
  (cd "$work/project" && eval "$task") >"$work/check.txt" 2>&1 || true
  if ! grep -q "done" "$work/check.txt" || [[ "$(curl -s "$base/__control/script")" != "[]" ]]; then
    echo "the task did not finish as expected:" >&2
    tail -5 "$work/check.txt" >&2
    exit 2
  fi
  echo
  echo "== $n steps"
  # The machine's load drifts between hyperfine's blocks of runs, so rounds
  # alternate the order and the median of their ratios counts.
  ratios=()
  for round in $(seq "$rounds"); do
    with_cmd=(-n cache "$task")
    without_cmd=(-n no-cache "env KESTROVE_WORKFLOW_NO_RESUME=1 $task")
    if (( round % 2 )); then order=("${with_cmd[@]}" "${without_cmd[@]}"); else order=("${without_cmd[@]}" "${with_cmd[@]}"); fi
    (cd "$work/project" &&
      hyperfine -N --style none --runs "$runs" --export-csv "$work/fan-$n-$round.csv" --prepare "$prepare" \
        "${order[@]}" >/dev/null)
    mean() { awk -F, -v name="$1" '$1 == name { printf "%.3f", $2 }' "$work/fan-$n-$round.csv"; }
    with="$(mean cache)"
    without="$(mean no-cache)"
    ratio="$(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.3f", a / b }')"
    printf '  round %d: cache %8.2f s   no cache %8.2f s   ratio %s\n' "$round" "$with" "$without" "$ratio"
    ratios+=("$ratio")
  done
  median="$(printf '%s\n' "${ratios[@]}" | median | awk '{ printf "%.3f", $1 }')"
  ok=ok
  awk -v r="$median" 'BEGIN { exit !(r <= 1.2) }' || { ok=MISSED; verdict=MISSED; }
  printf '%6d steps: median ratio cache / no cache %s   <= 1.20  %s\n' "$n" "$median" "$ok"
done
echo "(nproc $(nproc), load at the end $(cut -d' ' -f1-3 /proc/loadavg))"
if [[ "$strict" == 1 && "$verdict" == MISSED ]]; then exit 1; fi
