#!/bin/sh
# Installs the Debian 12 packages the build and the tests need, skipping
# those already present. Run as root.
set -e

PACKAGES="build-essential cmake pkg-config
juce-modules-source juce-tools fst-dev
libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxcomposite-dev
libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev libgl-dev
libpng-dev libjpeg-dev
googletest libgtest-dev libbenchmark-dev libfftw3-dev
xvfb xauth
fonts-dejavu-core"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi
