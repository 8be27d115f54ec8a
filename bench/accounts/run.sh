#!/usr/bin/env bash
# get_user and list_user_media through the daemon against curl on a real Synapse, for an account
# with 1,000 uploads. Figures go to bench/README.md.
#
# Usage: TAVRO_TEST_SYNAPSE=../shared/peer-homeserver/synapse-1.67.0 bench/accounts/run.sh
#   env: UPLOADS=1000 ROUNDS=30 BUILD_DIR=build-release, DAEMON_BIN=path to measure that binary
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TAVRO_TEST_SYNAPSE:?set TAVRO_TEST_SYNAPSE to a Synapse source tree}"
TAVRO_TEST_SYNAPSE=$(realpath "$TAVRO_TEST_SYNAPSE")
BUILD_DIR=${BUILD_DIR:-build-release}
if [ -n "${DAEMON_BIN:-}" ]; then
  BIN=$(realpath "$DAEMON_BIN")
else
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-3}" --target tavro_roomwell_server >/dev/null
  BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server
fi
echo "measuring $BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN="$BIN" exec /usr/bin/python3 -B bench/accounts/run.py
