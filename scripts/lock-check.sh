#!/usr/bin/env bash
# Removes each lock taking (a scoped CMutexLock or CMutexLockUtil) in the
# given files or folders one at a time: every removal must fail clang's
# thread-safety analysis, else the fields that lock guards are not all
# declared so. The removals are compiled with -fsyntax-only through a file
# overlay (scripts/lock_check.py), so the tree is never edited. BUILD_DIR
# (default build-lock-check) is configured with clang; JOBS (default: the
# number of CPUs) checks at once.
#   scripts/lock-check.sh syswatch-host hostsvc
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-lock-check}
jobs=${JOBS:-$(nproc)}
[[ $# -gt 0 ]] || { echo "usage: $0 FILE_OR_FOLDER..." >&2; exit 2; }
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null
exec python3 scripts/lock_check.py "$build_dir" "$jobs" "$@"
