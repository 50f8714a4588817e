#!/usr/bin/env bash
# Sets everything up, builds both widths and the sanitizer build, and runs every test in each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for preset in x64 x86 asan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "all tests passed in x64, x86 and asan"
