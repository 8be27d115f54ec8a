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
source bench/lib/synapse_env.sh
require_synapse_tree
: "${BASE_BIN:?set BASE_BIN to a daemon built from a commit before the block status (e.g. 790054b)}"
daemon_under_test 4
echo "measuring $BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')) against $BASE_BIN"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN="$BIN" BASE_BIN="$(realpath "$BASE_BIN")" \
  exec /usr/bin/python3 -B bench/moderation/run.py
