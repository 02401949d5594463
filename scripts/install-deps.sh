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
  chromium
)
# The page tests run on the machine's Node.js and npm; Debian's only where
# there are none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  else
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' node modules, exactly as the lock file names them: again
# only when they are missing or the lock file changed since.
page="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/editor/page"
stamp="$page/node_modules/.orvik-lock.sha256"
wanted="$(sha256sum "$page/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  echo "Installing the page tests' node modules (npm ci in tests/editor/page)"
  # Without them the rest still builds and tests; the page test then fails
  # and says why.
  if (cd "$page" && npm ci --no-audit --no-fund); then
    echo "$wanted" > "$stamp"
  else
    echo "install-deps: npm ci failed in $page; the editor_page test will fail" >&2
  fi
fi
