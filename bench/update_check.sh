#!/usr/bin/env bash
# Start-up cost of the hourly update check: `kestrove --version` with the
# check due (it starts on a background thread and must not hold the program
# up) side by side with the check switched off, in one hyperfine run.
#
#   bench/update_check.sh [--strict] [path/to/kestrove]
#
# The program is copied into a temporary folder (outside any git work tree,
# so it counts as the self-contained release binary: the check runs
# `dpkg -S` and asks the feed). The feed address is a closed loopback port:
# nothing leaves the machine. Before every timed run the stamp file is
# deleted, so every run of the "due" side starts a check.
#
# Target: the median with the check due at most 10 % above the median with
# it off (the median ratio over six alternating rounds). Needs hyperfine. With --strict a missed target exits 1.
set -euo pipefail

strict=0
if [[ "${1:-}" == "--strict" ]]; then
  strict=1
  shift
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bench_program "${1:-}" hyperfine

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$kestrove" "$work/kestrove"
export HOME="$work/home"
mkdir -p "$HOME/.kestrove"
export KESTROVE_UPDATE_URL="http://127.0.0.1:1/latest" NO_COLOR=1

# Both sides get the same preparation, so only the check tells them apart.
# The machine's load drifts between hyperfine's blocks of runs, so several
# short rounds alternate the order and the median of their ratios counts.
ratios=()
for round in 1 2 3 4 5 6; do
  off_cmd=(-n off "env KESTROVE_DISABLE_AUTOUPDATE=1 $work/kestrove --version")
  due_cmd=(-n due "env KESTROVE_DISABLE_AUTOUPDATE= $work/kestrove --version")
  if (( round % 2 )); then order=("${off_cmd[@]}" "${due_cmd[@]}"); else order=("${due_cmd[@]}" "${off_cmd[@]}"); fi
  hyperfine -N --style none --warmup 5 --runs 40 --export-csv "$work/round$round.csv" \
    --prepare "rm -f $HOME/.kestrove/.last_update_check" "${order[@]}" >/dev/null
  median_ms() { awk -F, -v name="$1" '$1 == name { printf "%.3f", $4 * 1000 }' "$work/round$round.csv"; }
  off="$(median_ms off)"
  due="$(median_ms due)"
  ratio="$(awk -v a="$due" -v b="$off" 'BEGIN { printf "%.3f", a / b }')"
  cpu_ms() { awk -F, -v name="$1" '$1 == name { printf "%.3f", ($5 + $6) * 1000 }' "$work/round$round.csv"; }
  printf 'round %d: off %8s ms   due %8s ms   due/off %s   (CPU off %s ms, due %s ms)\n' \
    "$round" "$off" "$due" "$ratio" "$(cpu_ms off)" "$(cpu_ms due)"
  ratios+=("$ratio")
done
median="$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }')"
verdict=ok
awk -v r="$median" 'BEGIN { exit !(r <= 1.10) }' || verdict=MISSED
printf 'median due/off %s    <= 1.10  %s\n' "$median" "$verdict"
echo "(nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg))"
if [[ "$strict" == 1 && "$verdict" == MISSED ]]; then exit 1; fi
