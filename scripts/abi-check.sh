#!/usr/bin/env bash
# The ABI guard. Compares the libraries of a build (BUILD_DIR, default build;
# built with debug info) with the baselines in abi/ and fails on any change of
# what hosts depend on. Then shows that the guard bites: a copy built with two
# virtual operations of CSysIntf swapped must be reported, and one with a new
# private field of the worker must not.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
suppressions=abi/suppressions.ini
# abidiff's status bits: 1 error, 2 usage error, 4 a change, 8 an incompatible
# change. A reordered vtable sets only 4, so any of them fails the guard.
compare() { abidiff --suppressions "$suppressions" "$@"; }

cmake --build "$build_dir" -j "$(nproc)" --target ModuleSysWatch qelhost >/dev/null
failed=0
for lib in libModuleSysWatch.so libqelhost.so; do
  if report=$(compare "abi/${lib%.so}.abi" "$build_dir/$lib"); then
    echo "abi-check: $lib keeps the recorded interface"
  else
    status=$?
    printf '%s\n' "$report"
    echo "abi-check: $lib differs from abi/${lib%.so}.abi (abidiff status $status)." \
      "If the change is meant, run scripts/abi-baseline.sh and commit the baselines."
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

cmake --build "$build_dir" -j "$(nproc)" --target abi_mutants >/dev/null
mutants=$build_dir/tests/abi

status=0
report=$(compare abi/libqelhost.abi "$mutants/vtable_swap/libqelhost.so") || status=$?
if (( (status & 12) == 0 )) || ! grep -q 'vtable offset of method virtual void CSysIntf::' <<<"$report"; then
  printf '%s\n' "$report"
  echo "abi-check: the guard missed two virtual operations of CSysIntf swapped (status $status)"
  exit 1
fi
echo "abi-check: the guard reports CSysIntf with two virtual operations swapped (status $status)"

status=0
report=$(compare abi/libModuleSysWatch.abi "$mutants/private_field/libModuleSysWatch.so") || status=$?
if (( status != 0 )); then
  printf '%s\n' "$report"
  echo "abi-check: the guard reports a new private field of the worker (status $status)"
  exit 1
fi
status=0
abidiff abi/libModuleSysWatch.abi "$mutants/private_field/libModuleSysWatch.so" >/dev/null || status=$?
if (( (status & 4) == 0 )); then
  echo "abi-check: the private-field copy does not differ: it shows nothing about the suppressions"
  exit 1
fi
echo "abi-check: the guard passes over a new private field of the worker"
