#!/usr/bin/env bash
# Builds the project in build/ and runs the reference host with the module for
# a minute: the module watches the host's busy throttled thread and raises its
# sleep ratio. Arguments go to `syswatch-host run` (e.g. --duration 90).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target syswatch-host
exec build/syswatch-host/syswatch-host run --duration 60 "$@"
