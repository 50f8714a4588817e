#!/usr/bin/env bash
# Times the command-line host beside its peers and beside the floor, on the same generated glTF
# scenes (not part of the tests). On each file:
#   copy              regroup-host copy: our load + save, no command
#   run               regroup-host run --quiet: our load + regroup (the command on the scene
#                     root) + save
#   floor             gltf_floor: the file read, its whole JSON checked by the scanner our host
#                     reads with, the same bytes written back
#   floor simdjson    the same with simdjson's DOM parser (when gltf_floor was built with it)
#   gltfpack          gltfpack -noq -kn -km: load, keep every named node and material, save
#   gltf-transform    gltf-transform copy: load and save
# Each program runs REPEAT times (the peers PEERS_REPEAT times), in rounds so that a busy
# spell of the machine falls on all of them alike. Reported: the best wall time, the best CPU
# time (user + system), the largest peak resident memory (/usr/bin/time), and the best wall
# time per node. Then the targets, each with its figure and met / NOT met, judged on the files
# of 200,000 nodes and more (smaller files show the figure only):
#   gltfpack / run >= 3 and gltf-transform copy / run >= 15 (wall);  run / floor <= 3 (wall);
#   run's peak <= 4 x the input's size and <= gltfpack's peak / 2;  run <= 1.3 x copy (wall);
#   the command's share of run <= 10 % (REGROUP_HOST_TIMING=1: its phase against run's wall
#   time, in the repetition with the best wall time);
#   across the files, run's wall time per node within 1.5 x (largest / smallest).
#
# The scenes: samples/make_scenes.py large, 10^4, 2x10^5 and 10^6 nodes, every node with
# translation, rotation and scale, 1,000 materials, nulls nested as deep as keeps them at most
# half of the nodes (the root included: 9, 14 and 16 levels). Made once into out/bench/ and
# made again when samples/make_scenes.py changes.
#
#   bash bench/gltf_bench.sh [--nodes "N ..."] [--materials M] [--depth D] [--repeat R]
#                            [--peers-repeat P] [--host PATH] [--floor PATH]
#                            [--scene FILE.gltf]   (a file of your own instead of the generated ones)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # a decimal point in $EPOCHREALTIME and in awk's figures

sizes="10000 200000 1000000" materials=1000 depth="" repeat=3 peers_repeat="" host="" floor="" given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) sizes=$2; shift 2 ;;
    --materials) materials=$2; shift 2 ;;
    --depth) depth=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --peers-repeat) peers_repeat=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --floor) floor=$2; shift 2 ;;
    --scene) given=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
peers_repeat=${peers_repeat:-$repeat}

