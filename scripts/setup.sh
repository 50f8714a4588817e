#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian (bookworm) machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# libsimdjson-dev only feeds the glTF benchmarks' floor (64-bit): Debian's i386 package
# conflicts with it and nothing of the 32-bit build needs it. gltfpack and time (/usr/bin/time)
# are for bench/gltf_bench.sh: a peer to compare with, and the peak memory of each program.
need_pkgs=(
  build-essential g++-multilib cmake ninja-build pkg-config
  libgtest-dev googletest libbenchmark-dev
  libtiff-dev libtiff-dev:i386 libc6-dev:i386 libstdc++-12-dev:i386
  qemu-user
  nlohmann-json3-dev rapidjson-dev libcli11-dev
  libsimdjson-dev
  clang libclang-rt-14-dev
  python3 file binutils
  gltfpack time
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  fresh_arch=1
fi

missing=()
for p in "${need_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian on this machine; install Debian's only when absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ] || [ -n "${fresh_arch:-}" ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node tools for the glTF checks (validator) and the comparison benchmark.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tools/package.json" ] && { [ ! -d "$here/tools/node_modules/gltf-validator" ] ||
                                          [ ! -x "$here/tools/node_modules/.bin/gltf-transform" ]; }; then
  if ! (cd "$here/tools" && npm install --no-audit --no-fund --loglevel=error); then
    # The test command needs the validator (REGROUP_NEED_VALIDATOR=1): without it the checks of
    # written files would only be skipped.
    if [ -n "${REGROUP_NEED_VALIDATOR:-}" ]; then
      echo "setup: npm install failed: the glTF validator the tests need is missing" >&2
      exit 1
    fi
    echo "setup: npm install failed (glTF validator checks will be skipped)" >&2
  fi
fi
# glTF-Transform and the image library under it ask for Node.js 20 or newer; Debian 12's own is 18.
if command -v node >/dev/null 2>&1 && [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "setup: Node.js $(node --version) is older than 20: glTF-Transform in bench/gltf_bench.sh may not run (the tests do not need it)" >&2
fi
echo "setup: done"
