#!/usr/bin/env bash
# Runs many seeds of every seeded scenario, in parallel on all cores, in a
# release build that keeps its assertions (build/soak).
#
#   scripts/soak.sh N [GROUP...]     GROUP: membership, overlay, replication, faults (all by default)
#
# Prints one line per scenario with its failing seeds, then the overall line
# "seeds: S, stale reads: X of R, violations: V"; exits non-zero when V > 0 or
# X > 0. A stale read returned a state that a write confirmed to its caller
# before the read was made had overtaken: it is a violation (its seed fails),
# and counted apart too; a scenario that counts reads prints "tavox: stale
# reads X of R in NAME". A seed that runs past its wall time or spins at one
# simulated instant fails, and its line says which node was doing what. Any
# failing seed is repeated with TAVOX_SEED=seed and the program and
# --gtest_filter printed.
#
# A scenario is one GoogleTest test whose body runs each seed of the range
# TAVOX_SEED_FIRST..TAVOX_SEED_LAST (tavox::test::each_seed of
# core/tests/seeded.hpp does that and prints "tavox: failing seed S of
# Suite.Name" for each seed that fails). The scenarios are the lines of the
# table below: group, test program under build/soak, a --gtest_filter
# pattern (every test it matches is a scenario of its own), and a divisor: a
# scenario runs N / divisor seeds (at least one), so that N = 10000 runs the
# 64-node scenarios on 1,000 seeds. A test matched by an earlier line is not
# matched again. To add a scenario, add a line.
#
# A line that ends with "whole" is one scenario however many tests its pattern
# matches: for a test split into value-parameterised shards that each take
# their share of TAVOX_SEED_FIRST..TAVOX_SEED_LAST, all shards run together on
# every chunk of seeds. Such a test's failing seeds are read from the
# "seed S" of its failure messages.
#
# Environment: JOBS (parallel runs, default nproc), NICE (default 10).
set -euo pipefail

scenarios() {
    cat <<'EOF'
membership  node/tavox_node_tests  MembershipCluster.SixtyFour*   10
membership  node/tavox_node_tests  MembershipCluster.*            1
overlay     core/tavox_core_tests  Views.ClusterSettles*          1
overlay     core/tavox_core_tests  Views.RandomOperations*        1
overlay     core/tavox_core_tests  Spread.*                       1
overlay     node/tavox_node_tests  MembershipOverlay.*            1
replication node/tavox_node_tests  ClusterSim.Random*             1
faults      node/tavox_node_tests  LastingFaults.Keep*            1
EOF
}

usage() { echo "usage: scripts/soak.sh N [membership|overlay|replication|faults ...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
count=$1
shift
[[ $count =~ ^[1-9][0-9]*$ ]] || usage
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(membership overlay replication faults)
for g in "${groups[@]}"; do
    case $g in membership | overlay | replication | faults) ;; *) usage ;; esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/soak
jobs=${JOBS:-$(nproc)}
nice=${NICE:-10}

# Release optimisations, but without NDEBUG: assertions stay on.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" >/dev/null
nice -n "$nice" cmake --build "$build" -j "$jobs" --target tavox_core_tests tavox_node_tests >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The scenarios of the chosen groups: "group program test divisor", one a line.
: >"$work/list"
declare -A taken=()
while read -r group program pattern divisor whole; do
    [ -n "$group" ] || continue
    [[ " ${groups[*]} " == *" $group "* ]] || continue
    if [ "$whole" = whole ]; then
        echo "$group $program $pattern $divisor" >>"$work/list"
        continue
    fi
    suite=""
    while IFS= read -r line; do
        # --gtest_list_tests prints "Suite." then indented test names.
        if [[ $line =~ ^([A-Za-z0-9_/]+)\. ]]; then
            suite=${BASH_REMATCH[1]}
        elif [[ $line =~ ^\ \ ([A-Za-z0-9_/]+) ]]; then
            test="$suite.${BASH_REMATCH[1]}"
            [ -z "${taken[$program $test]:-}" ] || continue
            taken[$program $test]=1
            echo "$group $program $test $divisor" >>"$work/list"
        fi
    done < <("$build/$program" --gtest_list_tests --gtest_filter="$pattern")
done < <(scenarios)

