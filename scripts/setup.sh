#!/usr/bin/env bash
# Installs every system and Python package the build, tests and examples need.
# Idempotent; the virtual environment goes to ${ZEL_VENV:-.venv}.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
need_apt=()
# clang with its runtime (libFuzzer, sanitizers) builds the fuzz targets;
# clang-format checks the formatting of core/ and bindings/.
for pkg in g++ libgtest-dev mpich libmpich-dev clang libclang-rt-dev clang-format locales; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${need_apt[@]}"
fi

# The locale tests compare results under a decimal-comma locale with the C locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

find_python() {
  if python3.13 -c 'import sys' >/dev/null 2>&1; then echo python3.13; return; fi
  if PYENV_VERSION=3.13.0 python3.13 -c 'import sys' >/dev/null 2>&1; then echo "env PYENV_VERSION=3.13.0 python3.13"; return; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q python3.13 python3.13-venv python3.13-dev >&2
  echo python3.13
}

VENV="${ZEL_VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ]; then
  $(find_python) -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q 'pybind11>=3.0.2,<4' 'scikit-build-core>=0.10' cmake ninja pytest
# mypy checks that type checkers find the installed stub.
"$VENV/bin/python" -m pip install -q mypy
# ase cross-checks the POSCAR reader and writer against another tool.
"$VENV/bin/python" -m pip install -q 'ase>=3.23'
# The mpi4py wheel looks for libmpi.so.12, which Debian's MPICH names
# libmpich.so.12: build it against the system MPICH instead.
if ! "$VENV/bin/python" -c 'from mpi4py import MPI' >/dev/null 2>&1; then
  "$VENV/bin/python" -m pip install -q --no-binary mpi4py --force-reinstall --no-deps mpi4py
fi

# The module is rebuilt only when its sources or build settings changed since
# the last install into this venv (ZEL_WERROR=ON makes warnings errors).
werror="${ZEL_WERROR:-OFF}"
stamp="$VENV/.zelpy-build-stamp"
build_hash="$( { echo "werror=$werror"; "$VENV/bin/python" -c 'import sys; print(sys.version)';
  find CMakeLists.txt pyproject.toml core bindings -type f ! -name '*.pyc' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum; } | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$build_hash" ] &&
   "$VENV/bin/python" -c 'import _zelpy' >/dev/null 2>&1; then
  echo "_zelpy is up to date in $VENV"
else
  rm -f "$stamp"
  "$VENV/bin/python" -m pip install -q --no-build-isolation -C cmake.define.ZEL_WERROR="$werror" .
  echo "$build_hash" >"$stamp"
fi
