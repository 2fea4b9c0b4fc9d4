#!/usr/bin/env bash
# Runs every fuzz target in $1 for $2 seconds each, from its seed corpus in fuzz/corpus/<name> when present.
set -euo pipefail
dir=$(cd "$1" && pwd); seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
ran=0
for bin in "$dir"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  (cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" "${seeds[@]}" >"$work/log" 2>&1) || {
    tail -50 "$work/log"; echo "fuzz: $name failed"; exit 1; }
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz: $ran targets clean"
