#!/usr/bin/env bash
# Sets everything up, builds both widths and the sanitizer build, runs every test in each, and
# runs the whole-road glTF fuzz target for a short while (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
REGROUP_NEED_VALIDATOR=1 bash scripts/setup.sh
# The third-party sample scenes lie beside the project, not in it: their tests skip without them.
if [ ! -d ../shared/gltf-samples ]; then
  echo "note: ../shared/gltf-samples is not there: the tests on third-party sample files will be skipped"
fi
for preset in x64 x86 asan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
# A short run of the glTF whole-road glTF fuzz target (libFuzzer, with sanitizers).
echo "=== fuzz ==="
bash fuzz/run.sh "${FUZZ_SECONDS:-30}"
echo "all tests passed in x64, x86 and asan; the fuzz run found nothing"
