#!/usr/bin/env bash
# Fails when a file includes a header of a layer it may not use (in either the
# "..." or the <...> form), when a core file includes Python or pybind11, or
# when a source file is missing from the explicit lists of CMakeLists.txt (an
# unlisted file would silently not build). Calls across layers are checked by
# linking: the layer link check of the tests build (CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# layer folder, then the folders its files may include from
allowed=(
  "core/model:model"
  "core/adapter:model adapter"
  "core/guide:model guide"
  "core/solve:model adapter guide solve"
)
for entry in "${allowed[@]}"; do
  dir="${entry%%:*}"
  pattern="$(echo "${entry#*:}" | sed 's/ /\\|/g')"
  while IFS= read -r hit; do
    echo "layer: $hit"
    status=1
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir"/*.hpp "$dir"/*.cpp |
           grep -v "\"core/\\($pattern\\)/" || true)
  # The angle form may name a project header too; system headers stay allowed.
  while IFS= read -r hit; do
    echo "layer: $hit"
    status=1
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[[:space:]]*\(core\|bindings\)/' "$dir"/*.hpp "$dir"/*.cpp |
           grep -v "<[[:space:]]*core/\\($pattern\\)/" || true)
  while IFS= read -r hit; do
    echo "python in core: $hit"
    status=1
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\(pybind11/\|Python\.h\)' "$dir"/*.hpp "$dir"/*.cpp || true)
done

for file in core/*/*.cpp bindings/*.cpp tests/cpp/*.cpp; do
  grep -q "^[[:space:]]*$file\\b" CMakeLists.txt || { echo "not in CMakeLists.txt: $file"; status=1; }
done
for file in bench/bench_*.cpp fuzz/fuzz_*.cpp; do
  name="$(basename "$file" .cpp)"
  grep -q "\\b$name\\b" CMakeLists.txt || { echo "not in CMakeLists.txt: $file"; status=1; }
done

[ "$status" -eq 0 ] && echo "layers and source lists: ok"
exit "$status"
