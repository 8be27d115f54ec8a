#!/usr/bin/env bash
# get_user and list_user_media through the daemon against curl on a real Synapse, for an account
# with 1,000 uploads. Figures go to bench/README.md.
#
# Usage: TAVRO_TEST_SYNAPSE=../shared/peer-homeserver/synapse-1.67.0 bench/accounts/run.sh
#   env: UPLOADS=1000 ROUNDS=30 BUILD_DIR=build-release, DAEMON_BIN=path to measure that binary
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/synapse_env.sh
require_synapse_tree
daemon_under_test 3
echo "measuring $BIN (commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
TAVRO_TEST_SYNAPSE="$TAVRO_TEST_SYNAPSE" DAEMON_BIN="$BIN" exec /usr/bin/python3 -B bench/accounts/run.py
