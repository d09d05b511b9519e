#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need, and only those that are missing.
set -euo pipefail

packages=(
  cmake g++ make
  libgtest-dev libgmock-dev
  libbenchmark-dev
  pkg-config libdw-dev libunwind-dev
  clang libclang-rt-14-dev
  libfltk1.3-dev xvfb xdotool xclip x11-apps x11-utils
  libcli11-dev nlohmann-json3-dev librsvg2-bin
  libmimalloc-dev
  chromium
  python3-dev pybind11-dev python3-numpy python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run this, then try again:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
