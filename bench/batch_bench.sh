#!/usr/bin/env bash
# Times `regroup-host run` on many files at once (not part of the tests):
#   files/s    a folder of 200 generated scenes of 10^3 to 10^4 nodes plus the sample files of
#              SAMPLES, written below an output folder, with -j 1 and with -j 2; the speed-up
#              of two workers over one
#   fixed      the cost of a file that holds nearly nothing: a folder of TINY one-node files
#              run with -j 1, its wall time per file (a fresh host, the plugins loaded,
#              started and ended, the file read and written, the file handed to the worker
#              and its answer read; the worker itself is started once for all); beside it the
#              part of it that the worker's run itself reports (--json "seconds"), and what
#              a program started anew per file costs for the same file (`regroup-host run
#              FILE --json -q -o OUT` in a loop: the price of a worker that execs the program)
# Each figure is the best of REPEAT rounds (the machine is shared: the best is the one least
# disturbed); the rounds alternate -j 1 and -j 2 so that a busy spell falls on both alike.
#
# The scenes: samples/make_scenes.py large, node counts spread evenly from 1,000 to 10,000,
# materials a tenth of the nodes, nulls nested as deep as keeps them at most half of the nodes.
# Made once into out/bench-batch/ (again when samples/make_scenes.py changes).
#
#   bash bench/batch_bench.sh [--files N] [--tiny N] [--repeat R] [--host PATH] [--samples DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

files=200 tiny=200 repeat=5 host="" samples=/work/shared/gltf-samples
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --tiny) tiny=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --samples) samples=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$host" ]; then
  cmake --preset x64 >/dev/null
  cmake --build --preset x64 --target regroup-host plugin_folder >/dev/null
fi
host=${host:-build/x64/emulator/cli/regroup-host}

work=out/bench-batch
scenes=$work/scenes-$files
calc() { awk "BEGIN{print $1}"; }
depth_for() {
  local n=$1 d=1
  while [ $((1 + 10 * ((1 << d) - 1))) -le $((n / 2)) ]; do d=$((d + 1)); done
  echo "$d"
}

# ---- The files ------------------------------------------------------------------------------
if [ ! -f "$scenes/.made" ] || [ samples/make_scenes.py -nt "$scenes/.made" ]; then
  rm -rf "$scenes"
  mkdir -p "$scenes/generated"
  echo "making $files scenes in $scenes ..." >&2
  for ((i = 0; i < files; i++)); do
    n=$((1000 + (i * 9000 + (files - 1) / 2) / (files > 1 ? files - 1 : 1)))
    printf -v name "%03d-n%d" "$i" "$n"
    python3 samples/make_scenes.py large "$scenes/generated/$name" --nodes "$n" --materials $((n / 10)) \
      --depth "$(depth_for "$n")" --seed "$i" >/dev/null
  done
  if [ -d "$samples" ]; then
    mkdir -p "$scenes/samples"
    for d in "$samples"/*/; do cp -r "$d" "$scenes/samples/"; done
  fi
  touch "$scenes/.made"
fi
tinydir=$work/tiny-$tiny
if [ ! -f "$tinydir/.made" ]; then
  rm -rf "$tinydir"
  mkdir -p "$tinydir"
  for ((i = 0; i < tiny; i++)); do
    printf '{"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"name":"Root","children":[1]},{"name":"Leaf"}]}' \
      >"$tinydir/$(printf %03d "$i").gltf"
  done
  touch "$tinydir/.made"
fi
count=$(find "$scenes" -name '*.gltf' -o -name '*.glb' | wc -l)
nodes=$(find "$scenes/generated" -name '*.gltf' | sed 's/.*-n\([0-9]*\)\.gltf/\1/' | awk '{s+=$1} END {print s}')
bytes=$(du -sb "$scenes" | cut -f1)

# ---- Timing ---------------------------------------------------------------------------------
# Wall seconds of one run of "$@" (its output thrown away, its status ignored: a failed file
# shows in the counts below).
wall() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  calc "$EPOCHREALTIME - $t0"
}
best() { sort -g | head -1; }

out=$work/out
declare -A times
for ((r = 1; r <= repeat; r++)); do
  for j in 1 2; do
    rm -rf "$out"
    times[$j]+="$(wall "$host" run "$scenes" --out-dir "$out" -j $j) "
  done
  rm -rf "$out"
  times[tiny]+="$(wall "$host" run "$tinydir" --out-dir "$out" -j 1) "
done
# Whether every file ran (the figures are of a run that did all of them).
summary=$("$host" run "$scenes" -j 2 2>/dev/null | tail -1)

b1=$(printf '%s\n' ${times[1]} | best)
b2=$(printf '%s\n' ${times[2]} | best)
bt=$(printf '%s\n' ${times[tiny]} | best)

# The tiny files' own runs as the workers report them, and a program started per file.
rm -rf "$out"
inner=$("$host" run "$tinydir" --out-dir "$out" -j 1 --json | grep '"file"' |
  sed 's/.*"seconds":\([0-9.e-]*\).*/\1/' | awk '{s+=$1} END {print s/NR}')
mkdir -p "$out/exec"
exec_best=""
for ((r = 1; r <= repeat; r++)); do
  t0=$EPOCHREALTIME
  for f in "$tinydir"/*.gltf; do "$host" run "$f" --json -q -o "$out/exec/$(basename "$f")" >/dev/null; done
  t=$(calc "($EPOCHREALTIME - $t0) / $tiny")
  exec_best=$(printf '%s\n' $t $exec_best | best)
done
# The same program started per file with the C library's own huge-page setting (the program
# then leaves its heap as the library lays it out).
exec_tuned=""
for ((r = 1; r <= repeat; r++)); do
  t0=$EPOCHREALTIME
  for f in "$tinydir"/*.gltf; do GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$host" run "$f" --json -q -o "$out/exec/$(basename "$f")" >/dev/null; done
  t=$(calc "($EPOCHREALTIME - $t0) / $tiny")
  exec_tuned=$(printf '%s\n' $t $exec_tuned | best)
done
rm -rf "$out"

echo "files: $count ($files generated, $nodes nodes in all, of 1,000 to 10,000 each; the rest samples), $(calc "$bytes / 1048576") MB"
echo "check (-j 2, nothing written): $summary"
echo "best of $repeat rounds on $(nproc) processors:"
printf '  -j 1   %8.3f s   %7.1f files/s\n' "$b1" "$(calc "$count / $b1")"
printf '  -j 2   %8.3f s   %7.1f files/s   speed-up %.2f (target >= 1.8: %s)\n' "$b2" "$(calc "$count / $b2")" \
  "$(calc "$b1 / $b2")" "$(awk "BEGIN{print ($b1 / $b2 >= 1.8) ? \"met\" : \"NOT met\"}")"
fixed=$(calc "$bt / $tiny * 1000")
printf 'fixed cost per file (%d tiny files, -j 1): %.2f ms (target <= 20 ms: %s)\n' "$tiny" "$fixed" \
  "$(awk "BEGIN{print ($fixed <= 20) ? \"met\" : \"NOT met\"}")"
printf '  of it, the worker'"'"'s own run (read, host, plugins, command, write): %.2f ms; handing out, answer, worker start: %.2f ms\n' \
  "$(calc "$inner * 1000")" "$(calc "$fixed - $inner * 1000")"
printf '  a program started per file instead (exec): %.2f ms; with the heap setting inherited: %.2f ms\n' \
  "$(calc "$exec_best * 1000")" "$(calc "$exec_tuned * 1000")"
