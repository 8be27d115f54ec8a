#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the package check need
# (pandoc turns the manual pages into roff; lintian checks the .deb; hyperfine times the
# command-line client).
# Idempotent: does nothing (and needs no network) when everything is present.
#
#   scripts/install-deps.sh [PACKAGE ...]   # also these (the stages that need more name them)
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config git
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev
  curl openssl libssl-dev
  nghttp2-client nginx libspdlog-dev
  clang libclang-rt-14-dev
  pandoc man-db lintian
  libcli11-dev hyperfine
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
# nginx's package would start a system service; the benchmarks run their own instance.
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
