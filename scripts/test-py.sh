#!/usr/bin/env bash
# The Python tests on every supported CPython the machine has: .venv's (its
# module installed by `make install`), then each other one in its .venv-3.N
# with its own build in build/py-3.N. The versions run side by side, each
# spread over pytest-xdist workers, and each one's output is shown when it
# ends.   Environment: JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# (Not through a process substitution: a failure there would go unseen.)
list=$(scripts/setup.sh --others)
mapfile -t others <<<"$list"
[ -n "$list" ] || others=()
for venv in "${others[@]}"; do
  echo "test-py: building the module for $venv"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip install -q --no-build-isolation \
    -C build-dir="build/py-${venv#.venv-}" .
done
venvs=(.venv "${others[@]}")
workers=$((jobs / 2)); ((workers >= 1)) || workers=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for venv in "${venvs[@]}"; do
  "$venv/bin/python" -m pytest -q -n "$workers" >"$logs/${venv#.}" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!venvs[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "test-py: ${venvs[$i]} ($("${venvs[$i]}/bin/python" -V))"
  if ((status)); then failed=1; cat "$logs/${venvs[$i]#.}"; else tail -1 "$logs/${venvs[$i]#.}"; fi
done
exit "$failed"
