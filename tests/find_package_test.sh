#!/bin/sh
# find_package(SysWatch COMPONENTS exporter) from an install of this build:
# found when prometheus-cpp's package is there; else the refusal names what
# is missing (prometheus-cpp, or an exporter never built), not only that
# SysWatch_FOUND was set to FALSE.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(FindSysWatch LANGUAGES CXX)
find_package(SysWatch CONFIG REQUIRED COMPONENTS exporter)
CMAKE
# configure NAME ARGS...: configures the project in a folder of its own.
configure() {
  name=$1
  shift
  cmake -S "$work/project" -B "$work/$name" -DCMAKE_PREFIX_PATH="$work/prefix" "$@" \
    >"$work/$name.out" 2>&1
}
if [ -n "$(find "$work/prefix" -name SysWatchExporterTargets.cmake)" ]; then
  configure found || { cat "$work/found.out"; echo "the exporter was not found"; exit 1; }
  expected="its component exporter needs prometheus-cpp, whose CMake package"
  set -- -DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON
else
  expected="its component exporter is not there: this SysWatch was built without the exporter"
  set --
fi
if configure missing "$@"; then
  echo "found without prometheus-cpp"
  exit 1
fi
tr -s ' \n' '  ' <"$work/missing.out" | grep -qF "$expected" ||
  { cat "$work/missing.out"; echo "no reason naming what is missing"; exit 1; }
