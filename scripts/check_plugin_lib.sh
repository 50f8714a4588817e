#!/usr/bin/env bash
# Checks a built plugin library against the rules a host plugin must keep:
#   - exactly one exported dynamic symbol, c4d_main;
#   - no needed shared library but the C runtime (and the dynamic loader): no libstdc++,
#     no libgcc_s, nothing else;
#   - no allocator imported (malloc, calloc, realloc, free and their kin, operator new and
#     delete) and nothing of the C++ runtime (mangled C++ symbols, exception and unwinding
#     support, guard variables, pure-virtual handler).
# Usage: check_plugin_lib.sh LIBRARY...
# Exits 0 when every library passes; otherwise prints each violation and exits 1 (2 for a
# usage error or an unreadable file).
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $(basename "$0") LIBRARY..." >&2
  exit 2
fi
for tool in nm readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$(basename "$0"): '$tool' not found (install binutils)" >&2
    exit 2
  fi
done

status=0
fail() {
  echo "$lib: $*" >&2
  status=1
}

for lib in "$@"; do
  if [ ! -r "$lib" ]; then
    echo "$lib: cannot read the file" >&2
    exit 2
  fi
  if ! header=$(readelf -h "$lib" 2>&1) || ! grep -q 'Type: *DYN' <<<"$header"; then
    echo "$lib: not an ELF shared library" >&2
    exit 2
  fi

  # 1. Exactly one exported symbol: c4d_main, a function.
  exported=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $2 " " $3 }')
  names=$(awk '{ print $2 }' <<<"$exported" | sed '/^$/d' | sort -u)
  if [ "$names" != "c4d_main" ]; then
    count=$(grep -c . <<<"$names")
    fail "exports must be exactly 'c4d_main'; found $count: $(head -n 8 <<<"$names" | tr '\n' ' ')$([ "$count" -gt 8 ] && echo '...')"
  elif ! grep -qx '[TtW] c4d_main' <<<"$exported"; then
    fail "c4d_main is exported but is not a function: $exported"
  fi

  # 2. Needed libraries: the C runtime and the dynamic loader only.
  while read -r needed; do
    [ -z "$needed" ] && continue
    case "$needed" in
      libc.so.*|ld-linux.so.*|ld-linux-x86-64.so.*) ;;
      *) fail "needs '$needed'; only the C runtime (libc) is allowed" ;;
    esac
  done < <(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')

  # 3. Undefined references: no allocator, nothing of the C++ runtime.
  while read -r sym; do
    [ -z "$sym" ] && continue
    base=${sym%%@*}
    case "$base" in
      malloc|calloc|realloc|reallocarray|free|memalign|posix_memalign|aligned_alloc|valloc|pvalloc|strdup|strndup)
        fail "imports the allocator function '$sym'; memory must come from the host" ;;
      _Znw*|_Zna*|_Zdl*|_Zda*)
        fail "imports C++ operator new/delete '$sym'; memory must come from the host" ;;
      _Z*)
        fail "imports the C++ symbol '$sym' (C++ runtime)" ;;
      __cxa_finalize|__cxa_atexit) ;;  # part of the C runtime
      __cxa_*|__gxx_personality*|_Unwind_*|__gcc_personality*)
        fail "imports the C++ runtime/unwinder symbol '$sym'" ;;
    esac
  done < <(nm -D --undefined-only "$lib" | awk '{ print $NF }')
done

if [ $status -eq 0 ]; then
  echo "$(basename "$0"): $* pass the plugin library rules"
fi
exit $status
