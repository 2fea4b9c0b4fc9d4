#!/usr/bin/env bash
# Shows that the checkers catch faults injected into the product itself. Each
# mutant is a patch, scripts/mutants/GROUP/NAME.patch (a unified diff against
# the tree), applied alone to a scratch copy of the tree:
#
#   scripts/mutants.sh [GROUP...]     GROUP: a soak group (membership, overlay,
#                                     replication, faults) or chaos; all by default
#
# First the unchanged tree (the scratch copy without any patch) runs exactly
# what the mutants are then judged by: scripts/soak.sh of each soak group on
# the largest stage of seeds, the directed tests of the node task, and one
# chaos run. What fails there is the tree's own failure, reported apart
# ("tree ..." lines and the line before the last): a seed or test that fails
# on the unchanged tree catches no mutant.
#
# For a soak group the scratch copy is built and scripts/soak.sh of that group
# runs on 100, then 500, then 2,000 seeds, until a seed the unchanged tree
# passed fails: the mutant is caught, and that seed runs again alone
# (TAVOX_SEED=S) for the gist of its first failure ("not linearizable", "did
# not settle", "a replica holds ...", a seed that spun or ran past its wall
# time, ...). One the soak misses is caught if a directed test of the node
# task that the unchanged tree passed fails (the simulation's scenarios, the
# seeds that found faults, the node task's own tests); the line names it. For
# the group chaos the scratch copy is installed into a virtual environment of
# its own (make install there) and `scripts/chaos.py SECONDS --seed SEED
# --faults process,network` runs in it (a stale owner shows only when links
# are cut): caught when it fails and the unchanged tree's run did not; the
# line gives the run's last line. One the run misses is caught, as in a soak
# group, by a directed test the unchanged tree passed.
#
# Each mutant prints one line, caught or not, with what caught it and the
# seconds it took; the last line is "mutants: M, caught: C". Exits non-zero
# unless every mutant is caught.
#
# The scratch copy lives in $MUTANTS_DIR (by default one folder under /tmp for
# each checkout), reused between runs so that a mutant rebuilds only what its
# patch touches. Environment: JOBS (default nproc) and NICE (default 10) for
# the builds and the soaks; STAGES (the seed counts tried in turn, default
# "100 500 2000"); MUTANT_SECONDS (how long one mutant may take, its build
# included, default 3600: past it the mutant counts as not caught);
# CHAOS_MUTANT_SECONDS (300) and CHAOS_SEED (1) for the chaos runs; MUTANTS (a
# list of glob patterns, space-separated, of the names to try; default all).
# Not part of make test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${MUTANTS_DIR:-/tmp/tavox-mutants-$(id -un)-$(printf '%s' "$root" | md5sum | cut -c1-8)}
jobs=${JOBS:-$(nproc)}
nice=${NICE:-10}
export JOBS=$jobs NICE=$nice
read -r -a stages <<<"${STAGES:-100 500 2000}"
read -r -a only <<<"${MUTANTS:-*}"
budget=${MUTANT_SECONDS:-3600}
chaos_seconds=${CHAOS_MUTANT_SECONDS:-300}
chaos_seed=${CHAOS_SEED:-1}
largest=0
for n in "${stages[@]}"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "STAGES: seed counts, e.g. \"100 500 2000\"" >&2; exit 2; }
    [ "$n" -le "$largest" ] || largest=$n
done
[[ $budget =~ ^[1-9][0-9]*$ ]] || { echo "MUTANT_SECONDS: a number of seconds" >&2; exit 2; }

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

