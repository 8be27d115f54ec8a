#!/usr/bin/env bash
# Installs what is missing, builds the three programs in Release and starts the daemon in the
# foreground. The client and the console are left in build-release/src/cli and src/console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tavro_roomwell_server tavro-roomwell tavro-roomwell-console
exec ./build-release/src/server/tavro_roomwell_server
