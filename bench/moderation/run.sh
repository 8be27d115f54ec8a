#!/usr/bin/env bash
# Admin-mode list_rooms over 500 rooms on a real Synapse with and without the per-room block
# status, and get_room through the service against curl making the same two requests.
# Figures go to bench/README.md.
#
# Usage: TAVRO_TEST_SYNAPSE=../shared/peer-homeserver/synapse-1.67.0 BASE_BIN=<daemon without
#        the block status> bench/moderation/run.sh
#   env: ROOMS=500 ROUNDS=7 GET_ROUNDS=50 BUILD_DIR=build-release, DAEMON_BIN=path to measure that
#        binary instead of building one
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TAVRO_TEST_SYNAPSE:?set TAVRO_TEST_SYNAPSE to a Synapse source tree}"
: "${BASE_BIN:?set BASE_BIN to a daemon built from a commit before the block status (e.g. 790054b)}"
TAVRO_TEST_SYNAPSE=$(realpath "$TAVRO_TEST_SYNAPSE")
BUILD_DIR=${BUILD_DIR:-build-release}
if [ -n "${DAEMON_BIN:-}" ]; then
  BIN=$(realpath "$DAEMON_BIN")
else
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-4}" --target tavro_roomwell_server >/dev/null
  BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server
fi
echo "measuring $BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')) against $BASE_BIN"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN="$BIN" BASE_BIN="$(realpath "$BASE_BIN")" \
  exec /usr/bin/python3 -B bench/moderation/run.py
