#!/usr/bin/env bash
# The ABI guard. Compares the libraries of a build (BUILD_DIR, default build;
# built with debug info) with the baselines in abi/ and fails on any change of
# what hosts depend on. Then shows that the guard bites: copies built with two
# virtual operations of CSysIntf swapped, or with a field of the per-thread
# record moved, must be reported; one with a new private field of the worker
# must not. JOBS: build jobs, default all processors.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# guard DIR: compares DIR's two libraries with the baselines, printing what
# differs, each line headed by the library it comes from. abidiff's status
# bits: 1 error, 2 usage error, 4 a change, 8 an incompatible change; a
# reordered vtable sets only 4, so any bit fails.
guard() {
  local dir=$1 lib status=0 report=$work/report
  for lib in libModuleSysWatch libqelhost; do
    abidiff --suppressions abi/suppressions.ini "abi/$lib.abi" "$dir/$lib.so" >"$report" 2>&1 ||
      status=1
    scripts/abi-dump.sh "$dir/$lib.so" "$work/$lib.abi"
    scripts/abi-records.py "abi/$lib.abi" "$work/$lib.abi" >>"$report" 2>&1 || status=1
    sed -e "s|^|$lib.so: |" "$report"
  done
  return $status
}

cmake --build "$build_dir" -j "$jobs" --target ModuleSysWatch qelhost abi_mutants >/dev/null
if ! report=$(guard "$build_dir"); then
  printf '%s\n' "$report"
  echo "abi-check: the build differs from the interface recorded in abi/. If the change is" \
    "meant, run scripts/abi-baseline.sh and commit the baselines with it."
  exit 1
fi
echo "abi-check: the build keeps the interface recorded in abi/"

mutants=$build_dir/tests/abi
# bites NAME LIBRARY EXPECTED: the copy NAME must fail the guard with EXPECTED
# in the report, on a line that names LIBRARY.
bites() {
  local report
  if report=$(guard "$mutants/$1") || ! grep -F -- "$3" <<<"$report" | grep -q "^$2\.so: "; then
    printf '%s\n' "$report"
    echo "abi-check: the guard missed the copy '$1' (expected from $2.so: $3)"
    exit 1
  fi
  echo "abi-check: the guard reports the copy '$1': $2.so: $3"
}
bites vtable_swap libqelhost 'the vtable offset of method virtual void CSysIntf::'
bites field_move libModuleSysWatch 'record CSysThreadsCpuUsage changed'

if ! report=$(guard "$mutants/private_field"); then
  printf '%s\n' "$report"
  echo "abi-check: the guard reports a new private field of the worker"
  exit 1
fi
# Without the suppressions the same copy differs, or it shows nothing.
if abidiff abi/libModuleSysWatch.abi "$mutants/private_field/libModuleSysWatch.so" >/dev/null; then
  echo "abi-check: the copy 'private_field' does not differ from the baseline"
  exit 1
fi
echo "abi-check: the guard passes over the copy 'private_field', a new private field of the worker"
