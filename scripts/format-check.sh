#!/usr/bin/env bash
# Fails, naming each place, when a C++ file that git tracks differs from the
# layout .clang-format gives; `clang-format -i FILE` lays a file out.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
