#!/usr/bin/env bash
# Builds the project in BUILD_DIR (default build) and runs its tests. Extra
# arguments go to CMake's configure step, e.g. -DSYSWATCH_SANITIZE=thread.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build_dir" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