# The mutants chosen, "group patch" a line, and the groups they are in.
chosen=()
declare -A used=()
for group in "${groups[@]}"; do
    for patch in "$root"/scripts/mutants/"$group"/*.patch; do
        [ -e "$patch" ] || continue
        name=$(basename "$patch" .patch)
        for pattern in "${only[@]}"; do
            # shellcheck disable=SC2053
            if [[ $name == $pattern ]]; then
                chosen+=("$group $patch")
                used[$group]=1
                break
            fi
        done
    done
done

mkdir -p "$scratch"
tree=$scratch/tree
base=$scratch/base
mkdir -p "$base"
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

# Runs a command in the scratch copy within the mutant's time left; false
# (status 124) once that is spent. The command runs in a process group of its
# own (timeout's), which goes with it, and with this script when it is
# interrupted.
deadline=0
within() {
    local left=$((deadline - $(date +%s))) status=0 pid
    [ "$left" -gt 0 ] || return 124
    (cd "$tree" && exec timeout --kill-after=30 "$left" "$@") &
    pid=$!
    echo "$pid" >"$scratch/running"
    wait "$pid" || status=$?
    return "$status"
}
trap 'if [ -s "$scratch/running" ]; then kill -TERM -- "-$(cat "$scratch/running")" 2>/dev/null || true; fi; exit 130' INT TERM

# The failing seeds of each scenario in a scripts/soak.sh output, one
# "program test seed" a line (a seed may be a range "F-L": a chunk that
# failed outside any seed).
failing_seeds() {
    awk '
        /^    repeat one: / {
            sub(/.*build\/soak\//, "")
            program = $1
            if (test != "") for (i = 1; i <= n; i++) print program, test, seeds[i]
            test = ""
            next
        }
        $3 == "seeds" && $5 == "failing" {
            test = $2
            n = 0
            if ($6 != "0") {
                line = $0
                sub(/^[^:]*: /, "", line)
                n = split(line, seeds, " ")
            }
        }
    ' "$1"
}

# The gist of the first failure in a test program's output: a seed past its
# wall time, or the first message of the first failed check, without the
# check's own words and the seed that prefixes it, up to its first ";".
gist() {
    awk '
        /ran past [0-9]+ s of wall time/ { sub(/.*: it ran past/, "it ran past"); print; found = 1; exit }
        /: Failure$/ && !inside { inside = 1; next }
        inside {
            if ($0 ~ /^(Value of:|  Actual:|Expected:|Expected equality|  Which is:|    Which is:|Failed$|Google Test trace:)/) next
            if ($0 ~ /^  [^ ]/ && !message) next
            line = $0
            sub(/^seed [0-9]+ \(TAVOX_SEED=[0-9]+\):[ ]*/, "", line)
            sub(/^seed [0-9]+:? */, "", line)
            if (line == "") next
            message = 1
            sub(/;.*/, "", line)
            if (length(line) > 120) line = substr(line, 1, 117) "..."
            print line
            found = 1
            exit
        }
        END { if (!found) print "a failure without a message" }
    ' "$1"
}

# One soak group on the scratch copy, stage after stage. Prints
# "caught SEED PROGRAM TEST RAN", "missed RAN", "timeout RAN" or "broken RAN".
soak() {
    local group=$1 ran=0 out=$scratch/soak.log status
    for n in "${stages[@]}"; do
        status=0
        within scripts/soak.sh "$n" "$group" >"$out" 2>&1 || status=$?
        if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
            echo "timeout $ran"
            return
        fi
        if ! grep -q '^seeds: [0-9]*, .*violations: [0-9]*' "$out"; then
            echo "broken $ran"
            tail -20 "$out" >&2
            return
        fi
        ran=$n
        [ "$status" -ne 0 ] || continue
        # The first failing seed the unchanged tree passed.
        local program test seed
        while read -r program test seed; do
            if ! grep -qxF "$program $test $seed" "$base/$group.seeds"; then
                echo "caught $seed $program $test $ran"
                return
            fi
        done < <(failing_seeds "$out" | sort -k3,3n)
    done
    echo "missed $ran"
}

# The directed tests of the node task (the simulation's directed scenarios and
# the seeds that found faults, the node task's own tests; the seeded soaks
# aside), on the soak build of the scratch copy: the names of those that fail;
# a run that ends without its summary names the test it was in.
directed() {
    local out=$scratch/directed.log status=0
    within build/soak/node/tavox_node_tests \
        --gtest_filter='-ClusterSim.Random*:LastingFaults.Keep*:MembershipCluster.*' >"$out" 2>&1 || status=$?
    sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/]*\.[A-Za-z0-9_/]*\) (.*/\1/p' "$out"
    if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && [ "$status" -ne 137 ] && ! grep -q '^\[==========\]' "$out"; then
        echo "$(sed -n 's/^\[ RUN      \] //p' "$out" | tail -1) (ended the run)"
    fi
}

