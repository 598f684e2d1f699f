#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy (faults, needless copies,
# thread hazards; no style) over every C++ source file that a clang build
# compiles, and fails on any finding. BUILD_DIR (default build-tidy) is
# configured with clang and compile commands; an existing clang build (CI
# reuses the sanitizer build's) needs no rebuild. JOBS (default: the number
# of CPUs) files at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-tidy}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
folders='host|hostsvc|module|syswatch|sysinfo|simhost|syswatch-host|exporter|hotthreads|tests|bench|fuzz|examples'
if ! run-clang-tidy -p "$build_dir" -j "$jobs" -quiet "$PWD/($folders)/" >"$build_dir/tidy.log" 2>&1; then
  grep -E -A3 '(warning|error): ' "$build_dir/tidy.log" || cat "$build_dir/tidy.log"
  echo "tidy-check: clang-tidy reports the places above (fix them, or silence a wrong finding" \
    "with NOLINTNEXTLINE(check) and the reason)"
  exit 1
fi
echo "tidy-check: no findings"
