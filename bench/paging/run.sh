#!/usr/bin/env bash
# page_users against curl on the same homeserver request at 1,000 / 10,000 / 100,000 accounts, the
# CLI's first row and the whole list_users' time and memory, on a real Synapse filled straight
# through its SQLite database (fill_sqlite.py: test equipment). Figures go to bench/README.md.
#
# Usage: TAVRO_TEST_SYNAPSE=../shared/peer-homeserver/synapse-1.67.0 bench/paging/run.sh
#   env: SIZES="1000 10000 100000" PROFILES (accounts with a profile row; all when unset)
#        ROUNDS=10 ROOMS=0 SEARCH=bench_0999 HOLD=0 BUILD_DIR=build-release, DAEMON_BIN, CLI_BIN
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TAVRO_TEST_SYNAPSE:?set TAVRO_TEST_SYNAPSE to a Synapse source tree}"
TAVRO_TEST_SYNAPSE=$(realpath "$TAVRO_TEST_SYNAPSE")
BUILD_DIR=${BUILD_DIR:-build-release}
if [ -z "${DAEMON_BIN:-}" ] || [ -z "${CLI_BIN:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-4}" --target tavro_roomwell_server tavro-roomwell >/dev/null
  DAEMON_BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server
  CLI_BIN=$(cd "$BUILD_DIR" && pwd)/src/cli/tavro-roomwell
fi
echo "measuring $DAEMON_BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN=$(realpath "$DAEMON_BIN") CLI_BIN=$(realpath "$CLI_BIN") \
  exec /usr/bin/python3 -B bench/paging/run.py
