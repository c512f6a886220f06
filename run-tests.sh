#!/bin/sh
# Builds everything and runs every test: first in Release, then again with
# AddressSanitizer and UndefinedBehaviorSanitizer.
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
run_suite build/release -DCMAKE_BUILD_TYPE=Release -DZSP_BUILD_TESTS=ON -DZSP_SANITIZE=OFF
run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZSP_BUILD_TESTS=ON -DZSP_SANITIZE=ON

echo "All tests passed (Release and ASan+UBSan)."
