#!/usr/bin/env bash
# Checks what a packager and a host team get: a build of the module and the
# host library with the other parts switched off; the Debian package, made
# from the plain build in BUILD_DIR (default build); an install to a staging
# prefix, moved elsewhere and run from there; then the package installed on
# this machine, syswatch-host and the example host run from the installed
# files only, and the package removed again, leaving nothing behind.
# Installs and removes the package "syswatch": run as root (or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
work=$(mktemp -d)
package=syswatch
prefix=/usr

step() { printf -- '--- %s\n' "$1"; }
fail() {
  echo "package-check.sh: $1" >&2
  exit 1
}
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "installing the package needs root or sudo"
  sudo="sudo"
fi
apt() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -y -qq "$@" >"$work/apt.log" 2>&1 ||
    fail "apt-get $*: $(tail -n 1 "$work/apt.log")"
}
installed() { [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]; }

remove_package() {
  if installed; then apt purge "$package"; fi
}
cleanup() {
  remove_package
  rm -rf "$work"
}

# Fails unless the output of a host (given as its command) ends with the
# module's thread report.
expect_report() {
  local out=$work/out
  "$@" </dev/null >"$out" 2>"$work/err" || fail "$* failed: $(tail -n 1 "$work/err")"
  grep -q '{"op":"thread_info","payload":\[{' "$out" || fail "$* printed no thread report"
}

