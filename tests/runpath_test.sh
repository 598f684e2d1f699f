#!/bin/sh
# Every program and library of the build tree searches for libraries only in
# absolute folders or ones relative to itself ($ORIGIN): an empty or relative
# element of its RPATH or RUNPATH is the working folder, from which the
# loader would take any library it looks for (and run its constructor).
set -eu
tree=$1
status=0
checked=0
list=$(mktemp)
trap 'rm -f "$list" "$list.paths"' EXIT
find "$tree" -path "$tree/CMakeFiles" -prune -o -type f \
  \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print >"$list"
while IFS= read -r file; do
  dynamic=$(readelf -d "$file" 2>/dev/null) || continue
  checked=$((checked + 1))
  printf '%s\n' "$dynamic" | sed -n 's/.*(R[UN]*PATH).*: \[\(.*\)\]$/\1/p' >"$list.paths"
  while IFS= read -r path; do
    # The elements, one a line; a leading, trailing or doubled ':' gives an empty one.
    if printf '%s\n' "$path" | tr ':' '\n' | grep -qvE '^(/|\$ORIGIN(/|$)|\$\{ORIGIN\})'; then
      echo "$file: run path [$path] has an element that is neither absolute nor \$ORIGIN"
      status=1
    fi
  done <"$list.paths"
done <"$list"
if [ "$checked" -eq 0 ]; then
  echo "no ELF files under $tree"
  exit 1
fi
exit $status
