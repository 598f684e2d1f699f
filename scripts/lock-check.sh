#!/usr/bin/env bash
# Removes each lock taking (a scoped CMutexLock or CMutexLockUtil) in the
# given files or folders one at a time and builds: every removal must fail
# clang's thread-safety analysis, else the fields that lock guards are not
# all declared so. BUILD_DIR (default build-lock-check) is configured with
# clang; JOBS (default 8) build jobs. Restores every file, also when stopped.
#   scripts/lock-check.sh syswatch-host hostsvc
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-lock-check}
jobs=${JOBS:-8}
[[ $# -gt 0 ]] || { echo "usage: $0 FILE_OR_FOLDER..." >&2; exit 2; }
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null

taking='(CMutexLock|CMutexLockUtil) +[A-Za-z_]+\('
backup=$(mktemp)
log=$(mktemp)
file=
restore() { [[ -z $file ]] || cp "$backup" "$file"; rm -f "$backup" "$log"; }
trap restore EXIT

checked=0
kept=()
while IFS=: read -r path line _; do
  file=$path
  cp "$file" "$backup"
  sed -i "${line}s/.*//" "$file"
  if cmake --build "$build_dir" -j "$jobs" >"$log" 2>&1; then
    kept+=("$file:$line")
  elif ! grep -q -- '-Wthread-safety' "$log"; then
    kept+=("$file:$line (fails for another reason)")
  fi
  cp "$backup" "$file"
  file=
  checked=$((checked + 1))
done < <(grep -rnHE --include='*.cpp' --include='*.h' "$taking" "$@")

cmake --build "$build_dir" -j "$jobs" >/dev/null
echo "$checked lock takings removed one at a time; ${#kept[@]} did not fail the analysis"
for place in "${kept[@]}"; do echo "  $place"; done
[[ ${#kept[@]} -eq 0 ]]
