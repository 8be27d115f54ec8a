#!/usr/bin/env bash
# Admin-mode list_users and list_rooms against a real Synapse holding 5,000 accounts and 500 rooms:
# time per call and homeserver requests per call. Figures go to bench/README.md.
#
# Usage: TAVRO_TEST_SYNAPSE=../shared/peer-homeserver/synapse-1.67.0 bench/admin/run.sh
#   env: USERS=5000 ROOMS=500 ROUNDS=5 USER_ROUNDS=2 CONCURRENCY="1 8" BUILD_DIR=build-release,
#        DAEMON_BIN=path to measure that binary instead of building one
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/synapse_env.sh
require_synapse_tree
daemon_under_test 4
echo "measuring $BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN="$BIN" exec /usr/bin/python3 -B bench/admin/run.py
