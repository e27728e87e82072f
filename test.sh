#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh test
if [[ -f tests/web/package.json ]]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi
# clang: the parser fuzz targets use libFuzzer.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build
cd build
ctest --output-on-failure -j "$(nproc)" --label-exclude bench "$@"
