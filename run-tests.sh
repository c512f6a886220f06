#!/bin/sh
# Builds everything and runs every test: first in Release, then again with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets for
# a bounded run, then the Windows build (MinGW-w64) under Wine.
#   ./run-tests.sh                      everything
#   ./run-tests.sh windows [ctest args] the Windows stage alone, e.g. -R RenderTool
#                                       (build/release must exist for the renders it compares)
set -e
cd "$(dirname "$0")"

./tools/install-deps.sh

JOBS="$(nproc)"

run_suite() {
    build_dir="$1"
    shift
    cmake -S . -B "$build_dir" "$@"
    cmake --build "$build_dir" -j"$JOBS"
    # Tests that open windows need a display; they never see the real HOME
    # (the test definitions point it at a folder inside the build).
    (cd "$build_dir" && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --no-tests=error -j"$JOBS")
}

# The test option is given explicitly: ./install.sh configures build/release
# without tests, and a cached OFF must not leave nothing to run.
if [ "$1" != windows ]; then
    run_suite build/release -DCMAKE_BUILD_TYPE=Release -DZSP_BUILD_TESTS=ON -DZSP_SANITIZE=OFF
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZSP_BUILD_TESTS=ON -DZSP_SANITIZE=ON
fi

# The two fuzz targets, built with clang, libFuzzer and the sanitizers, then
# each run a fixed number of times from the seeds (with a time cap each, so
# a slow machine still takes at most about a minute): a change that stops
# them building or makes them fail on the seeds fails here.
run_fuzz() {
    cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZSP_FUZZ=ON -DZSP_SANITIZE=ON
    cmake --build build/fuzz -j"$JOBS" --target zsp_fuzz_instrument_file zsp_fuzz_processor zsp_fuzz_seeds
    for target in instrument_file:1000 processor:500; do
        name="${target%%:*}"
        corpus="build/fuzz/corpus-$name"
        rm -rf "$corpus"
        build/fuzz/tests/fuzz/zsp_fuzz_seeds "$corpus"
        build/fuzz/tests/fuzz/zsp_fuzz_"$name" -seed=1 -max_len=65536 -runs="${target##*:}" \
            -max_total_time=25 -print_final_stats=1 "$corpus"
    done
}
if [ "$1" != windows ]; then
    run_fuzz
fi

# Windows: the same tree cross-built for 64-bit Windows and tested under
# Wine. The reference render and the demo rendering are compared with the
# Release build's (build/release) of this same run.
run_windows() {
    windows_dir="$(pwd)/build/windows"
    ./tools/windows/build-deps.sh "$windows_dir/deps"
    cmake -S . -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64-x86_64.cmake" \
          -DZSP_WINDOWS_DEPS="$windows_dir/deps" -DZSP_LINUX_BUILD_DIR="$(pwd)/build/release" \
          -DCMAKE_BUILD_TYPE=Release -DZSP_BUILD_TESTS=ON -DZSP_SANITIZE=OFF

    # One Wine prefix in the build, one persistent wineserver for the whole
    # stage. The null graphics driver: no test opens a window, none needs a
    # display. No .NET or HTML engine: making the prefix would offer to
    # download them.
    export WINEPREFIX="$windows_dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY
    ./tools/windows/prepare-wine-prefix.sh null
    # The editor tests put windows on a desktop, and the null driver has no
    # display: their program runs in a second prefix with Wine's X11 driver
    # (tests/CMakeLists.txt), on an Xvfb display of the stage's own, its
    # wineserver and services likewise started before the tests.
    display_prefix="$windows_dir/wineprefix-display"
    trap 'wineserver -k 2>/dev/null || true; WINEPREFIX="$display_prefix" wineserver -k 2>/dev/null || true' EXIT

    cmake --build "$windows_dir" -j"$JOBS"
    prepare_prefix="$(pwd)/tools/windows/prepare-wine-prefix.sh"
    (cd "$windows_dir" && xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
        display_prefix="$0"; prepare="$1"; shift
        WINEPREFIX="$display_prefix" "$prepare" x11
        status=0
        ctest --output-on-failure --no-tests=error -j4 "$@" || status=$?
        WINEPREFIX="$display_prefix" wineserver -k 2>/dev/null || true
        exit $status' "$display_prefix" "$prepare_prefix" "$@")
}
if [ "$1" = windows ]; then
    shift
    run_windows "$@"
    echo "The Windows tests passed under Wine."
    exit 0
fi
run_windows

echo "All tests passed (Release, ASan+UBSan, the fuzz targets and Windows under Wine)."
