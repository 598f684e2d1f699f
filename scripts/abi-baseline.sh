#!/usr/bin/env bash
# Records the binary interface of a build (BUILD_DIR, default build) as the
# baselines in abi/, to be committed with a change that alters it on purpose.
# Builds the two libraries first; run scripts/abi-check.sh afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target ModuleSysWatch qelhost
for lib in libModuleSysWatch.so libqelhost.so; do
  # Locations as file names only, no build paths: the same tree gives the same file.
  abidw --short-locs --no-corpus-path --no-comp-dir-path --out-file "abi/${lib%.so}.abi" "$build_dir/$lib"
  echo "abi/${lib%.so}.abi: recorded from $build_dir/$lib"
done
