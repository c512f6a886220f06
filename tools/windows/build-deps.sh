#!/bin/sh
# Builds zlib, libpng, libjpeg-turbo and giflib for 64-bit Windows from Debian's
# source packages into the given folder (static libraries and headers).
# Debian's JUCE has no copies of these libraries, and the build machine's
# own are Linux libraries. A second run with the same versions does nothing.
#   tools/windows/build-deps.sh build/windows/deps
set -e

PREFIX="$1"
[ -n "$PREFIX" ] || { echo "usage: $0 <prefix>" >&2; exit 2; }
mkdir -p "$PREFIX"
PREFIX="$(cd "$PREFIX" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
TOOLCHAIN="$HERE/../../cmake/mingw-w64-x86_64.cmake"
CC=x86_64-w64-mingw32-gcc-posix
AR=x86_64-w64-mingw32-gcc-ar-posix
JOBS="${JOBS:-$(nproc)}"
STAMP="$PREFIX/versions"

# The versions are part of the stamp: a new Debian revision rebuilds.
versions="$(for p in zlib libpng1.6 libjpeg-turbo giflib; do
    printf '%s ' "$p=$(apt-cache showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)"
done)"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$versions" ] \
   && [ -f "$PREFIX/lib/libz.a" ] && [ -f "$PREFIX/lib/libpng.a" ] && [ -f "$PREFIX/lib/libjpeg.a" ] \
   && [ -f "$PREFIX/lib/libgif.a" ]; then
    exit 0
fi

SRC="$PREFIX/src"
rm -rf "$SRC" "$PREFIX/include" "$PREFIX/lib"
mkdir -p "$SRC" "$PREFIX/include" "$PREFIX/lib"

# apt-get source unpacks and applies Debian's patches. A source version only
# in the security archive may be missing from a mirror: then bookworm's.
fetch() {
    (cd "$SRC" && { apt-get source -q "$1" >/dev/null 2>&1 || apt-get source -q "$1/bookworm" >/dev/null; })
    find "$SRC" -maxdepth 1 -type d -name "$2*" | head -1
}

# zlib, libpng and giflib: their C files compiled into static libraries
# (Debian's zlib source has no Windows makefile).
compile_all() {
    out="$1"; shift
    mkdir -p "$out"
    for f in "$@"; do
        "$CC" -O2 $CFLAGS -c "$f" -o "$out/$(basename "$f" .c).o" &
    done
    wait
    for f in "$@"; do
        [ -f "$out/$(basename "$f" .c).o" ] || { echo "failed to compile $f" >&2; exit 1; }
    done
}

dir="$(fetch zlib zlib-)"
CFLAGS="-I$dir" compile_all "$SRC/z-obj" "$dir"/adler32.c "$dir"/compress.c "$dir"/crc32.c "$dir"/deflate.c \
    "$dir"/gzclose.c "$dir"/gzlib.c "$dir"/gzread.c "$dir"/gzwrite.c "$dir"/infback.c "$dir"/inffast.c \
    "$dir"/inflate.c "$dir"/inftrees.c "$dir"/trees.c "$dir"/uncompr.c "$dir"/zutil.c
"$AR" rcs "$PREFIX/lib/libz.a" "$SRC"/z-obj/*.o
cp "$dir/zlib.h" "$dir/zconf.h" "$PREFIX/include/"

# libpng with its stock configuration header.
dir="$(fetch libpng1.6 libpng1.6-)"
cp "$dir/scripts/pnglibconf.h.prebuilt" "$dir/pnglibconf.h"
CFLAGS="-I$dir -I$PREFIX/include" compile_all "$SRC/png-obj" $(for f in png pngerror pngget pngmem pngpread \
    pngread pngrio pngrtran pngrutil pngset pngtrans pngwio pngwrite pngwtran pngwutil; do echo "$dir/$f.c"; done)
"$AR" rcs "$PREFIX/lib/libpng.a" "$SRC"/png-obj/*.o
cp "$dir/png.h" "$dir/pngconf.h" "$dir/pnglibconf.h" "$PREFIX/include/"

# libjpeg-turbo: static, without the SIMD code (that would need NASM).
# JUCE's loader also includes the internal header.
dir="$(fetch libjpeg-turbo libjpeg-turbo-)"
cmake -S "$dir" -B "$SRC/jpeg-build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
      -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build "$SRC/jpeg-build" -j"$JOBS" --target jpeg-static >/dev/null
cp "$SRC/jpeg-build/libjpeg.a" "$PREFIX/lib/"
cp "$dir/jpeglib.h" "$dir/jmorecfg.h" "$dir/jerror.h" "$dir/jpegint.h" "$SRC/jpeg-build/jconfig.h" "$PREFIX/include/"
# JUCE includes jpeglib.h inside a namespace of its own, after windows.h, and
# names that namespace's "boolean": declare it there too (the same type,
# unsigned char, that rpcndr.h declares globally).
sed -i 's|^#ifndef __RPCNDR_H__ .*|#if 1 /* also after rpcndr.h: JUCE includes this inside a namespace */|' "$PREFIX/include/jconfig.h"

# giflib: the library's C files (the encoder too, which the tests use), not
# its utilities.
dir="$(fetch giflib giflib-)"
CFLAGS="-I$dir" compile_all "$SRC/gif-obj" $(for f in dgif_lib egif_lib gifalloc gif_err gif_hash \
    openbsd-reallocarray; do echo "$dir/$f.c"; done)
"$AR" rcs "$PREFIX/lib/libgif.a" "$SRC"/gif-obj/*.o
cp "$dir/gif_lib.h" "$PREFIX/include/"

rm -rf "$SRC"
printf '%s' "$versions" > "$STAMP"
