#!/bin/sh
# The declarations a host builds against stand alone: each header of host/
# compiles with nothing beside it but host/ and the shared declarations of
# module/, as they are installed, so none reaches into the reference host
# library's headers.
set -eu
src=$1
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/host" "$work/module"
cp "$src"/host/*.h "$work/host/"
cp "$src"/module/ModuleBase.h "$src"/module/ProtocolHandler.h "$src"/module/Singleton.h \
  "$src"/module/SysIntf.h "$work/module/"
cd "$work"  # a quoted include from standard input looks here first
status=0
for header in "$work"/host/*.h; do
  name=host/$(basename "$header")
  if ! printf '#include "%s"\n' "$name" | "$cxx" -std=c++17 -fsyntax-only -x c++ -I . -; then
    echo "$name does not compile with host/ and module/ alone"
    status=1
  fi
done
exit $status
