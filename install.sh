#!/bin/sh
# Installs what is missing, builds both plug-ins in Release and installs
# them for the current user: ~/.vst3 (VST3) and ~/.vst (VST2).
set -e
cd "$(dirname "$0")"

./tools/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZSP_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)" --target QK71Beatloom_VST3 QK71Beatloom_VST

ARTEFACTS=build/release/plugin/QK71Beatloom_artefacts/Release
mkdir -p "$HOME/.vst3" "$HOME/.vst"
rm -rf "$HOME/.vst3/QK71 Beatloom.vst3"
cp -R "$ARTEFACTS/VST3/QK71 Beatloom.vst3" "$HOME/.vst3/"
cp "$ARTEFACTS/VST/QK71 Beatloom.so" "$HOME/.vst/"

echo "Installed: $HOME/.vst3/QK71 Beatloom.vst3"
echo "Installed: $HOME/.vst/QK71 Beatloom.so"
