#!/usr/bin/env bash
# Runs every fuzz target in $1 for $2 seconds each, from its seed corpus in
# fuzz/corpus/<name> when present; JOBS targets at a time (default nproc),
# since each is one process on one core.
set -euo pipefail
dir=$(cd "$1" && pwd); seconds=$2
jobs=${JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

# The longest input of a target: the decoders of what peers send take up to
# a largest message (limits.message, 4 MiB), as a peer may send them; the
# others keep libFuzzer's own choice.
max_len() {
  case $1 in
    fuzz_frame|fuzz_handshake|fuzz_membership|fuzz_mux|fuzz_mux_pieces|fuzz_replication|fuzz_routing|fuzz_wire|fuzz_handlers)
      echo 4194304 ;;
    *) echo 0 ;;
  esac
}

# One target: its output is kept in a temporary folder and shown only when it fails.
one() {
  local bin=$1 name work status=0
  name=$(basename "$bin")
  work=$(mktemp -d)
  local seeds=() options=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  local most; most=$(max_len "$name")
  # A decoder may hold a few times what it reads, never far more: one
  # allocation past this is a finding.
  ((most)) && options+=(-max_len="$most" -malloc_limit_mb=512)
  (cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
     "${options[@]}" "$work" "${seeds[@]}" >"$work/log" 2>&1) || status=$?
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
