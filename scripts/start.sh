#!/usr/bin/env bash
# Builds Quarrybin and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/quarrybin ]; then
    exec build/quarrybin "$@"
fi
exec build/quarrybin-carve --help
