#!/usr/bin/env bash
# Shows that the checkers catch faults injected into the product itself. Each
# mutant is a patch, scripts/mutants/GROUP/NAME.patch (a unified diff against
# the tree), applied alone to a scratch copy of the tree:
#
#   scripts/mutants.sh [GROUP...]     GROUP: a soak group (membership, overlay,
#                                     replication, faults) or chaos; all by default
#
# For a soak group the scratch copy is built and scripts/soak.sh of that group
# runs on 100, then 500, then 2,000 seeds, until a violation is found: the
# mutant is caught; one the soak misses is caught if a directed test of the
# node task fails (the simulation's scenarios, the node task's own tests),
# and the line says which. For the group chaos the scratch copy is installed into a
# virtual environment of its own (make install there) and
# `scripts/chaos.py ${CHAOS_MUTANT_SECONDS:-300} --faults process,network` runs in it (a stale
# owner shows only when links are cut): caught when it
# exits non-zero. Each mutant prints one line, caught or not, with the seeds
# and seconds it took; the last line is "mutants: M, caught: C". Exits
# non-zero unless every mutant is caught.
#
# The scratch copy lives in $MUTANTS_DIR (default /tmp/tavox-mutants-$USER),
# reused between runs so that a mutant rebuilds only what its patch touches.
# Environment: JOBS (default nproc), NICE (default 10), CHAOS_MUTANT_SECONDS,
# STAGES (the seed counts tried in turn, default "100 500 2000": a soak that
# fails beyond the seeds the tree itself passes proves nothing), MUTANTS (a
# list of glob patterns, space-separated, of the names to try; default all).
# Not part of make test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${MUTANTS_DIR:-/tmp/tavox-mutants-$(id -un)}
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs NICE=${NICE:-10}
read -r -a stages <<<"${STAGES:-100 500 2000}"
read -r -a only <<<"${MUTANTS:-*}"

all=()
for dir in "$root"/scripts/mutants/*/; do
    [ -d "$dir" ] && all+=("$(basename "$dir")")
done
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=("${all[@]}")
for g in "${groups[@]}"; do
    case $g in membership | overlay | replication | faults | chaos) ;;
    *) echo "usage: scripts/mutants.sh [membership|overlay|replication|faults|chaos ...]" >&2; exit 2 ;;
    esac
done

mkdir -p "$scratch"
tree=$scratch/tree
# The tree as it is now (tracked and new files alike, build products aside),
# without any patch.
fresh() {
    mkdir -p "$tree"
    (cd "$root" && git ls-files -co --exclude-standard -z) >"$scratch/files"
    # By content, and without the source's times: a file that differs (one a
    # patch changed, or one the tree changed since) is written anew and so is
    # newer than any object built from it, whichever tree it was copied from
    # before. (Copying the times back let a build keep objects of an earlier
    # mutant.)
    rsync -rlp --checksum --from0 --files-from="$scratch/files" "$root/" "$tree/"
    # A file the tree no longer has goes from the copy too: one left behind
    # takes a patch meant for the file that replaced it.
    LC_ALL=C comm -z -13 <(LC_ALL=C sort -z "$scratch/files") \
        <(cd "$tree" && find . \( -path ./build -o -path ./.git -o -path './.venv*' \) -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z) |
        (cd "$tree" && xargs -0 -r rm -f --)
}

# The directed tests of the node task (the simulation's directed scenarios,
# the node task's own tests; the seeded soaks aside), on the soak build of
# the scratch copy: the name of the first that fails, if any.
scenarios() {
    local out
    out=$(cd "$tree" && build/soak/node/tavox_node_tests \
        --gtest_filter='-ClusterSim.*:LastingFaults.*:MembershipCluster.*' 2>&1) || true
    sed -n 's/^\[  FAILED  \] \([A-Za-z]*\.[A-Za-z]*\) (.*/\1/p' <<<"$out" | awk 'NR == 1'
}

# One soak group on the scratch copy: "caught SEEDS", "scenario NAME" or
# "missed SEEDS". A mutant the soak misses is tried on the directed tests,
# each made to reach one fault the random scenarios rarely do.
soak() {
    local group=$1 seeds=0 out
    for n in "${stages[@]}"; do
        out=$scratch/soak.log
        if ! (cd "$tree" && scripts/soak.sh "$n" "$group") >"$out" 2>&1; then
            if grep -q '^seeds: .*violations: [1-9]' "$out"; then
                # The first failing seed the soak names.
                local first
                first=$(sed -n 's/.*failing [0-9]*\( *stale reads [0-9]* of [0-9]*\)\?: //p' "$out" |
                    tr ' ' '\n' | grep -E '^[0-9]+$' | sort -n | head -1)
                echo "caught ${first:-$n} $n"
                return
            fi
            echo "broken $n"
            tail -20 "$out" >&2
            return
        fi
        seeds=$n
    done
    local failed
    failed=$(scenarios)
    if [ -n "$failed" ]; then
        echo "scenario $failed $seeds"
        return
    fi
    echo "missed $seeds"
}

chaos() {
    local seconds=${CHAOS_MUTANT_SECONDS:-300}
    if ! (cd "$tree" && make install JOBS="$jobs" >"$scratch/install.log" 2>&1); then
        echo "broken 0"
        tail -20 "$scratch/install.log" >&2
        return
    fi
    if (cd "$tree" && .venv/bin/python scripts/chaos.py "$seconds" --faults process,network) >"$scratch/chaos.log" 2>&1; then
        echo "missed $seconds"
    else
        echo "caught $seconds"
    fi
}

total=0
caught=0
for group in "${groups[@]}"; do
    for patch in "$root"/scripts/mutants/"$group"/*.patch; do
        [ -e "$patch" ] || continue
        name=$(basename "$patch" .patch)
        chosen=""
        for pattern in "${only[@]}"; do
            # shellcheck disable=SC2053
            if [[ $name == $pattern ]]; then chosen=1; fi
        done
        [ -n "$chosen" ] || continue
        total=$((total + 1))
        fresh
        if ! (cd "$tree" && git apply "$patch"); then
            printf '%-12s %-48s does not apply\n' "$group" "$name"
            continue
        fi
        start=$(date +%s)
        ran=""
        if [ "$group" = chaos ]; then
            read -r verdict amount < <(chaos)
            unit=s
        else
            read -r verdict amount ran < <(soak "$group")
            unit=seeds
        fi
        took=$(($(date +%s) - start))
        case $verdict in
            caught)
                caught=$((caught + 1))
                if [ "$group" = chaos ]; then
                    printf '%-12s %-48s caught by a run of %s s, %d s\n' "$group" "$name" "$amount" "$took"
                else
                    printf '%-12s %-48s caught at seed %s (%s seeds run), %d s\n' "$group" "$name" "$amount" \
                        "$ran" "$took"
                fi ;;
            scenario)
                caught=$((caught + 1))
                printf '%-12s %-48s caught by %s (the soak missed it in %s seeds), %d s\n' "$group" "$name" \
                    "$amount" "$ran" "$took" ;;
            missed)
                printf '%-12s %-48s NOT caught in %s %s, %d s\n' "$group" "$name" "$amount" "$unit" "$took" ;;
            *)
                printf '%-12s %-48s did not build or run, %d s\n' "$group" "$name" "$took" ;;
        esac
    done
done
fresh
echo "mutants: $total, caught: $caught"
[ "$caught" -eq "$total" ]
