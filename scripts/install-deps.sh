#!/usr/bin/env bash
# Installs what building, testing and demonstrating the module needs, from
# Debian's packages. Safe to run again.
set -euo pipefail
packages=(
  cmake make g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev libcli11-dev libncurses-dev
  gnuplot-nox sysstat procps python3 python3-psutil
  abigail-tools binutils
  dpkg-dev file pkg-config clang-format clang-tidy
  # The exporter (prometheus-cpp's core for the series, served by Boost.Asio
  # and Beast on OpenSSL, with zlib's gzip; its web configuration through
  # yaml-cpp and libcrypt's bcrypt), and what its tests run: Prometheus,
  # promtool, openssl for certificates, htpasswd for bcrypt hashes.
  prometheus-cpp-dev libboost-dev libssl-dev zlib1g-dev libyaml-cpp-dev libcrypt-dev
  prometheus openssl apache2-utils
  # The hot-threads sampler's symbols (elfutils' libdw), and the kernel's
  # profiler that its benchmark compares it with.
  libdw-dev linux-perf
  # Its profiles in pprof's format (protobuf, zlib), and Python's protobuf,
  # with which the tests read them against the schema.
  libprotobuf-dev protobuf-compiler zlib1g-dev python3-protobuf
  # The peer the exporter's benchmark scrapes beside it (bench/metrics_peer.py).
  prometheus-process-exporter
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  sudo="sudo"
fi
$sudo apt-get update -qq || true
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
