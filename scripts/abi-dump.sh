#!/usr/bin/env bash
# abi-dump.sh LIBRARY OUT: the binary interface of LIBRARY as an abidw file,
# the way the baselines in abi/ are made. Locations are file names only, with
# no build paths, so that another checkout gives the same types.
set -euo pipefail
abidw --short-locs --no-corpus-path --no-comp-dir-path --out-file "$2" "$1"
