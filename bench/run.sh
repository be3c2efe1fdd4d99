#!/usr/bin/env bash
# Builds the scanner benchmark optimised and runs it. Arguments go to scan_bench, e.g.
#   bench/run.sh                      four generated 1 GiB inputs
#   bench/run.sh --size 256 random    one smaller input
#   bench/run.sh --peers              also foremost and scalpel when installed
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRYBIN_TESTS=OFF >/dev/null
cmake --build build-bench --target scan_bench
exec build-bench/bench/scan_bench "$@"