# Every scenario's seeds cut into chunks, a few per core.
: >"$work/chunks"
n=0
while read -r group program test divisor; do
    seeds=$((count / divisor))
    [ "$seeds" -ge 1 ] || seeds=1
    size=$(((seeds + 2 * jobs - 1) / (2 * jobs)))
    for ((first = 1; first <= seeds; first += size)); do
        last=$((first + size - 1))
        [ "$last" -le "$seeds" ] || last=$seeds
        echo "$n $program $test $first $last" >>"$work/chunks"
        n=$((n + 1))
    done
done <"$work/list"

# One chunk: its failing seeds in fail.<chunk>. A run that ends without the
# test's summary crashed: each of its seeds runs again alone, and a seed whose
# run crashes counts as failing.
run_chunk() {
    local chunk=$1 program=$2 test=$3 first=$4 last=$5 out=$work/out.$1
    if TAVOX_SEED_FIRST=$first TAVOX_SEED_LAST=$last nice -n "$nice" "$build/$program" \
        --gtest_filter="$test" --gtest_brief=1 >"$out" 2>&1 || grep -q '^\[  FAILED  \]' "$out"; then
        sed -n 's/^tavox: stale reads \([0-9]*\) of \([0-9]*\) in .*/\1 \2/p' "$out" >"$work/stale.$chunk"
        sed -n 's/^tavox: failing seed \([0-9]*\) .*/\1/p' "$out" >"$work/fail.$chunk"
        # A seed that spun says where.
        grep -hE 'turns at .* without resting' "$out" >"$work/why.$chunk" || true
        [ -s "$work/fail.$chunk" ] || grep -oE '\bseed [0-9]+' "$out" | sed 's/seed //' | sort -un >"$work/fail.$chunk" || true
        # A failure outside each_seed names no seed: the whole chunk is suspect.
        if grep -q '^\[  FAILED  \]' "$out" && [ ! -s "$work/fail.$chunk" ]; then
            echo "$first-$last" >"$work/fail.$chunk"
        fi
        return
    fi
    : >"$work/fail.$chunk"
    for ((seed = first; seed <= last; seed++)); do
        if ! TAVOX_SEED=$seed nice -n "$nice" "$build/$program" --gtest_filter="$test" --gtest_brief=1 \
            >"$out.$seed" 2>&1; then
            echo "$seed" >>"$work/fail.$chunk"
            # A seed that hung or spun says where.
            grep -hE 'ran past [0-9]+ s of wall time|turns at .* without resting' "$out.$seed" >>"$work/why.$chunk" || true
        fi
        rm -f "$out.$seed"
    done
}
export -f run_chunk
export build work nice

xargs -P "$jobs" -L 1 bash -c 'run_chunk "$@"' _ <"$work/chunks"

total=0
violations=0
stale_total=0
reads_total=0
while read -r group program test divisor; do
    seeds=$((count / divisor))
    [ "$seeds" -ge 1 ] || seeds=1
    failing=$(awk -v t="$test" '$3 == t { print $1 }' "$work/chunks" | while read -r c; do cat "$work/fail.$c"; done |
        sort -n | tr '\n' ' ')
    bad=$(echo "$failing" | wc -w)
    total=$((total + seeds))
    violations=$((violations + bad))
    read -r stale reads < <(awk -v t="$test" '$3 == t { print $1 }' "$work/chunks" |
        while read -r c; do [ -f "$work/stale.$c" ] && cat "$work/stale.$c"; done |
        awk '{ s += $1; r += $2 } END { print s + 0, r + 0 }')
    stale_total=$((stale_total + stale))
    reads_total=$((reads_total + reads))
    figure=""
    [ "$reads" -eq 0 ] || figure="  stale reads $stale of $reads"
    printf '%-12s %-60s seeds %6d  failing %d%s%s\n' "$group" "$test" "$seeds" "$bad" "$figure" \
        "${failing:+: $failing}"
    [ "$bad" -eq 0 ] || echo "    repeat one: TAVOX_SEED=S $build/$program --gtest_filter=$test"
    awk -v t="$test" '$3 == t { print $1 }' "$work/chunks" | while read -r c; do
        if [ -f "$work/why.$c" ]; then sed 's/^/    /' "$work/why.$c"; fi
    done
done <"$work/list"
echo "seeds: $total, stale reads: $stale_total of $reads_total, violations: $violations"
[ "$violations" -eq 0 ] && [ "$stale_total" -eq 0 ]
