#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus.
#   scripts/fuzz.sh            every target for 30 s (FUZZ_SECONDS to change)
#   scripts/fuzz.sh NAME 3600  one target for an hour
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUARRYBIN_FUZZ=ON -DQUARRYBIN_TESTS=OFF \
    -DQUARRYBIN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"

seconds=${FUZZ_SECONDS:-30}
only=""
if [ $# -ge 1 ]; then only=$1; fi
if [ $# -ge 2 ]; then seconds=$2; fi
for bin in build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$bin")
    [ -n "$only" ] && [ "$name" != "$only" ] && continue
    work=$(mktemp -d)
    if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
    echo "== $name for ${seconds}s"
    mkdir -p build-fuzz/artifacts
    (cd "$work" && "$OLDPWD/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$OLDPWD/build-fuzz/artifacts/$name-" -print_final_stats=1 "$work") 2>&1 |
        tail -n 12
    rm -rf "$work"
done
