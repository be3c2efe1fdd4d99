#!/usr/bin/env bash
# Runs the tests whose faults only an ordinary user meets (files and folders without read
# rights) once more as the user nobody, when this runs as root; they skip themselves as root.
# The output tree's tests run too: an ordinary user links unnamed items in another way.
#   scripts/test-unprivileged.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the suite already ran these as an ordinary user"
    exit 0
fi
programs=("$build/tests/input/input_run_driver_test" "$build/tests/input/input_run_walk_test"
          "$build/tests/engine/engine_tests")
filters=("*" "*" "*Published*:*Planted*:*TypeFolderRemoved*:*TheSourceItself*:item_writers.*")
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env)
for p in "${programs[@]}"; do
    if ! "${as_nobody[@]}" test -x "$PWD/$p"; then
        echo "skipped: nobody cannot reach $PWD/$p"
        exit 0
    fi
done
for i in "${!programs[@]}"; do
    (cd /tmp && "${as_nobody[@]}" env QT_QPA_PLATFORM=offscreen TMPDIR=/tmp \
        "$OLDPWD/${programs[$i]}" --gtest_brief=1 --gtest_filter="${filters[$i]}")
done
