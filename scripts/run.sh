#!/usr/bin/env bash
# Installs what is missing, builds the three programs and their manual pages in Release and starts
# the daemon in the foreground. The client and the console are left in build-release/src/cli and
# src/console, the pages in build-release/man (MANPATH="$PWD/build-release/man:" man tavro-roomwell).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tavro_roomwell_server tavro-roomwell tavro-roomwell-console \
  man_tavro_roomwell_server man_tavro-roomwell man_tavro-roomwell-console
exec ./build-release/src/server/tavro_roomwell_server
