# Shared by the benchmarks on a real Synapse (sourced from the repository root, after `set -euo
# pipefail`): the Synapse source tree as an absolute path, and the daemon binary to measure.
#
#   TAVRO_TEST_SYNAPSE  a Synapse source tree (required)
#   DAEMON_BIN          measure this binary instead of building one
#   BUILD_DIR           where to build a Release daemon otherwise (default build-release)
#   BUILD_JOBS          parallel build jobs (default: the script's own, the argument below)

# require_synapse_tree: stops the script unless TAVRO_TEST_SYNAPSE is set, and makes it absolute.
require_synapse_tree() {
  : "${TAVRO_TEST_SYNAPSE:?set TAVRO_TEST_SYNAPSE to a Synapse source tree}"
  TAVRO_TEST_SYNAPSE=$(realpath "$TAVRO_TEST_SYNAPSE")
}

# daemon_under_test DEFAULT_JOBS: sets BIN to DAEMON_BIN, or to a Release daemon built in BUILD_DIR.
daemon_under_test() {
  BUILD_DIR=${BUILD_DIR:-build-release}
  if [ -n "${DAEMON_BIN:-}" ]; then
    BIN=$(realpath "$DAEMON_BIN")
  else
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-$1}" --target tavro_roomwell_server >/dev/null
    BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server
  fi
}