# The soak build of the scratch copy, as scripts/soak.sh makes it, for the
# directed tests of a mutant that no soak built.
soak_build() {
    within cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" \
        >"$scratch/build.log" 2>&1 &&
        within nice -n "$nice" cmake --build build/soak -j "$jobs" --target tavox_node_tests >>"$scratch/build.log" 2>&1
}

# One chaos run in the scratch copy: its last line ("ops: ..."); status 0
# when its checks passed, 1 when they failed, 2 when it did not install or
# ended without its checks.
chaos_run() {
    local status=0 result
    within make install JOBS="$jobs" >"$scratch/install.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -20 "$scratch/install.log" >&2
        echo "it did not install"
        return 2
    fi
    status=0
    within .venv/bin/python scripts/chaos.py "$chaos_seconds" --seed "$chaos_seed" --faults process,network \
        >"$scratch/chaos.log" 2>&1 || status=$?
    result=$(grep -E '^ops: ' "$scratch/chaos.log" | tail -1 || true)
    if [ -z "$result" ]; then
        tail -20 "$scratch/chaos.log" >&2
        [ "$status" -eq 124 ] || [ "$status" -eq 137 ] && echo "it ran out of time" || echo "it ended without its checks"
        return 2
    fi
    echo "$result"
    [ "$status" -eq 0 ] || return 1
}

report() { printf '%-12s %-50s %s\n' "$1" "$2" "$3"; }

