#!/bin/sh
# Installs what is missing, builds both plug-ins in Release and installs
# them for the current user: ~/.vst3 (VST3) and ~/.vst (VST2).
set -e
cd "$(dirname "$0")"

./tools/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZSP_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)" --target QK71Beatloom_VST3 QK71Beatloom_VST zsp_demo zsp_render

ARTEFACTS=build/release/plugin/QK71Beatloom_artefacts/Release
mkdir -p "$HOME/.vst3" "$HOME/.vst"
rm -rf "$HOME/.vst3/QK71 Beatloom.vst3"
cp -R "$ARTEFACTS/VST3/QK71 Beatloom.vst3" "$HOME/.vst3/"
cp "$ARTEFACTS/VST/QK71 Beatloom.so" "$HOME/.vst/"

# The demo instruments go into each plug-in's default instruments folder:
# the folder beside the plug-in file, named after it with ".instruments".
VST3_INSTRUMENTS="$HOME/.vst3/QK71 Beatloom.vst3/Contents/x86_64-linux/QK71 Beatloom.instruments"
VST2_INSTRUMENTS="$HOME/.vst/QK71 Beatloom.instruments"
for folder in "$VST3_INSTRUMENTS" "$VST2_INSTRUMENTS"; do
    mkdir -p "$folder"
    cp -R build/release/demo/. "$folder/"
done

# A few bars of the demo, played through the installed VST3 plug-in.
build/release/tools/render/zsp_render --plugin "$HOME/.vst3/QK71 Beatloom.vst3" \
    --instrument "$VST3_INSTRUMENTS/Beatloom Demo.zse" --out build/demo.wav

echo "Installed: $HOME/.vst3/QK71 Beatloom.vst3"
echo "Installed: $HOME/.vst/QK71 Beatloom.so"
echo "Demo instruments: $VST3_INSTRUMENTS"
echo "                  $VST2_INSTRUMENTS"
echo "Demo rendering: $(pwd)/build/demo.wav"
