#!/usr/bin/env bash
# The main job: installs what is missing, builds the release configuration, writes a demo matrix
# and signal, renders the signal through the matrix with pelmark-render, installs the VST3
# plug-in into ~/.vst3, where Linux VST3 hosts look for it, and the standalone app into
# ~/.local/bin (with an entry in the desktop's application menu).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$(nproc)" --target pelmark-demo pelmark-render pelmark-bench pelmarkmt_VST3 \
    pelmarkmt_Standalone

mkdir -p demo
build/release/Tools/pelmark-demo demo
# The room's convolution peaks far above full scale (about +16 dBFS): the render is normalised
# to a peak of -1 dBFS, so that the first thing a user hears is clean in any player.
build/release/Tools/pelmark-render --matrix demo/demo-matrix.wav --input demo/demo-input.wav \
    --output demo/demo-output.wav --normalise -1

bundle=build/release/Source/pelmarkmt_artefacts/Release/VST3/pelmarkmt.vst3
if [ -d "$bundle" ]; then
    mkdir -p "$HOME/.vst3"
    rm -rf "$HOME/.vst3/pelmarkmt.vst3"
    cp -r "$bundle" "$HOME/.vst3/"
    echo "Installed the plug-in: $HOME/.vst3/pelmarkmt.vst3"
fi
app=build/release/Source/pelmarkmt_artefacts/Release/Standalone/pelmarkmt
if [ -x "$app" ]; then
    mkdir -p "$HOME/.local/bin" "$HOME/.local/share/applications"
    install -m 755 "$app" "$HOME/.local/bin/pelmarkmt"
    printf '%s\n' "[Desktop Entry]" "Type=Application" "Name=Pelmark" \
        "Comment=Real-time multichannel matrix convolver" "Exec=$HOME/.local/bin/pelmarkmt" \
        "Terminal=false" "Categories=AudioVideo;Audio;" >"$HOME/.local/share/applications/pelmarkmt.desktop"
    echo "Installed the standalone app: $HOME/.local/bin/pelmarkmt (menu entry: Pelmark)"
fi
echo "Demo output (4 channels, the demo signal heard at four positions of a synthetic room):"
echo "  $(pwd)/demo/demo-output.wav"
