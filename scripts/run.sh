#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tavro_roomwell_server
exec ./build-release/src/server/tavro_roomwell_server
