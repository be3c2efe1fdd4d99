#!/usr/bin/env bash
# Builds Quarrybin and runs the whole test suite.
#   scripts/test.sh             release build with debug info in build/
#   scripts/test.sh --sanitize  address + undefined-behaviour build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    extra=(-DQUARRYBIN_SANITIZE=ON -DQUARRYBIN_BENCH=OFF)
fi
cmake -S . -B "$build" -G Ninja -DQUARRYBIN_WERROR=ON "${extra[@]}"
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