targets=()
[ -n "$host" ] || targets+=(regroup-host plugin_folder)
[ -n "$floor" ] || targets+=(gltf_floor)
if [ ${#targets[@]} -gt 0 ]; then
  cmake --preset x64 >/dev/null
  cmake --build --preset x64 --target "${targets[@]}" >/dev/null
fi
host=${host:-build/x64/emulator/cli/regroup-host}
floor=${floor:-build/x64/emulator/gltf/bench/gltf_floor}
gt=tools/node_modules/.bin/gltf-transform
[ -x "$gt" ] || { echo "glTF-Transform is not installed: (cd tools && npm install), or scripts/setup.sh" >&2; exit 1; }
"$gt" --version >/dev/null 2>&1 || { echo "gltf-transform does not start (it needs Node.js 20 or newer; node: $(node --version 2>&1))" >&2; exit 1; }
command -v gltfpack >/dev/null || { echo "gltfpack is needed (Debian package 'gltfpack', scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package 'time', scripts/setup.sh)" >&2; exit 1; }

work=out/bench
mkdir -p "$work"

calc() { awk "BEGIN{print $1}"; }

# The nesting depth for N nodes: the deepest whose nulls (1 + 10 + 20 + 40 + ...) are at most
# half of the nodes, so that the three sizes keep a like mix of nulls and mesh nodes.
depth_for() {
  local n=$1 d=1
  while [ $((1 + 10 * ((1 << d) - 1))) -le $((n / 2)) ]; do d=$((d + 1)); done
  echo "$d"
}

scenes=()
if [ -n "$given" ]; then
  scenes+=("$given")
else
  for n in $sizes; do
    d=${depth:-$(depth_for "$n")}
    s="$work/large-$n-m$materials-d$d.gltf"
    if [ ! -f "$s" ] || [ samples/make_scenes.py -nt "$s" ]; then
      echo "generating $s: $n nodes, $materials materials, depth $d"
      python3 samples/make_scenes.py large "${s%.gltf}" --nodes "$n" --materials "$materials" --depth "$d"
    fi
    scenes+=("$s")
  done
fi

# Whether this gltf_floor has simdjson in it.
printf '{}' >"$work/probe.gltf"
simd=""
if "$floor" --parser simdjson "$work/probe.gltf" "$work/probe.out.gltf" 2>/dev/null; then simd=1; fi

declare -A wall cpu peak command
# once KEY CMD...: one timed run of CMD; keeps the best wall time (microseconds from the shell,
# finer than /usr/bin/time's hundredths, which matter on the small file), the best CPU time, the
# largest peak (KB), and for the best wall time the command's phase where the program prints its
# phases (REGROUP_HOST_TIMING=1: "<start> s ... running <command>", then the next phase's start)
once() {
  local key=$1; shift
  local t0=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "failed: $*" >&2; cat "$work/stderr.txt" >&2; exit 1; }
  local t1=$EPOCHREALTIME kb user sys
  read -r kb user sys < <(tail -1 "$work/time.txt")
  local secs c; secs=$(calc "$t1 - $t0"); c=$(calc "$user + $sys")
  if [ -z "${wall[$key]:-}" ] || awk "BEGIN{exit !($secs < ${wall[$key]})}"; then
    wall[$key]=$secs
    command[$key]=$(awk '$2 == "s" && started == "" && / running / {started = $1; next}
                         $2 == "s" && started != "" {print $1 - started; exit}' "$work/stderr.txt")
  fi
  if [ -z "${cpu[$key]:-}" ] || awk "BEGIN{exit !($c < ${cpu[$key]})}"; then cpu[$key]=$c; fi
  if [ "$kb" -gt "${peak[$key]:-0}" ]; then peak[$key]=$kb; fi
}

programs=(copy run floor)
[ -z "$simd" ] || programs+=(floor_simdjson)
programs+=(gltfpack gltf_transform)
declare -A label=([copy]="copy" [run]="run" [floor]="floor (scanner)" [floor_simdjson]="floor (simdjson)"
                  [gltfpack]="gltfpack" [gltf_transform]="gltf-transform copy")

declare -A nodes bytes
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); repeat $repeat, peers $peers_repeat"
# How dear memory touched for the first time is now: on a virtual machine it changes from one
# spell to the next, and every program here pays it for what it allocates. Figures of two runs
# of this script compare only where this line does.
fresh() { dd if=/dev/zero of=/dev/null bs=256M count=1 2>&1 | awk '/copied/ {print $(NF-1), $NF}'; }
echo "memory touched for the first time (dd through 256 MB, 4 KB pages): $(fresh), $(fresh), $(fresh)"
# Whether the kernel gives every program 2 MB pages or only those that ask (our heap asks): the
# floor and the peers take half the time or less with "always".
echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
for s in "${scenes[@]}"; do
  n=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1])).get("nodes", [])))' "$s")
  nodes[$s]=$n
  bytes[$s]=$(stat -c %s "$s")
  for r in $(seq "$repeat"); do
    once "$s copy" "$host" copy "$s" -o "$work/copy.gltf"
    REGROUP_HOST_TIMING=1 once "$s run" "$host" run "$s" --quiet -o "$work/run.gltf"  # no `env` exec timed with it
    once "$s floor" "$floor" "$s" "$work/floor.gltf"
    [ -z "$simd" ] || once "$s floor_simdjson" "$floor" --parser simdjson "$s" "$work/floor.gltf"
    if [ "$r" -le "$peers_repeat" ]; then
      once "$s gltfpack" gltfpack -noq -kn -km -i "$s" -o "$work/gltfpack.gltf"
      once "$s gltf_transform" "$gt" copy "$s" "$work/gt.gltf"
    fi
  done

  printf "\n%s: %d nodes, %.1f MB\n" "$s" "$n" "$(calc "${bytes[$s]} / 1048576")"
  printf "  %-20s %9s %9s %12s %12s\n" "" "wall" "cpu" "peak memory" "wall / node"
  for p in "${programs[@]}"; do
    k="$s $p"
    printf "  %-20s %7.3f s %7.3f s %9d MB %9.2f us\n" "${label[$p]}" "${wall[$k]}" "${cpu[$k]}" \
      "$((${peak[$k]} / 1024))" "$(calc "1e6 * ${wall[$k]} / $n")"
  done
  printf "  the command in run:  %.3f s of %.3f s\n" "${command[$s run]:-0}" "${wall[$s run]}"
