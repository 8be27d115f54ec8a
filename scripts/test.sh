#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal build, the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency-heavy tests under
# ThreadSanitizer, short fuzz runs and the package check. The end-to-end stage runs the daemon
# and the command-line client against a real homeserver when TAVRO_TEST_SYNAPSE names a Synapse
# source tree.
#
# STAGES="main e2e browser asan tsan fuzz package" selects stages (all by default); JOBS overrides nproc.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
# Line tables only (-g1): sanitizer reports and backtraces keep their files and lines, and the
# builds take about a fifth less time than with full debug information (a third for ASan).
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
stages=${STAGES:-main e2e browser asan tsan fuzz package}
has_stage() { [[ " $stages " == *" $1 "* ]]; }
step() { printf '\n==== %s (%s)\n' "$*" "$(date +%H:%M:%S)"; }

step "house rules"
bash scripts/check-rules.sh

if has_stage main; then
  step "build and test"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" -DROOMWELL_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
fi

if has_stage e2e; then
  step "end-to-end against a real homeserver"
  if [ -z "${TAVRO_TEST_SYNAPSE:-}" ]; then
    echo "skipped: TAVRO_TEST_SYNAPSE is not set (the path of a Synapse source tree; .ci/run sets it when ../shared/peer-homeserver/synapse-1.67.0 exists)"
  else
    # The Debian packages Synapse runs on (Debian's own /usr/bin/python3).
    e2e_packages=(python3-matrix-common python3-twisted python3-treq python3-openssl python3-yaml python3-pyasn1
      python3-pyasn1-modules python3-bcrypt python3-pil python3-sortedcontainers python3-pymacaroons
      python3-msgpack python3-phonenumbers python3-prometheus-client python3-attr python3-netaddr
      python3-jinja2 python3-bleach python3-typing-extensions python3-cryptography python3-ijson
      python3-packaging python3-pydantic python3-jsonschema python3-frozendict python3-unpaddedbase64
      python3-canonicaljson python3-signedjson python3-nacl python3-service-identity python3-idna)
    bash scripts/install-deps.sh "${e2e_packages[@]}"
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" -DROOMWELL_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build build -j"$jobs" --target tavro_roomwell_server tavro-roomwell tavro-roomwell-console
    TAVRO_TEST_DAEMON="$PWD/build/src/server/tavro_roomwell_server" \
    TAVRO_TEST_CLI="$PWD/build/src/cli/tavro-roomwell" \
    TAVRO_TEST_CONSOLE="$PWD/build/src/console/tavro-roomwell-console" \
      /usr/bin/python3 -B -m unittest discover -s tests/e2e -t tests/e2e -v
  fi
fi

if has_stage asan; then
  step "address and undefined-behaviour sanitizers"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DROOMWELL_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600
fi

if has_stage tsan; then
  step "thread sanitizer (concurrency-heavy tests)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DROOMWELL_SANITIZE=thread >/dev/null
  tsan_tests=(logwriter/logwriter_test logging/logging_test http/http_test matrix/matrix_test rpc/rpc_test)
  cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]##*/}"
  for t in "${tsan_tests[@]}"; do
    echo "-- $t"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/$t" --gtest_brief=1
  done
fi

if has_stage browser; then
  step "console pages in Chromium"
  # Debian's chromium and Node; the driver from npm without any browser download or install script.
  # Node and npm are asked for only when missing, so a Node installed otherwise is kept.
  need=(chromium)
  [ -x /usr/bin/node ] || need+=(nodejs)
  command -v npm >/dev/null || need+=(npm)
  bash scripts/install-deps.sh "${need[@]}"
  (cd tests/console/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" -DROOMWELL_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build -j"$jobs" --target console_browser
  # Run directly rather than through CTest, so that a missing piece fails instead of skipping.
  build/tests/console/console_browser tests/console/browser/run.mjs build/tests/console/screenshots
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
