#!/usr/bin/env bash
# Records the binary interface of a build (BUILD_DIR, default build) as the
# baselines in abi/, to be committed with a change that alters it on purpose.
# Builds the two libraries first (JOBS jobs, default all processors); run
# scripts/abi-check.sh afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$jobs" --target ModuleSysWatch qelhost >/dev/null
for lib in libModuleSysWatch.so libqelhost.so; do
  scripts/abi-dump.sh "$build_dir/$lib" "abi/${lib%.so}.abi"
  echo "abi/${lib%.so}.abi: recorded from $build_dir/$lib"
done
