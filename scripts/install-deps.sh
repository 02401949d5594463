#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the benchmarks and
# the fuzz targets need. Only what is missing is installed; needs root or
# sudo for that.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  juce-modules-source
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libjpeg-dev libfreetype-dev libfontconfig1-dev
  libasound2-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libgl-dev
  lv2-dev
  clang-19 libclang-rt-19-dev
  libfftw3-dev libebur128-dev
  jackd2 jalv libjack-jackd2-dev
  ardour
  libwebkit2gtk-4.0-dev libgtk-3-dev
  xvfb xauth imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
