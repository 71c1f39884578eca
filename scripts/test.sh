#!/usr/bin/env bash
# Sets up, builds and runs every test: the layer check, the C++ tests through
# CTest, then pytest, then the sanitizer build of the C++ tests and short fuzz
# runs of the readers. The layer and formatting checks come first: they fail fast.
set -euo pipefail
cd "$(dirname "$0")/.."
ZEL_WERROR=ON bash scripts/setup.sh
bash scripts/check_layers.sh
clang-format --dry-run -Werror core/*/*.[ch]pp bindings/*.[ch]pp
# Absolute, so that the CTest call below works from its build folder.
VENV="$(cd "${ZEL_VENV:-.venv}" && pwd)"
JOBS="$(nproc)"
"$VENV/bin/cmake" -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_MODULE=OFF -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=ON -DZEL_WERROR=ON
"$VENV/bin/cmake" --build build/tests -j "$JOBS"
(cd build/tests && "$VENV/bin/ctest" --output-on-failure -j "$JOBS")
"$VENV/bin/python" -m pytest tests/python -q
bash scripts/sanitize.sh