# Fails unless every folder of an installed tree is 0755 and every file 0644,
# or 0755 in bin/, whatever the installer's umask: reads lines "MODE PATH",
# MODE as ls writes it.
expect_modes() {
  local what=$1 mode path want bad=""
  while read -r mode path _; do
    case $mode in
      l*) continue ;;
      d*) want=drwxr-xr-x ;;
      *) case /$path in */bin/*) want=-rwxr-xr-x ;; *) want=-rw-r--r-- ;; esac ;;
    esac
    [ "$mode" = "$want" ] || bad="$bad $path ($mode, not $want)"
  done
  [ -z "$bad" ] || fail "$what has wrong modes:$bad"
}

packager_build() {
  step "module and host library alone, with only RapidJSON of the dependencies"
  local dir=$work/packager
  local off=()
  for p in GTest GMock benchmark CLI11 Curses Python3; do off+=("-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON"); done
  cmake -S . -B "$dir" --no-warn-unused-cli -DSYSWATCH_BUILD_TESTS=OFF -DSYSWATCH_BUILD_HOST=OFF \
    "${off[@]}" >/dev/null
  local stage=$work/packager-stage
  # An install before the build must refuse, saying why, and copy nothing.
  if cmake --install "$dir" --prefix "$stage" >"$work/install.log" 2>&1; then
    fail "cmake --install installed a tree not built"
  fi
  grep -q "is not built" "$work/install.log" ||
    fail "cmake --install of a tree not built did not say why"
  [ ! -e "$stage" ] || fail "cmake --install of a tree not built copied files"
  cmake --build "$dir" -j "$jobs" >/dev/null
  cmake --install "$dir" --prefix "$stage" >/dev/null
  [ ! -e "$stage/bin" ] || fail "a build without syswatch-host installed a program"
}

debian_package() {
  step "Debian package from $build_dir"
  cmake -S . -B "$build_dir" -DCMAKE_INSTALL_PREFIX="$prefix" -DSYSWATCH_BUILD_HOST=ON >/dev/null
  cmake --build "$build_dir" -j "$jobs" >/dev/null
  rm -f "$build_dir"/"$package"_*.deb
  # Under umask 0, as a packager's shell may have it.
  (cd "$build_dir" && umask 0 && cpack -G DEB >"$work/cpack.log" 2>&1) ||
    fail "cpack failed: $(tail -n 3 "$work/cpack.log")"
  ! grep -q -i warning "$work/cpack.log" || fail "cpack warns: $(grep -i -m 1 -A 2 warning "$work/cpack.log")"
  deb=$(compgen -G "$build_dir/${package}_*.deb") || fail "cpack made no package"
  local contents
  contents=$(dpkg-deb -c "$deb")
  awk '{ print $1, $6 }' <<<"$contents" | expect_modes "$deb"
  local shlibs version files
  shlibs=$(dpkg-deb -I "$deb" shlibs)
  version=$(dpkg-deb -f "$deb" Version)
  files="/bin/syswatch-host /syswatch/libModuleSysWatch.so /libqelhost.so.1 /man1/syswatch-host.1.gz
    /include/syswatch/module/ModuleBase.h /SysWatchConfig.cmake /SysWatchConfigVersion.cmake /syswatch.pc"
  local want="libqelhost 1 $package (= $version)"
  # With the exporter (built when prometheus-cpp is there): its library, its
  # declarations, its CMake and pkg-config files and the rules.
  if grep -q -F /libsyswatch_exporter.so.1 <<<"$contents"; then
    want+=$'\n'"libsyswatch_exporter 1 $package (= $version)"
    files+=" /include/syswatch/exporter/Endpoint.h /SysWatchExporterTargets.cmake
      /syswatch-exporter.pc /syswatch/libsyswatch-host-metrics.so /prometheus/syswatch-rules.yml"
  fi
  # With the hot-threads sampler (built when libdw is there): its library,
  # its declarations, its CMake and pkg-config files.
  if grep -q -F /libsyswatch_hotthreads.so.1 <<<"$contents"; then
    want+=$'\n'"libsyswatch_hotthreads 1 $package (= $version)"
    files+=" /include/syswatch/hotthreads/Sampler.h /SysWatchHotThreadsTargets.cmake
      /syswatch-hotthreads.pc /syswatch/libsyswatch-host-hot.so"
  fi
  [ "$shlibs" = "$want" ] || fail "$deb's shlibs file names other libraries than its own: $shlibs"
  for file in $files; do
    grep -q -F -- "$file" <<<"$contents" || fail "$deb has no $file"
  done
  dpkg-deb -f "$deb" Package Version Depends
  printf 'size %s bytes, installed %s KiB\n' "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
}

# Fails unless the syswatch.pc that pkg-config finds (with PKG_CONFIG_PATH as
# given, and extra options) names the files of the install at PREFIX by plain
# absolute paths: no "..", ".", "//" nor relative part.
expect_pc_paths() {
  local prefix=$1
  shift
  local var value
  for var in prefix libdir includedir module; do
    value=$(pkg-config "$@" --variable="$var" syswatch) || fail "pkg-config finds no syswatch.pc"
    [[ $value == /* && /$value/ != *"/../"* && /$value/ != *"/./"* && $value != *//* ]] ||
      fail "syswatch.pc's $var is not a plain absolute path: $value"
    [ -e "$value" ] || fail "syswatch.pc's $var names nothing: $value"
  done
  [ "$(pkg-config "$@" --variable=prefix syswatch)" = "$prefix" ] ||
    fail "syswatch.pc's prefix is not $prefix"
}

# An install to one prefix, moved to another: the program and the headers
# work from there; the pkg-config file names the files of its install by
# plain paths, and the moved ones given the new prefix.
relocated_install() {
  step "install to a staging prefix under umask 0, moved, run from there"
  (umask 0 && cmake --install "$build_dir" --prefix "$work/stage" >/dev/null)
  local pcdir
  pcdir=$(dirname "$(find "$work/stage" -name syswatch.pc)")
  PKG_CONFIG_PATH=$pcdir expect_pc_paths "$work/stage"
  mv "$work/stage" "$work/moved"
  local moved=$work/moved
  (cd "$moved" && find . -printf '%M %p\n') | expect_modes "cmake --install's tree"
  expect_report "$moved/bin/syswatch-host" send '{"op":"thread_info"}'
  expect_report "$moved/bin/syswatch-host" simulate --duration 600
  # The metrics plug-in found beside the moved module, the exporter above it.
  if [ -n "$(find "$moved" -name 'libsyswatch-host-metrics.so')" ]; then
    expect_report "$moved/bin/syswatch-host" simulate --duration 60 --openmetrics "$work/moved.om"
    grep -q '^# EOF$' "$work/moved.om" || fail "the moved install's OpenMetrics file is incomplete"
  fi
  local include=$moved/include/syswatch
  while IFS= read -r -d '' header; do
    c++ -std=c++17 -fsyntax-only -I"$include" -include "$header" -x c++ /dev/null ||
      fail "$header does not compile on its own"
  done < <(find "$include" -name '*.h' -print0)
  PKG_CONFIG_PATH=$moved${pcdir#"$work/stage"} expect_pc_paths "$moved" --define-variable=prefix="$moved"
}

# Builds examples/minimal-host in a folder of its own, from the installed
# files only, runs it and checks it with the installed check-host; extra
# arguments go to its configure step.
example_host() {
  local dir=$1
  shift
  cmake -S examples/minimal-host -B "$dir" "$@" >/dev/null
  cmake --build "$dir" >/dev/null
  local libs
  libs=$(ldd "$dir/minimal-host")
  grep -q -E "libqelhost.so.1 => (/usr)?/lib/" <<<"$libs" || fail "$dir/minimal-host links no installed libqelhost"
  if [[ " $* " == *" -DMINIMAL_HOST_METRICS=ON "* ]]; then
    grep -q -E "libsyswatch_exporter.so.1 => (/usr)?/lib/" <<<"$libs" ||
      fail "$dir/minimal-host links no installed exporter"
    expect_report "$dir/minimal-host" --metrics 127.0.0.1:0
  else
    # A host that does not link the exporter gains no dependency from it.
    ! grep -q -E "syswatch_exporter|prometheus|libssl" <<<"$libs" ||
      fail "$dir/minimal-host links the exporter's libraries"
    # Nor from the hot-threads sampler.
    ! grep -q -E "syswatch_hotthreads|libdw|libprotobuf" <<<"$libs" ||
      fail "$dir/minimal-host links the hot-threads sampler's libraries"
    expect_report "$dir/minimal-host"
  fi
  "$prefix/bin/syswatch-host" check-host "$dir/minimal-host" >/dev/null ||
    fail "check-host finds $dir/minimal-host incomplete"
}

installed_package() {
  step "apt-get install $deb"
  ! installed || fail "$package is installed on this machine already; remove it first"
  trap cleanup EXIT
  apt install "$(realpath -- "$deb")"
  local host=$prefix/bin/syswatch-host
  [ "$("$host" --version)" = "syswatch-host $(dpkg-query -W -f='${Version}' "$package")" ] ||
    fail "syswatch-host --version does not print the package's version"
  step "$host --duration 8"
  expect_report "$host" --duration 8
  step "$host simulate --duration 3600"
  expect_report "$host" simulate --duration 3600
  if [ -e "$prefix/lib/$(gcc -print-multiarch)/libsyswatch_exporter.so.1" ]; then
    step "$host simulate --openmetrics (the metrics plug-in)"
    expect_report "$host" simulate --duration 60 --openmetrics "$work/installed.om"
  fi
  expect_pc_paths "$prefix"
  step "examples/minimal-host through the CMake package and through pkg-config"
  example_host "$work/example-cmake"
  example_host "$work/example-pkg-config" -DMINIMAL_HOST_PKG_CONFIG=ON
  if [ -e "$prefix/lib/$(gcc -print-multiarch)/libsyswatch_exporter.so.1" ]; then
    step "examples/minimal-host with the exporter, through both"
    example_host "$work/example-metrics-cmake" -DMINIMAL_HOST_METRICS=ON
    example_host "$work/example-metrics-pkg-config" -DMINIMAL_HOST_PKG_CONFIG=ON -DMINIMAL_HOST_METRICS=ON
  fi
}

removed_package() {
  step "apt-get purge $package"
  local files=$work/files
  dpkg-query -L "$package" >"$files"
  apt purge "$package"
  while IFS= read -r path; do
    [ "$path" = "/." ] && continue
    # Folders such as /usr/bin stay, owned by other packages.
    if [ -e "$path" ] && { [ ! -d "$path" ] || ! dpkg-query -S "$path" >/dev/null 2>&1; }; then
      fail "$path is left after removing $package"
    fi
  done <"$files"
  local cache
  cache=$(ldconfig -p)
  ! grep -q libqelhost <<<"$cache" || fail "libqelhost is still in the linker cache"
}

trap 'rm -rf "$work"' EXIT
packager_build
debian_package
relocated_install
installed_package
removed_package
step "package check passed"
