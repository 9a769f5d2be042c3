#!/usr/bin/env bash
# Installs build and test dependencies from Debian 12 packages, only when missing:
#
#   deps.sh [bench] [fuzz]
#
# The core set builds everything and runs the test suite. The tests also run nm (binutils),
# setsid (util-linux), the demo mkfifo (coreutils) and the formatting check clang-format, and
# the package test CPack with the file utility and dpkg-shlibdeps (dpkg-dev): listed so that a
# slimmed image gets them too. The interop suite starts HAProxy, nginx and squid itself, on free
# loopback ports with configurations of its own: it neither needs nor disturbs the system
# services their packages may start. `bench` adds what scripts/bench.sh needs (gnuplot draws its
# plot, strace counts system calls); `fuzz` what scripts/fuzz.sh needs (clang-14 and the
# libFuzzer runtime in libclang-rt-14-dev).
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libboost-dev libboost-system-dev libboost-thread-dev libboost-regex-dev libboost-date-time-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy clang-format
  haproxy nginx squid
  binutils util-linux coreutils
  dpkg-dev file
)
for group in "$@"; do
  case "$group" in
    bench) PACKAGES+=(gnuplot-nox strace) ;;
    fuzz) PACKAGES+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "deps.sh: unknown group $group (bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
