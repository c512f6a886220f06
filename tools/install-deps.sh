#!/bin/sh
# Installs the Debian 12 packages the build and the tests need, skipping
# those already present. Run as root.
set -e

PACKAGES="build-essential cmake pkg-config
juce-modules-source juce-tools fst-dev patch
libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxcomposite-dev
libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev libgl-dev
libpng-dev libjpeg-dev libgif-dev
googletest libgtest-dev libbenchmark-dev libfftw3-dev
clang libclang-rt-14-dev
xvfb xauth
fonts-dejavu-core
g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
wine wine64
dpkg-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# The Windows build compiles zlib, libpng, libjpeg-turbo and giflib from Debian's
# source packages (tools/windows/build-deps.sh): apt needs deb-src entries
# for the same archives as the binary ones.
SOURCES=/etc/apt/sources.list.d/zsp-debian-src.sources
need_update=""
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    cat > "$SOURCES" <<'SOURCES_END'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES_END
    need_update=yes
fi

if [ -n "$missing" ] || [ -n "$need_update" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    if [ -n "$missing" ]; then
        echo "Installing:$missing"
        # shellcheck disable=SC2086
        apt-get install -y -q --no-install-recommends $missing
    fi
fi
