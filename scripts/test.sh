#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal build, the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency-heavy tests under
# ThreadSanitizer, short fuzz runs and the package check.
#
# STAGES="main asan tsan fuzz package" selects stages (all by default); JOBS overrides nproc.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
stages=${STAGES:-main asan tsan fuzz package}
has_stage() { [[ " $stages " == *" $1 "* ]]; }
step() { printf '\n==== %s (%s)\n' "$*" "$(date +%H:%M:%S)"; }

step "house rules"
bash scripts/check-rules.sh

if has_stage main; then
  step "build and test"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOMWELL_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
fi

if has_stage asan; then
  step "address and undefined-behaviour sanitizers"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DROOMWELL_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600
fi

if has_stage tsan; then
  step "thread sanitizer (concurrency-heavy tests)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DROOMWELL_SANITIZE=thread >/dev/null
  tsan_tests=(logwriter/logwriter_test logging/logging_test http/http_test matrix/matrix_test rpc/rpc_test)
  cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]##*/}"
  for t in "${tsan_tests[@]}"; do
    echo "-- $t"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/$t" --gtest_brief=1
  done
fi

if has_stage fuzz && [ -x scripts/fuzz.sh ]; then
  step "fuzz targets, short runs on the seed corpora"
  FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/fuzz.sh
fi

if has_stage package && [ -x scripts/package-check.sh ]; then
  step "package build and check"
  bash scripts/package-check.sh
fi

step "all stages passed"
