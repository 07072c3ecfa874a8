#!/usr/bin/env bash
# Installs every Debian package the project needs; does nothing for those already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsdl2-dev libimgui-dev libgl-dev
  libgtest-dev googletest libbenchmark-dev
  fonts-dejavu-core
  xvfb xauth xdotool x11-apps imagemagick
  curl openssl ca-certificates python3
  fitsverify python3-astropy libxml2-utils
  liberfa-dev python3-ephem
  locales source-extractor
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
