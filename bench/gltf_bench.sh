#!/usr/bin/env bash
# Times the command-line host on one large generated glTF scene (not part of the tests):
#   copy    our load + save through the host, no command
#   run     our load + regroup (the plugin's command on the scene root) + save
#   gltf-transform copy   glTF-Transform's CLI: load and save only
# Each is run REPEAT times (default 3); the best wall time, the best CPU time (user + system: on
# a machine shared with other work it varies less than the wall time) and the largest peak
# memory (/usr/bin/time) are reported, with the targets: run <= 1.3 x copy; gltf-transform copy
# >= 5 x run's time and >= 4 x run's peak memory; the command's share of the whole run (its
# phase as regroup-host times it with REGROUP_HOST_TIMING=1, against the run's wall time, in
# the repetition with the best wall time) <= 10 %.
#
# The default scene: 200,000 nodes, each with translation, rotation and scale, 1,000 materials,
# nulls nested 14 levels deep (the root included). It is made once per set of arguments and
# made again when samples/make_scenes.py changes.
#
#   bash bench/gltf_bench.sh [--nodes N] [--materials M] [--depth D] [--repeat R] [--host PATH]
#                            [--scene FILE.gltf]   (a file of your own instead of the generated one)
set -euo pipefail
cd "$(dirname "$0")/.."

nodes=200000 materials=1000 depth=14 repeat=3 host="" given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) nodes=$2; shift 2 ;;
    --materials) materials=$2; shift 2 ;;
    --depth) depth=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --scene) given=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$host" ]; then
  cmake --preset x64 >/dev/null
  cmake --build --preset x64 --target regroup-host plugin_folder >/dev/null
  host=build/x64/emulator/cli/regroup-host
fi
gt=tools/node_modules/.bin/gltf-transform
[ -x "$gt" ] || { echo "glTF-Transform is not installed: (cd tools && npm install)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package 'time')" >&2; exit 1; }

work=out/bench
mkdir -p "$work"
scene="$work/large-$nodes-m$materials-d$depth"
if [ -n "$given" ]; then
  scene=${given%.gltf}
elif [ ! -f "$scene.gltf" ] || [ samples/make_scenes.py -nt "$scene.gltf" ]; then
  echo "generating $scene.gltf: $nodes nodes, $materials materials, depth $depth"
  python3 samples/make_scenes.py large "$scene" --nodes "$nodes" --materials "$materials" --depth "$depth"
fi
echo "scene: $scene.gltf ($(du -h "$scene.gltf" | cut -f1)), $(nproc) cores"

# measure NAME CMD... -> sets best_NAME (wall s), cpu_NAME (user+sys s) and peak_NAME (KB); and
# command_NAME (s): the command's phase in the repetition with the best wall time, where the
# program prints its phases (REGROUP_HOST_TIMING=1: "<start> s ... running <command>", then the
# next phase's start)
measure() {
  local name=$1; shift
  local best="" cpu="" peak=0 command=""
  for _ in $(seq "$repeat"); do
    /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || { cat "$work/stderr.txt" >&2; exit 1; }
    read -r secs kb user sys < <(tail -1 "$work/time.txt")
    local c; c=$(awk "BEGIN{print $user + $sys}")
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then
      best=$secs
      command=$(awk '$2 == "s" && started == "" && / running / {started = $1; next}
                     $2 == "s" && started != "" {print $1 - started; exit}' "$work/stderr.txt")
    fi
    if [ -z "$cpu" ] || awk "BEGIN{exit !($c < $cpu)}"; then cpu=$c; fi
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  eval "best_$name=$best; cpu_$name=$cpu; peak_$name=$peak; command_$name=${command:-0}"
  printf "%-22s %8.2f s  %8.2f s  %8d MB\n" "$name" "$best" "$cpu" "$((peak / 1024))"
}

printf "%-22s %10s  %10s  %11s\n" "" "wall" "cpu" "peak memory"
measure copy "$host" copy "$scene.gltf" -o "$work/copy.gltf"
measure run env REGROUP_HOST_TIMING=1 "$host" run "$scene.gltf" --quiet -o "$work/run.gltf"
measure gltf_transform "$gt" copy "$scene.gltf" "$work/gt.gltf"

awk -v c="$best_copy" -v r="$best_run" -v g="$best_gltf_transform" -v cc="$cpu_copy" -v cr="$cpu_run" -v cg="$cpu_gltf_transform" \
    -v pr="$peak_run" -v pg="$peak_gltf_transform" -v cmd="$command_run" 'BEGIN {
  printf "\n                                 wall   cpu\n"
  printf "run / copy:                      %.2f  %.2f  (target <= 1.30)\n", r / c, cr / cc
  printf "gltf-transform copy / run time:  %.2f  %.2f  (target >= 5)\n", g / r, cg / cr
  printf "gltf-transform peak / run peak:  %.2f        (target >= 4)\n", pg / pr
  printf "command share of the run:        %.1f %% (%.3f s of %.2f s wall; target <= 10 %%)\n", 100 * cmd / r, cmd, r
}'
