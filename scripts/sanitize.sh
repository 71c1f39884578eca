#!/usr/bin/env bash
# Runs the C++ tests once under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each text reader's fuzz target for a short while on the committed corpus.
# Expects scripts/setup.sh to have run. FUZZ_SECONDS sets each fuzz run (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="$(cd "${ZEL_VENV:-.venv}" && pwd)"
JOBS="$(nproc)"
CMAKE="$VENV/bin/cmake"
# Large-allocation tests expect std::bad_alloc, which the sanitizer allocator
# only throws when it may return null.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

"$CMAKE" -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_MODULE=OFF -DZEL_BUILD_TESTS=ON -DZEL_SANITIZE=ON
"$CMAKE" --build build/sanitize -j "$JOBS"
(cd build/sanitize && "$VENV/bin/ctest" --output-on-failure -j "$JOBS")

"$CMAKE" -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DZEL_BUILD_MODULE=OFF -DZEL_BUILD_FUZZ=ON -DZEL_SANITIZE=ON -DZEL_WERROR=ON
# Only the fuzz targets: they link the readers' layer alone.
fuzz_targets=()
for src in fuzz/fuzz_*.cpp; do fuzz_targets+=("$(basename "$src" .cpp)"); done
"$CMAKE" --build build/fuzz -j "$JOBS" --target "${fuzz_targets[@]}"
seconds="${FUZZ_SECONDS:-60}"
for target in build/fuzz/fuzz_*; do
  reader="${target##*/fuzz_}"
  # New inputs go to a scratch corpus; the committed one only seeds the run.
  scratch="build/fuzz/corpus_$reader"
  mkdir -p "$scratch"
  echo "fuzzing $reader for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/crash_${reader}_" \
    "$scratch" "fuzz/corpus/$reader" 2>"build/fuzz/$reader.log" \
    || { tail -n 60 "build/fuzz/$reader.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "build/fuzz/$reader.log" || true
done
