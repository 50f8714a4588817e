#!/usr/bin/env bash
# Builds the scene-loader fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs
# it for a while (default 60 s) on a corpus seeded with the project's own scenes.
#   bash fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz
mkdir -p "$out/corpus"
cli=emulator/cli
flags=(-std=c++20 -O1 -g -Wno-ambiguous-reversed-operator -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-sanitize=pointer-overflow
       -include "$cli/rapidjson_config.hpp"
       -DTINYGLTF_USE_RAPIDJSON -DTINYGLTF_NO_STB_IMAGE -DTINYGLTF_NO_STB_IMAGE_WRITE -DTINYGLTF_NO_EXTERNAL_IMAGE
       -I"$cli" -Iemulator/gltf -Iemulator/include -Ihost -I/usr/include/rapidjson)
if [ ! -x "$out/gltf_load_fuzzer" ] || [ -n "$(find "$cli" fuzz emulator/gltf/node_cycle.cpp emulator/src/matrix.cpp emulator/include/emu/matrix.hpp -newer "$out/gltf_load_fuzzer" -name '*.[ch]pp')" ]; then
  echo "building $out/gltf_load_fuzzer"
  clang++ "${flags[@]}" fuzz/gltf_load_fuzzer.cpp emulator/src/matrix.cpp emulator/gltf/node_cycle.cpp "$cli"/gltf_check.cpp "$cli"/gltf_io.cpp \
    "$cli"/gltf_scene.cpp "$cli"/map_out.cpp -o "$out/gltf_load_fuzzer"
fi
# Seeds: the sample street (its buffer embedded, so that it loads without its .bin) and a few
# small shapes. (RapidJSON 1.1 offsets null pointers in its internal stack, harmlessly;
# that one check is off.)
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
ASAN_OPTIONS=detect_leaks=1 "$out/gltf_load_fuzzer" "$out/corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/"
