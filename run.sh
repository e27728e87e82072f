#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Halcyonbridge.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHB_BUILD_TESTS=OFF -DHB_BUILD_BENCH=OFF
cmake --build build-release
exec ./build-release/src/halcyonbridge "$@"
