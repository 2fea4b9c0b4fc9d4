#!/usr/bin/env bash
# Runs one GoogleTest program as N shards side by side (GoogleTest splits its
# tests by GTEST_SHARD_INDEX), each under a time limit so that a hung test
# fails the run instead of holding it, and shows the output of each shard
# that fails.
#
#   scripts/shards.sh N SECONDS PROGRAM [ARGS...]
set -euo pipefail
shards=$1 seconds=$2; shift 2
((shards >= 1)) || shards=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i timeout -k 10 "$seconds" "$@" >"$logs/$i" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  status=0
  wait "${pids[$i]}" || status=$?
  if ((status)); then
    failed=1
    ((status == 124)) && echo "shard $i of $* did not end within ${seconds}s"
    cat "$logs/$i"
  fi
done
((failed == 0)) || { echo "$(basename "$1"): a shard failed"; exit 1; }
echo "$(basename "$1"): $shards shards passed"
