#!/usr/bin/env bash
# Installs what building and testing tavox needs on a Debian 12 machine:
# the system packages (only those missing) and a .venv with Python 3.12+.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libssl-dev openssl libzstd-dev liblz4-dev zlib1g-dev libb2-dev libfmt-dev
  libsqlite3-dev libpq-dev libmariadb-dev
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev
  postgresql mariadb-server
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# PostgreSQL and MariaDB refuse to run as root: as root, the tests run their
# throw-away servers (scripts/databases.py) as this unprivileged user.
if [ "$(id -u)" = 0 ] && ! id tavox-db >/dev/null 2>&1; then
  echo "setup: creating the user tavox-db for the test database servers"
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin tavox-db
fi

# Every supported CPython the machine has, one per version, the preferred
# first: $PYTHON, then PATH, then pyenv's versions.
find_pythons() {
  local c v seen=" "
  for c in "${PYTHON:-}" python3.13 python3.12 python3 \
           "$HOME"/.pyenv/versions/3.13*/bin/python3 "$HOME"/.pyenv/versions/3.12*/bin/python3; do
    [ -n "$c" ] || continue
    command -v "$c" >/dev/null 2>&1 || [ -x "$c" ] || continue
    v=$("$c" -c 'import sys; sys.version_info >= (3, 12) and print("%d.%d" % sys.version_info[:2])' \
        2>/dev/null) || continue
    [ -n "$v" ] || continue
    case "$seen" in *" $v "*) continue ;; esac
    seen="$seen$v "
    echo "$c"
  done
}

# The test dependencies in the venv $1.
deps() {
  local stamp=$1/.tavox-deps
  local want="scikit-build-core>=0.10 nanobind>=2.0 pytest>=8 pytest-asyncio>=0.23 pytest-timeout pytest-xdist hypothesis>=6 msgpack>=1.0 msgspec>=0.18 mypy>=1.11"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$1"/bin/python -m pip install -q --upgrade pip
    # shellcheck disable=SC2086
    "$1"/bin/python -m pip install -q $want
    echo "$want" > "$stamp"
  fi
}

# `setup.sh --others`: a venv .venv-3.N with the test dependencies for each
# supported version other than .venv's, one path a line, for `make test-py`.
if [ "${1:-}" = --others ]; then
  own=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  for py in $(find_pythons); do
    v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    [ "$v" != "$own" ] || continue
    [ -x ".venv-$v/bin/python" ] || "$py" -m venv ".venv-$v" >&2
    deps ".venv-$v" >&2
    echo ".venv-$v"
  done
  exit 0
fi

if [ ! -x .venv/bin/python ]; then
  # (Not through `head`: the list's writer would die of SIGPIPE under pipefail.)
  pythons=$(find_pythons)
  py=${pythons%%$'\n'*}
  [ -n "$py" ] || { echo "setup: no Python 3.12+ found; set PYTHON" >&2; exit 1; }
  echo "setup: creating .venv with $py"
  "$py" -m venv .venv
fi
deps .venv
