#!/usr/bin/env bash
# Runs every fuzz target in $1 for $2 seconds each, from its seed corpus in
# fuzz/corpus/<name> when present; JOBS targets at a time (default nproc),
# since each is one process on one core.
set -euo pipefail
dir=$(cd "$1" && pwd); seconds=$2
jobs=${JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

# One target: its output is kept in a temporary folder and shown only when it fails.
one() {
  local bin=$1 name work status=0
  name=$(basename "$bin")
  work=$(mktemp -d)
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  (cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
     "$work" "${seeds[@]}" >"$work/log" 2>&1) || status=$?
  if ((status)); then
    tail -50 "$work/log"; echo "fuzz: $name failed"
  else
    echo "fuzz: $name clean for ${seconds}s"
  fi
  rm -rf "$work"
  return "$status"
}

shopt -s nullglob
targets=()
for bin in "$dir"/fuzz_*; do [ -x "$bin" ] && targets+=("$bin"); done
((${#targets[@]})) || { echo "fuzz: no targets in $dir"; exit 1; }

failed=0; running=0
for bin in "${targets[@]}"; do
  one "$bin" &
  running=$((running + 1))
  if ((running >= jobs)); then wait -n || failed=1; running=$((running - 1)); fi
done
while ((running > 0)); do wait -n || failed=1; running=$((running - 1)); done
((failed == 0)) || { echo "fuzz: a target failed"; exit 1; }
echo "fuzz: ${#targets[@]} targets clean"
