#!/usr/bin/env bash
# Builds the fuzz target for a scene file's whole road through the host (read, map in, the
# plugin's command, map out, write, read again) with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a while (default 60 s) on a corpus seeded with the project's own scenes.
#   bash fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz
mkdir -p "$out/corpus"
cli=emulator/cli
# The plugin the command comes from: the x64 build's (scripts/test.sh builds it first).
plugins=$PWD/build/x64/plugins
[ -d "$plugins" ] || cmake --build --preset x64 --target plugin_folder
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$cli" -Iemulator/gltf -Iemulator/include -Iemulator/src -Ihost -DREGROUP_BUILD_PLUGINS="\"$plugins\"")
# Every source of the emulator, the glTF library and the command-line host but its main().
sources=(fuzz/gltf_road_fuzzer.cpp emulator/src/*.cpp emulator/gltf/*.cpp)
for f in "$cli"/*.cpp; do [ "$f" = "$cli/main.cpp" ] || sources+=("$f"); done
if [ ! -x "$out/gltf_road_fuzzer" ] || [ -n "$(find "$cli" fuzz emulator/gltf emulator/src emulator/include -newer "$out/gltf_road_fuzzer" -name '*.[ch]pp')" ]; then
  echo "building $out/gltf_road_fuzzer"
  clang++ "${flags[@]}" "${sources[@]}" -ltiff -ldl -o "$out/gltf_road_fuzzer"
fi
# Seeds: the sample street (its buffer embedded, so that it loads without its .bin) and a few
# small shapes.
python3 - "$out/corpus" <<'PY'
import base64, json, os, sys
d = sys.argv[1]
street = json.load(open("samples/street/street.gltf"))
data = open("samples/street/street.bin", "rb").read()
street["buffers"] = [{"byteLength": len(data), "uri": "data:application/octet-stream;base64," + base64.b64encode(data).decode()}]
open(os.path.join(d, "street.gltf"), "w").write(json.dumps(street))
open(os.path.join(d, "tiny.gltf"), "w").write('{"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"children":[1]},{"name":"a"}]}')
open(os.path.join(d, "anim.gltf"), "w").write('{"asset":{"version":"2.0"},"nodes":[{"rotation":[0,0,0,1]}],"animations":[{"channels":[{"sampler":0,"target":{"node":0,"path":"rotation"}}],"samplers":[{"input":0,"output":0}]}]}')
PY
REGROUP_FUZZ_PLUGINS="$plugins" ASAN_OPTIONS=detect_leaks=1 "$out/gltf_road_fuzzer" "$out/corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/"
