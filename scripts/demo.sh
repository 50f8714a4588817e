#!/usr/bin/env bash
# Sets up, builds the 64-bit preset, makes the sample street scene and runs the plugin's
# command on it through the command-line host: prints the tree before and after, and writes
# the result to out/street-regrouped.gltf (and out/street-regrouped.glb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset x64 >/dev/null
cmake --build --preset x64 --target regroup-host plugin_folder
python3 samples/make_scenes.py street out/sample
host=build/x64/emulator/cli/regroup-host
echo
"$host" plugins
echo
"$host" run out/sample/street.gltf --undo -o out/street-regrouped.gltf
"$host" run out/sample/street.gltf --quiet -o out/street-regrouped.glb >/dev/null
echo "also written: out/street-regrouped.glb"
