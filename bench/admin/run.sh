#!/usr/bin/env bash
# Admin-mode list_users and list_rooms against a real Synapse holding 5,000 accounts and 500 rooms:
# time per call and homeserver requests per call. Figures go to bench/README.md.
#
# Usage: TAVRO_TEST_SYNAPSE=../shared/peer-homeserver/synapse-1.67.0 bench/admin/run.sh
#   env: USERS=5000 ROOMS=500 ROUNDS=5 USER_ROUNDS=2 CONCURRENCY="1 8" BUILD_DIR=build-release,
#        DAEMON_BIN=path to measure that binary instead of building one
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TAVRO_TEST_SYNAPSE:?set TAVRO_TEST_SYNAPSE to a Synapse source tree}"
TAVRO_TEST_SYNAPSE=$(realpath "$TAVRO_TEST_SYNAPSE")
BUILD_DIR=${BUILD_DIR:-build-release}
if [ -n "${DAEMON_BIN:-}" ]; then
  BIN=$(realpath "$DAEMON_BIN")
else
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-4}" --target tavro_roomwell_server >/dev/null
  BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server
fi
echo "measuring $BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN="$BIN" exec /usr/bin/python3 -B bench/admin/run.py
