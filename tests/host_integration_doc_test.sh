#!/bin/sh
# docs/host-integration.md against the built module: its table of imports
# lists exactly the module's undefined symbols that the host provides (those
# without a version; the C and C++ runtimes' carry one, weak ones need no
# definition, and the reserved names of a sanitizer's runtime are not the
# host's), and its table of shared statics exactly the module's exported
# objects (all it exports beyond the two entry points); and its excerpts of
# the example host (the code blocks between its "example" markers, a line
# "// ..." marking a cut) are lines of that host's source, in its order.
set -eu
module=$1
doc=$2
example=$3
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The short forms the document writes.
short() {
  c++filt | sed -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' \
    -e 's/std::vector<std::string, std::allocator<std::string > >/std::vector<std::string>/g' \
    -e 's/\[abi:cxx11\]//g' | sort
}

# The first backticked cell of each row between the two markers.
documented() {
  sed -n "/^<!-- $1 begin -->\$/,/^<!-- $1 end -->\$/p" "$doc" |
    sed -n 's/^| `\([^`]*\)` |.*/\1/p' | sort
}

nm -D --undefined-only "$module" | awk '$1 == "U" && $2 !~ /@/ && $2 !~ /^__/ { print $2 }' | short >"$work/imports"
nm -D --defined-only "$module" | awk '$3 != "GetModuleBase" && $3 != "RemoveModule" { print $3 }' |
  short | grep -v '^guard variable for ' >"$work/shared"
status=0
for table in imports shared; do
  documented "$table" >"$work/$table.doc"
  if [ ! -s "$work/$table" ] || ! diff -u "$work/$table.doc" "$work/$table" >"$work/$table.diff"; then
    echo "$doc: the table '$table' and $module disagree (- document, + module):"
    cat "$work/$table.diff"
    status=1
  fi
done

# Lines without their indentation; blank ones and cuts dropped.
code_lines() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' | grep -v -x -e '' -e '// \.\.\.' || true; }
sed -n '/^<!-- example begin -->$/,/^<!-- example end -->$/p' "$doc" |
  awk '/^```/ { inside = !inside; next } inside' | code_lines >"$work/excerpts"
code_lines <"$example" >"$work/example"
missing=$(awk 'NR == FNR { line[++n] = $0; next }
  i < n && $0 == line[i + 1] { ++i }
  END { if (i < n) print line[i + 1] }' "$work/excerpts" "$work/example")
if [ ! -s "$work/excerpts" ]; then
  echo "$doc: no excerpts of $example"
  status=1
elif [ -n "$missing" ]; then
  echo "$doc: its excerpts of $example are not that file's lines in order; first not found:"
  echo "  $missing"
  status=1
fi
exit $status