# The unchanged tree, on what the mutants are judged by.
fresh
own=()
if [ ${#chosen[@]} -gt 0 ]; then
    for group in membership overlay replication faults; do
        [ -n "${used[$group]:-}" ] || continue
        start=$(date +%s)
        deadline=$((start + budget))
        status=0
        within scripts/soak.sh "$largest" "$group" >"$base/$group.log" 2>&1 || status=$?
        if ! grep -q '^seeds: [0-9]*, .*violations: [0-9]*' "$base/$group.log"; then
            tail -20 "$base/$group.log" >&2
            report "$group" "(the unchanged tree)" "did not build or run, $(($(date +%s) - start)) s"
            echo "mutants: ${#chosen[@]}, caught: 0"
            exit 1
        fi
        failing_seeds "$base/$group.log" >"$base/$group.seeds"
        count=$(wc -l <"$base/$group.seeds")
        summary=$(grep '^seeds: ' "$base/$group.log")
        report "$group" "(the unchanged tree)" "$summary, $(($(date +%s) - start)) s"
        if [ "$count" -gt 0 ]; then
            while read -r program test seed; do
                own+=("$group $test seed $seed")
            done <"$base/$group.seeds"
        fi
    done
    : >"$base/directed"
    soaked=""
    for group in membership overlay replication faults; do [ -z "${used[$group]:-}" ] || soaked=1; done
    if [ -n "$soaked" ] || [ -n "${used[chaos]:-}" ]; then
        start=$(date +%s)
        deadline=$((start + budget))
        if [ -z "$soaked" ] && ! soak_build; then
            tail -20 "$scratch/build.log" >&2
            report "directed" "(the unchanged tree)" "did not build, $(($(date +%s) - start)) s"
            echo "mutants: ${#chosen[@]}, caught: 0"
            exit 1
        fi
        directed >"$base/directed"
        report "directed" "(the unchanged tree)" "$(wc -l <"$base/directed") failing, $(($(date +%s) - start)) s"
        while read -r test; do own+=("directed $test"); done <"$base/directed"
    fi
    chaos_base=""
    if [ -n "${used[chaos]:-}" ]; then
        start=$(date +%s)
        deadline=$((start + budget + chaos_seconds))
        status=0
        last=$(chaos_run) || status=$?
        if [ "$status" -ne 0 ]; then
            chaos_base=failed
            own+=("chaos run of $chaos_seconds s, seed $chaos_seed: $last")
        fi
        report "chaos" "(the unchanged tree)" "$last, $(($(date +%s) - start)) s"
    fi
fi
for failure in "${own[@]}"; do printf '%-12s fails: %s\n' tree "$failure"; done

total=0
caught=0
for entry in "${chosen[@]}"; do
    read -r group patch <<<"$entry"
    name=$(basename "$patch" .patch)
    total=$((total + 1))
    fresh
    if ! (cd "$tree" && git apply "$patch"); then
        report "$group" "$name" "does not apply"
        continue
    fi
    start=$(date +%s)
    deadline=$((start + budget))
    if [ "$group" = chaos ]; then
        deadline=$((deadline + chaos_seconds))
        status=0
        last=$(chaos_run) || status=$?
        took=$(($(date +%s) - start))
        if [ "$status" -eq 1 ] && [ -z "$chaos_base" ]; then
            caught=$((caught + 1))
            report "$group" "$name" "caught by a run of $chaos_seconds s (seed $chaos_seed): $last, $took s"
        elif [ "$status" -eq 1 ]; then
            report "$group" "$name" "NOT caught: its run failed as the unchanged tree's did ($last), $took s"
        elif [ "$status" -eq 0 ]; then
            failed=""
            if soak_build; then failed=$(directed | grep -vxF -f "$base/directed" | paste -sd, - | sed 's/,/, /g' || true); fi
            took=$(($(date +%s) - start))
            if [ -n "$failed" ]; then
                caught=$((caught + 1))
                report "$group" "$name" "caught by $failed (a run of $chaos_seconds s missed it: $last), $took s"
            else
                report "$group" "$name" "NOT caught in a run of $chaos_seconds s (seed $chaos_seed) nor by a directed test: $last, $took s"
            fi
        else
            report "$group" "$name" "did not build or run: $last, $took s"
        fi
        continue
    fi
    read -r verdict a b c d < <(soak "$group")
    case $verdict in
        caught)
            # a: the seed, b: the program, c: the test, d: the seeds run.
            what="a failure outside any one seed"
            if [[ $a =~ ^[0-9]+$ ]]; then
                status=0
                within env TAVOX_SEED="$a" nice -n "$nice" "build/soak/$b" --gtest_filter="$c" \
                    >"$scratch/seed.log" 2>&1 || status=$?
                if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
                    what="(its rerun ran out of time)"
                elif [ "$status" -eq 0 ]; then
                    what="(it passed when run alone)"
                else
                    what=$(gist "$scratch/seed.log")
                fi
            fi
            caught=$((caught + 1))
            report "$group" "$name" "caught at seed $a of $c ($d seeds run): $what, $(($(date +%s) - start)) s" ;;
        missed)
            # Every directed test it fails, so a scenario of the simulation
            # shows beside a unit test.
            failed=$(directed | grep -vxF -f "$base/directed" | paste -sd, - | sed 's/,/, /g' || true)
            took=$(($(date +%s) - start))
            if [ -n "$failed" ]; then
                caught=$((caught + 1))
                report "$group" "$name" "caught by $failed (the soak missed it in $a seeds), $took s"
            elif [ "$(date +%s)" -ge "$deadline" ]; then
                report "$group" "$name" "NOT caught in $a seeds; the directed tests ran out of time, $took s"
            else
                report "$group" "$name" "NOT caught in $a seeds nor by a directed test, $took s"
            fi ;;
        timeout)
            report "$group" "$name" "NOT caught within $budget s (${a} seeds run), $(($(date +%s) - start)) s" ;;
        *)
            report "$group" "$name" "did not build or run, $(($(date +%s) - start)) s" ;;
    esac
done
fresh
if [ ${#own[@]} -eq 0 ]; then
    echo "the unchanged tree: clean on every seed, directed test and run the mutants were judged by"
else
    echo "the unchanged tree: ${#own[@]} failing (${own[*]}); none of them counted as a catch"
fi
echo "mutants: $total, caught: $caught"
[ "$caught" -eq "$total" ]
