#!/bin/sh
# The module's dynamic symbols: the two entry points under their plain names
# and only the statics it shares with the host; and no NEEDED entry for the
# host library, whose symbols bind from the host process.
set -eu
module=$1
status=0

defined=$(nm -D --defined-only "$module" | awk '{ print $NF }')
for name in GetModuleBase RemoveModule; do
  if ! printf '%s\n' "$defined" | grep -qx "$name"; then
    echo "not exported: $name"
    status=1
  fi
done

shared='CSingleton<[A-Za-z_:]+>::m_(pInstance|nRef)'
logger='(guard variable for )?qel::CLogMessage::GetInstance\(\)::s_instance'
extra=$(printf '%s\n' "$defined" | c++filt | grep -vxE "GetModuleBase|RemoveModule|$shared|$logger" || true)
if [ -n "$extra" ]; then
  echo "exported beyond the entry points and shared statics:"
  printf '%s\n' "$extra"
  status=1
fi

if readelf -d "$module" | grep NEEDED | grep -q qelhost; then
  echo "NEEDED names the host library:"
  readelf -d "$module" | grep NEEDED
  status=1
fi
exit $status