done

# verdict FIGURE OP LIMIT JUDGED -> "met" / "NOT met" ("-" when the file is not judged)
verdict() {
  [ "$4" = 1 ] || { echo "-"; return 0; }
  if awk "BEGIN{exit !($1 $2 $3)}"; then echo "met"; else echo "NOT met"; fi
}

# row NAME FIGURE OP LIMIT FORMAT-OF-FIGURE [DETAIL]: one target of the file being judged ($judged)
row() {
  local f; f=$(printf "$5" "$2")
  printf "    %-42s %10s  %-8s %s\n" "$1" "$f" "$(verdict "$2" "$3" "$4" "$judged")" "${6:-}"
}

echo
echo "Targets (judged on the files of 200,000 nodes and more):"
for s in "${scenes[@]}"; do
  n=${nodes[$s]}
  judged=0; [ "$n" -lt 200000 ] || judged=1
  w_run=${wall[$s run]}
  echo "  $n nodes:"
  row "gltfpack / run, wall (>= 3)" "$(calc "${wall[$s gltfpack]} / $w_run")" ">=" 3 "%.2f"
  row "gltf-transform copy / run, wall (>= 15)" "$(calc "${wall[$s gltf_transform]} / $w_run")" ">=" 15 "%.2f"
  row "run / floor, wall (<= 3)" "$(calc "$w_run / ${wall[$s floor]}")" "<=" 3 "%.2f"
  row "run peak / input size (<= 4)" "$(calc "${peak[$s run]} * 1024 / ${bytes[$s]}")" "<=" 4 "%.2f"
  row "run peak / gltfpack peak (<= 0.5)" "$(calc "${peak[$s run]} / ${peak[$s gltfpack]}")" "<=" 0.5 "%.2f"
  row "run / copy, wall (<= 1.3)" "$(calc "$w_run / ${wall[$s copy]}")" "<=" 1.3 "%.2f"
  share=$(calc "100 * ${command[$s run]:-0} / $w_run")
  row "the command's share of run (<= 10 %)" "$share" "<=" 10 "%.1f %%" \
    "($(printf "%.3f s of %.3f s" "${command[$s run]:-0}" "$w_run"))"
done

if [ ${#scenes[@]} -gt 1 ]; then
  lo="" hi="" detail=""
  for s in "${scenes[@]}"; do
    per=$(calc "1e6 * ${wall[$s run]} / ${nodes[$s]}")
    detail+="$(printf "%.2f" "$per") us at ${nodes[$s]}, "
    if [ -z "$lo" ] || awk "BEGIN{exit !($per < $lo)}"; then lo=$per; fi
    if [ -z "$hi" ] || awk "BEGIN{exit !($per > $hi)}"; then hi=$per; fi
  done
  ratio=$(calc "$hi / $lo")
  echo "  across the files:"
  printf "    %-42s %10.2f  %-8s %s\n" "run wall per node, largest / smallest (<= 1.5)" "$ratio" \
    "$(verdict "$ratio" "<=" 1.5 1)" "(${detail%, })"
fi
