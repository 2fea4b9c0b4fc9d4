#!/usr/bin/env bash
# Runs every benchmark: the native ones built in build/bench, then the Python ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for bin in "$root"/build/bench/bench/bench_*; do
  [ -x "$bin" ] && "$bin"
done
for script in "$root"/bench/bench_*.py; do
  "$root/.venv/bin/python" "$script"
done
