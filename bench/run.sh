#!/usr/bin/env bash
# Benchmarks vorn against its own one-thread build, a baseline build of
# another commit, the writes alone (its captured output replayed one write
# per line), the two-core floor made of those, a bare directory reader and
# find on generated trees, and counts the processes and threads each run of
# vorn makes; see bench/README.md.
#
#   bench/run.sh [quick|full|cold|loaded|shapes] [TREE...]
#
# quick and full run with a warm page cache, on all processors and pinned to
# two; cold drops the caches before every single run and needs root; loaded
# is quick's timing pinned to two processors with another process keeping
# one of them busy; shapes only counts processes and threads. Every mode
# counts them on its media trees of 100k entries or more. TREE names
# (SHAPE-N, such as media-10000) replace the mode's list of trees.
#
# Environment:
#   BENCH_BUILD   build directory            (default: <repo>/build-bench)
#   BENCH_TREES   where trees are generated  (default: <repo>/bench/trees)
#   BENCH_OUT     logs and raw results       (default: $BENCH_BUILD/bench-out)
#   BENCH_ROUNDS  timed rounds per tree      (default: by tree size)
#   BENCH_PIN     the two processors of the pinned runs (default: 2,3 where
#                 both may be used, else the first two)
#   BENCH_BUSY    busy loops beside the busy shape runs on all processors (2)
#   BENCH_SHAPE_RUNS  runs per tree, sink, processors and load counted (20)
#   BENCH_MEM_RUNS    runs per command whose memory is measured (3)
#   BENCH_LIMIT_RUNS  runs of media 1M or larger under a 4 MiB memory cgroup (5)
#   VORN          use this vorn binary and skip building the project
#   VORN_SERIAL   use this binary as the one-thread build instead of building it
#   BASELINE      a vorn of another commit, timed in the same rounds
set -euo pipefail

usage() {
  echo "usage: $0 [quick|full|cold|loaded|shapes] [TREE...]   (TREE: media-N, flat-N or chain-N)" >&2
  exit 2
}

mode=${1:-quick}
case $mode in
  quick | loaded) trees=(chain-0 media-10000 media-100000 flat-100000) ;;
  full) trees=(chain-0 media-10000 media-100000 flat-100000 media-1000000 flat-1000000 chain-2000) ;;
  cold) trees=(media-100000 media-1000000 chain-2000) ;;
  shapes) trees=(media-100000 media-1000000) ;;
  *) usage ;;
esac
(($# == 0)) || shift
if (($# > 0)); then
  trees=("$@")
fi
for name in "${trees[@]}"; do
  [[ $name =~ ^(media|flat|chain)-[0-9]+$ ]] || usage
done

# Dropping the caches needs root and a /proc that lets it happen; try it once
# before building anything, so that elsewhere the mode ends at once.
drop_caches() {
  sync && echo 3 >/proc/sys/vm/drop_caches
}
if [[ $mode == cold ]]; then
  if ! { [[ $(id -u) == 0 && -w /proc/sys/vm/drop_caches ]] && drop_caches; } 2>/dev/null; then
    echo "cold: skipped (cannot drop caches)"
    exit 0
  fi
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
tree_dir=${BENCH_TREES:-$root/bench/trees}
out=${BENCH_OUT:-$build/bench-out}

# Only the warm modes count system calls, memory and the walk's own opens;
# the shapes mode times nothing.
warm=0 timed=1
[[ $mode == cold || $mode == loaded || $mode == shapes ]] || warm=1
[[ $mode != shapes ]] || timed=0
needed=(cmake ninja find cat grep awk taskset)
((warm == 0)) || needed+=(strace)
for tool in "${needed[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: '$tool' is missing (Debian: cmake ninja-build findutils grep strace util-linux)" >&2
    exit 1
  fi
done

# --- (a) build ---------------------------------------------------------------
if [[ -n ${VORN:-} ]]; then
  vorn=$VORN
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2 --target vorn
  vorn=$build/src/vorn
fi
# The one-thread build: the same sources built without reader threads, so
# that the gain of reading ahead is measured against the one-thread walk and
# nothing else. A build option of the benchmark only; the tool has no such
# switch. The shapes mode times nothing and needs none.
serial=
if ((timed == 0)); then
  :
elif [[ -n ${VORN_SERIAL:-} ]]; then
  serial=$VORN_SERIAL
else
  cmake -S "$root" -B "$build/serial" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS=-DVORN_NO_READAHEAD >/dev/null
  cmake --build "$build/serial" -j2 --target vorn
  cp -f "$build/serial/src/vorn" "$build/vorn-serial"
  serial=$build/vorn-serial
fi
baseline=${BASELINE:-}
((timed == 1)) || baseline=
# The project's build does not include bench/, so the tools get a build of
# their own.
tools=$build/bench-tools
cmake -S "$root/bench" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tools" -j2
# Absolute paths, as the summary names them.
absolute() {
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}
for binary in "$vorn" "$serial" "$baseline"; do
  if [[ -n $binary && ! -x $binary ]]; then
    echo "run.sh: no vorn binary at $binary" >&2
    exit 1
  fi
done
vorn=$(absolute "$vorn")
[[ -z $serial ]] || serial=$(absolute "$serial")
[[ -z $baseline ]] || baseline=$(absolute "$baseline")

# --- processors --------------------------------------------------------------
# The processors this script may use, one number a line, from its affinity.
allowed_cpus() {
  local list part
  list=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      seq "${part%-*}" "${part#*-}"
    else
      echo "$part"
    fi
  done
}
mapfile -t cpus < <(allowed_cpus)
processors=${#cpus[@]}
# The pair of the pinned runs: 2 and 3 where both may be used (0 takes most
# of the machine's interrupts), else the first two.
if [[ -n ${BENCH_PIN:-} ]]; then
  pair=$BENCH_PIN
elif printf '%s\n' "${cpus[@]}" | grep -qx 2 && printf '%s\n' "${cpus[@]}" | grep -qx 3; then
  pair=2,3
elif ((processors >= 2)); then
  pair=${cpus[0]},${cpus[1]}
else
  echo "run.sh: the pinned runs need two processors, this script may use $processors" >&2
  exit 1
fi
[[ $pair =~ ^[0-9]+,[0-9]+$ ]] || {
  echo "run.sh: BENCH_PIN names two processors, as 2,3" >&2
  exit 2
}
# The processor sets that each tree is timed on: "all" is every processor
# this script may use, "two" the pair; on two processors they are one set.
case $mode in
  cold) cpusets=(all) ;;
  loaded) cpusets=(two) ;;
  *) if ((processors > 2)); then cpusets=(all two); else cpusets=(two); fi ;;
esac

# Sets pin to the command words that run a command on a processor set.
pinning() {
  pin=()
  [[ $1 != two ]] || pin=(taskset -c "$pair")
}

# The bare reader runs beside vorn -s with as many threads as a tool of this
# kind would take: one less than the processors, at most 8. Cold, requests
# in flight pay more than processors, so it takes 16.
reader_threads() {
  local p=$processors
  [[ $1 != two ]] || p=2
  if [[ $mode == cold ]]; then
    echo 16
  elif ((p - 1 > 8)); then
    echo 8
  elif ((p > 1)); then
    echo $((p - 1))
  else
    echo 1
  fi
}

mkdir -p "$tree_dir" "$out"
# Cold, loaded and shapes figures are kept apart from warm ones: no run
# overwrites another mode's figures.
prefix=
((warm == 1)) || prefix=$mode-
results=$out/${prefix}results.tsv
summary=$out/${prefix}summary.txt
errors=$out/${prefix}stderr.log
: >"$results"
: >"$errors"

# --- memory cgroups ----------------------------------------------------------
# Memory is the peak charge of a cgroup made for the one run: a sum of the
# processes' resident sets would count their shared pages twice. Sets mem_cg
# to the directory of the hierarchy that has the memory controller and
# mem_kind to v2 or v1, or mem_kind to none where no cgroup can be made
# there (not root, or a delegated subtree); then the resident sets alone are
# given.
mem_cg='' mem_kind=none
find_memory_cgroup() {
  local _ dir type opts probe
  while read -r _ dir type opts _; do
    if [[ $type == cgroup2 && -r $dir/cgroup.controllers ]] &&
      grep -qw memory "$dir/cgroup.controllers"; then
      # A cgroup below the root has the controller only where the root
      # hands it down.
      grep -qw memory "$dir/cgroup.subtree_control" ||
        echo +memory >"$dir/cgroup.subtree_control" 2>/dev/null || continue
      mem_cg=$dir mem_kind=v2
    elif [[ $type == cgroup && ,$opts, == *,memory,* ]]; then
      mem_cg=$dir mem_kind=v1
    else
      continue
    fi
    probe=$mem_cg/vorn-bench-$$-probe
    if mkdir "$probe" 2>/dev/null; then
      rmdir "$probe"
      return 0
    fi
    mem_cg='' mem_kind=none
  done </proc/mounts
}
((warm == 0)) || find_memory_cgroup

# --- counting processes and threads ------------------------------------------
# perf stat counts the kernel's new-task events in the command and every
# task it makes, exactly and without stopping any of them, so a run's
# shape is that of an uncounted run. Where perf cannot, strace -f counts the
# same calls exactly, but stops the caller at each and slows the run.
shape_method=strace
if command -v perf >/dev/null &&
  perf stat -x "," -o "$out/perf-probe.txt" -e task:task_newtask \
    -e task:task_newtask --filter 'clone_flags & 0x10000' -- true >/dev/null 2>&1 &&
  (($(grep -c '^[0-9]' "$out/perf-probe.txt") == 2)); then
  shape_method=perf
elif ! command -v strace >/dev/null; then
  shape_method=none
fi
rm -f "$out/perf-probe.txt"
shape_log=$out/shape-count.txt
case $shape_method in
  perf) counter=(perf stat -x "," -o "$shape_log" -e task:task_newtask
    -e task:task_newtask --filter 'clone_flags & 0x10000' --) ;;
  strace) counter=(strace -f -qq -e 'trace=clone,clone3,fork,vfork' -o "$shape_log" --) ;;
  none) counter=() ;;
esac
printf 'shape-method\t%s\n' "$shape_method" >>"$results"

echo "mode:     $mode"
echo "vorn:     $vorn"
echo "serial:   ${serial:-none (not timed)}"
echo "baseline: ${baseline:-none (set BASELINE to time one)}"
echo "trees:    $tree_dir"
echo "output:   $out"
echo "commit:   $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) on $processors processors; pinned runs on $pair"
echo "shapes:   counted with $shape_method"
((warm == 0)) || echo "memory:   $([[ $mem_kind == none ]] && echo "resident sets only (no memory cgroup can be made)" || echo "charge of a fresh $mem_kind memory cgroup per run ($mem_cg)")"
printf 'machine\t%d\t%s\t%s\n' "$processors" "$pair" "$mem_kind" >>"$results"

# Who opened each directory: perf counts the opens of every thread at little
# cost to any of them; strace stops the traced threads at every call, the
# walking thread (one write per message) far more often than the readers, so
# its figure flatters the readers and serves only where perf cannot record.
open_method=none
if ((warm == 1)); then
  if command -v perf >/dev/null &&
    perf record -q -o "$out/perf-probe.data" -e syscalls:sys_enter_openat -- true >/dev/null 2>&1; then
    open_method=perf
  else
    open_method=strace
  fi
  rm -f "$out/perf-probe.data"
  echo "opens:    counted with $open_method"
fi
if [[ $mode == loaded ]]; then
  echo "loaded:   $tools/spin keeps processor ${pair%,*} busy during the timed rounds"
fi

# --- (b) trees ---------------------------------------------------------------
for name in "${trees[@]}"; do
  path=$tree_dir/$name
  [[ -d $path ]] && continue
  shape=${name%-*}
  count=${name##*-}
  echo "generating $name ..."
  rm -rf "$path.tmp"
  "$tools/gentree" "$shape" "$count" "$path.tmp" >"$path.report"
  mv "$path.tmp" "$path"
  cat "$path.report"
done

# The measured commands, in the order of every interleaved round. The writes
# alone (replay) read a capture of vorn's output from the page cache, which a
# cold run would drop: it is a floor of the warm and loaded modes only.
# rawread reads the same directories as vorn -s and does nothing else: the
# yardstick of vorn -s, and cold, of vorn.
cmds=(vorn vorn-s rawread vorn-serial)
[[ -z $baseline ]] || cmds+=(baseline)
cmds+=(find)
[[ $mode == cold ]] || cmds+=(replay)

# Sets argv to the command line of one of the measured commands on $path;
# rawread takes the threads of the processor set $cpuset.
command_argv() {
  case $1 in
    vorn) argv=("$vorn" "$path") ;;
    vorn-s) argv=("$vorn" -s "$path") ;;
    rawread) argv=("$tools/rawread" -j "$(reader_threads "$cpuset")" "$path") ;;
    vorn-serial) argv=("$serial" "$path") ;;
    baseline) argv=("$baseline" "$path") ;;
    find) argv=(find "$path" -printf '%f\n') ;;
    replay) argv=("$tools/replay" "$capture.out" "$capture.err") ;;
  esac
}

# Reads strace -c output: prints calls for total, write, openat, getdents64,
# close, the rest, the most frequent of the rest, and the threads started.
strace_counts() {
  awk '
    $1 ~ /^[0-9.]+$/ && NF >= 5 {
      calls = $4; name = $NF
      if (name == "total") { total = calls; next }
      if (name == "clone" || name == "clone3") threads += calls
      if (name == "write" || name == "openat" || name == "getdents64" || name == "close") {
        c[name] += calls
      } else if (calls > top) { top = calls; topname = name }
    }
    END {
      other = total - c["write"] - c["openat"] - c["getdents64"] - c["close"]
      printf "%d\t%d\t%d\t%d\t%d\t%d\t%s\t%d\t%d\n", total, c["write"], c["openat"],
        c["getdents64"], c["close"], other, (topname == "" ? "-" : topname), top, threads
    }' "$1"
}

# Counts the directories that vorn opened on $path in one run, and those its
# walking thread opened itself; prints "all walk writes". The walking thread
# is the main thread of its process: the one the shell started, and the
# child the walk moves into when readers start, whose main thread then
# walks on; both are counted. A directory is opened with openat and
# O_DIRECTORY, or, below an ancestor held open, with openat2, which vorn
# uses for directories only (its flags are out of a filter's reach). With
# perf, the walk is every thread whose id is its process's, and only
# directory opens are recorded, so that none is lost; writes is then the
# count of messages. strace shows thread ids only: the main threads are the
# first one seen and every one that a clone or fork without CLONE_THREAD
# returned, and writes is what they were seen to write to standard output,
# which falls short of the messages if events were lost.
walk_opens() {
  local trace=$out/opens-$name
  if [[ $open_method == perf ]]; then
    perf record -q -o "$trace.data" -m 4096 \
      -e syscalls:sys_enter_openat --filter 'flags & 65536' -e syscalls:sys_enter_openat2 \
      -- "$vorn" "$path" >/dev/null 2>>"$errors" || true
    perf script -i "$trace.data" -F pid,tid 2>>"$errors" |
      awk -v lines="$lines" '{ split($1, id, "/"); all++; if (id[1] == id[2]) walk++ }
        END { printf "%d %d %d\n", all, walk + 0, lines }'
    rm -f "$trace.data"
  else
    strace -f -qq -e trace=openat,openat2,write,clone,clone3,fork,vfork -o "$trace.txt" \
      "$vorn" "$path" >/dev/null 2>>"$errors" || true
    awk '
      # A new process: its id is the call'"'"'s return value.
      function spawned(thread, line) {
        if (!thread && match(line, /= [0-9]+$/)) main[substr(line, RSTART + 2)] = 1
      }
      NR == 1 { main[$1] = 1 }
      $2 ~ /^(clone3?|v?fork)\(/ {
        if ($0 ~ /<unfinished \.\.\.>$/) pending[$1] = $0 ~ /CLONE_THREAD/
        else spawned($0 ~ /CLONE_THREAD/, $0)
      }
      $0 ~ /<\.\.\. (clone3?|v?fork) resumed>/ { spawned(pending[$1], $0) }
      $2 ~ /^openat2?\(/ && $0 ~ /", [^"]*O_DIRECTORY/ { opens[$1]++ }
      $2 ~ /^write\(1,/ { writes[$1]++ }
      END {
        for (t in opens) all += opens[t]
        for (t in main) { walk += opens[t]; seen += writes[t] }
        printf "%d %d %d\n", all, walk + 0, seen + 0
      }' "$trace.txt"
    rm -f "$trace.txt"
  fi
}


# The two-core floor of $name through one sink, round by round, from the raw
# times of the pinned runs into that sink and into /dev/null (round, name,
# wall, cpu, the sink reader's cpu). W, the writes alone through the sink,
# must stay on one thread and in order; Wcpu is the processor time of the
# writes and the sink's reader together, which share the two processors with
# the walk; C, the rest of the one-thread walk (its time into /dev/null less
# the writes alone there), can be shared by both; so no design can take
# less than max(W, (Wcpu + C) / 2). Appends the medians of W, Wcpu, C and
# the floor, and vorn's ratio to the floor per round (median, min, max).
floor_figures() {
  local sink=$1 null_raw=$2 sink_raw=$3
  [[ -s $null_raw && -s $sink_raw ]] || return 0
  awk -F'\t' -v tree="$name" -v sink="$sink" '
    FNR == 1 { file++ }
    file == 1 && $2 == "replay" { wnull[$1] = $3 }
    file == 1 && $2 == "vorn-serial" { serial[$1] = $3 }
    file == 2 && $2 == "replay" { wsink[$1] = $3; wcpu[$1] = $4 + $5 }
    file == 2 && $2 == "vorn" { vorn[$1] = $3 }
    END {
      for (r in vorn) {
        if (!(r in wsink && r in wnull && r in serial)) continue
        c = serial[r] - wnull[r]
        f = (wcpu[r] + c) / 2
        if (f < wsink[r]) f = wsink[r]
        if (f <= 0) continue
        m++; w[m] = wsink[r]; wc[m] = wcpu[r]; cs[m] = c; fl[m] = f; ratio[m] = vorn[r] / f
      }
      if (m == 0) exit
      printf "floor\t%s/two\t%s\t%.6f\t%.6f\t%.6f\t%.6f\n", tree, sink, median(w, m), median(wc, m),
        median(cs, m), median(fl, m)
      printf "ratio\t%s/two\t%s\tvorn/floor\t%.4f\t%.4f\t%.4f\n", tree, sink, median(ratio, m),
        low, high
    }
    # The median of a[1..m]; sets low and high to the least and the largest.
    function median(a, m,    i, j, v, b) {
      for (i = 1; i <= m; i++) {
        v = a[i]
        for (j = i; j > 1 && b[j - 1] > v; j--) b[j] = b[j - 1]
        b[j] = v
      }
      low = b[1]; high = b[m]
      return m % 2 ? b[(m + 1) / 2] : (b[m / 2] + b[m / 2 + 1]) / 2
    }' "$null_raw" "$sink_raw" >>"$results"
}

# Busy loops run only while they are measured beside, and never outlive this
# script (spin also dies with its parent). start_busy N [CPU] starts N, on
# CPU alone where one is named.
busy_pids=()
start_busy() {
  local k
  for ((k = 0; k < $1; k++)); do
    if (($# > 1)); then
      taskset -c "$2" "$tools/spin" &
    else
      "$tools/spin" &
    fi
    busy_pids+=($!)
  done
}
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  busy_pids=()
}
cleanup() {
  stop_busy
  if [[ $mem_kind != none ]]; then
    rmdir "$mem_cg"/vorn-bench-$$-* 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Times every command on $path in interleaved rounds on one processor set,
# into every sink; appends timeit's figures, labelled TREE/SET, and keeps
# the raw times of each sink for the floor.
time_rounds() {
  local cmd sink rc
  local -a timed_argv=() pin=()
  for cmd in "${cmds[@]}"; do
    command_argv "$cmd"
    ((${#timed_argv[@]} == 0)) || timed_argv+=(:::)
    timed_argv+=("$cmd" "${argv[@]}")
  done
  pinning "$cpuset"
  for sink in "${sinks[@]}"; do
    rc=0
    "${pin[@]}" "$tools/timeit" -r "$rounds" -w 1 --sink "$sink" --label "$name/$cpuset" \
      --tsv "$results" --raw "$out/${prefix}raw-$name-$cpuset-${sink%%=*}.tsv" \
      --stderr "$errors" "${baselines[@]}" "${timeit_opts[@]}" -- "${timed_argv[@]}" || rc=$?
    ((rc == 0 || rc == 3)) || exit "$rc"
  done
}

# Reads the counter's log of one run: prints the processes and the threads
# the run had in all (the first process and its main thread included; every
# thread counts, a process's main thread among them), or "-1 -1".
shape_of_run() {
  if [[ $shape_method == perf ]]; then
    # Two counts, in the order given: every new task, the new threads.
    awk -F, '$1 ~ /^[0-9]+$/ { v[++k] = $1 }
      END { if (k == 2) printf "%d %d\n", 1 + v[1] - v[2], 1 + v[1]; else print "-1 -1" }' "$shape_log"
  else
    # Each successful clone, clone3, fork or vfork returns the new id in the
    # caller; CLONE_THREAD in its flags makes it a thread. A call that
    # another thread interrupted shows its flags on the unfinished line.
    awk '
      function made(thread, line) {
        if (!match(line, /= [1-9][0-9]*$/)) return
        tasks++; if (!thread) procs++
      }
      $2 ~ /^(clone3?|v?fork)\(/ {
        if ($0 ~ /<unfinished \.\.\.>$/) pending[$1] = $0 ~ /CLONE_THREAD/
        else made($0 ~ /CLONE_THREAD/, $0)
      }
      $0 ~ /<\.\.\. (clone3?|v?fork) resumed>/ { made(pending[$1], $0) }
      END { printf "%d %d\n", 1 + procs, 1 + tasks }' "$shape_log"
  fi
}

# Counts the processes and threads of BENCH_SHAPE_RUNS runs of vorn on $path
# into one sink, on one processor set, idle or beside busy loops; appends
# one line per run. Cold, the caches are dropped before every run.
shape_runs() {
  local cpuset=$1 load=$2 sink=$3 run rc procs threads
  local -a pin=()
  pinning "$cpuset"
  for ((run = 1; run <= ${BENCH_SHAPE_RUNS:-20}; run++)); do
    [[ $mode != cold ]] || drop_caches
    rc=0
    : >"$shape_log"
    case $sink in
      null) "${pin[@]}" "${counter[@]}" "$vorn" "$path" >/dev/null 2>>"$errors" || rc=$? ;;
      file) "${pin[@]}" "${counter[@]}" "$vorn" "$path" >"$out/shape-sink.out" 2>>"$errors" || rc=$? ;;
      pipe) "${pin[@]}" "${counter[@]}" "$vorn" "$path" 2>>"$errors" | "${pin[@]}" cat >/dev/null ||
        rc=$? ;;
      # grep counts into a file: into /dev/null it would stop at the first match.
      grep) "${pin[@]}" "${counter[@]}" "$vorn" "$path" 2>>"$errors" |
        "${pin[@]}" grep -c mkv >"$out/shape-grep.out" || rc=$? ;;
    esac
    read -r procs threads <<<"$(shape_of_run)"
    printf 'shape\t%s\t%s\t%s\t%s\t%d\t%d\t%d\n' "$name" "$cpuset" "$load" "$sink" "$procs" \
      "$threads" "$rc" >>"$results"
  done
  rm -f "$out/shape-sink.out" "$out/shape-grep.out" "$shape_log"
}

# The shapes of vorn's runs on $path: every processor set, idle and busy,
# every sink (cold: /dev/null alone, each run read from the device). Busy on
# all processors is BENCH_BUSY loops anywhere; pinned, one loop on the first
# of the two, as another program would take one of them.
shape_counts() {
  local cpuset load sink
  local -a shape_sinks=(null file pipe grep)
  [[ $mode != cold ]] || shape_sinks=(null)
  for cpuset in all two; do
    ((processors > 2)) || [[ $cpuset == two ]] || continue
    for load in idle busy; do
      if [[ $load == busy ]]; then
        if [[ $cpuset == two ]]; then start_busy 1 "${pair%,*}"; else start_busy "${BENCH_BUSY:-2}"; fi
      fi
      for sink in "${shape_sinks[@]}"; do
        shape_runs "$cpuset" "$load" "$sink"
      done
      stop_busy
    done
  done
}

# The memory of each command on $path into /dev/null, over BENCH_MEM_RUNS
# runs: the largest resident set of its processes and, where a memory cgroup
# can be made, the peak charge of a fresh one, in KiB (-1: none).
memory_figures() {
  local cmd run cg rss charge
  local -a cg_opt=()
  for cmd in "${cmds[@]}"; do
    command_argv "$cmd"
    for ((run = 1; run <= ${BENCH_MEM_RUNS:-3}; run++)); do
      cg='' cg_opt=()
      if [[ $mem_kind != none ]]; then
        cg=$mem_cg/vorn-bench-$$-$run
        mkdir "$cg"
        cg_opt=(-g "$cg")
      fi
      "$tools/peakrss" -o "$out/maxrss" "${cg_opt[@]}" -- "${argv[@]}" >/dev/null 2>>"$errors" || true
      rss=-1 charge=-1
      { read -r rss && read -r charge; } <"$out/maxrss" || true
      # Every process of the run has been reaped, so the cgroup is empty.
      [[ -z $cg ]] || rmdir "$cg"
      printf 'mem\t%s\t%s\t%s\t%s\n' "$name" "$cmd" "$rss" "$charge" >>"$results"
    done
  done
  rm -f "$out/maxrss"
}

# Whether vorn printed the one-thread build's bytes on $path, standard
# output and error apart, with its exit status.
same_bytes() {
  local status=0 serial_status=0 verdict=same
  "$vorn" "$path" >"$capture.out" 2>"$capture.err" || status=$?
  "$serial" "$path" >"$capture.serial-out" 2>"$capture.serial-err" || serial_status=$?
  if ((status != serial_status)) || ! cmp -s "$capture.out" "$capture.serial-out" ||
    ! cmp -s "$capture.err" "$capture.serial-err"; then
    verdict=differ
  fi
  printf 'bytes\t%s\t%s\t%d\t%d\n' "$name" "$verdict" "$status" "$serial_status" >>"$results"
  rm -f "$capture.serial-out" "$capture.serial-err"
}

# Under a memory cgroup of 4 MiB, with the output to a file (whose pages are
# charged there too), every run is to complete with the one-thread build's
# bytes: reading ahead must give way where memory is short, not end the
# walk. Appends the exit status of each run and whether its bytes were the
# same.
limit_runs() {
  local run rc cg verdict
  "$serial" "$path" >"$out/limit-serial.out" 2>&1 || true
  for ((run = 1; run <= ${BENCH_LIMIT_RUNS:-5}; run++)); do
    cg=$mem_cg/vorn-bench-$$-limit
    mkdir "$cg"
    if [[ $mem_kind == v2 ]]; then
      echo 4M >"$cg/memory.max"
    else
      echo 4M >"$cg/memory.limit_in_bytes"
    fi
    rc=0
    "$tools/peakrss" -o "$out/maxrss" -g "$cg" -- "$vorn" "$path" >"$out/limit.out" 2>&1 || rc=$?
    rmdir "$cg"
    verdict=same
    cmp -s "$out/limit.out" "$out/limit-serial.out" || verdict=differ
    printf 'limit\t%s\t%d\t%d\t%s\n' "$name" "$run" "$rc" "$verdict" >>"$results"
  done
  rm -f "$out/limit.out" "$out/limit-serial.out" "$out/maxrss"
}

sinks=(null pipe grep "file=$out/sink.out")
timeit_opts=()
if [[ $mode == cold ]]; then
  sinks=(null)
  timeit_opts=(--drop-caches)
fi
baselines=(--baseline find --baseline vorn-serial --baseline rawread)
[[ -z $baseline ]] || baselines+=(--baseline baseline)
[[ $mode == cold ]] || baselines+=(--baseline replay)

for name in "${trees[@]}"; do
  path=$tree_dir/$name
  entries=$(find "$path" -mindepth 1 | wc -l)
  printf 'entries\t%s\t%d\n' "$name" "$entries" >>"$results"
  if [[ -n ${BENCH_ROUNDS:-} ]]; then
    rounds=$BENCH_ROUNDS
  elif ((entries <= 100)); then
    rounds=101 # a few milliseconds a run: start-up alone, which is noisy
  elif ((entries <= 20000)); then
    rounds=21
  elif [[ $mode != cold ]]; then
    rounds=11 # the least that the gates and goals are taken on
  elif ((entries <= 200000)); then
    rounds=11
  else
    rounds=7
  fi
  printf 'rounds\t%s\t%d\n' "$name" "$rounds" >>"$results"

  echo
  echo "=== $name: $entries entries ==="
  capture=$out/capture-$name
  if ((timed == 1)); then
    # The writes alone replay what vorn printed on this very tree.
    if [[ $mode != cold ]]; then
      "$vorn" "$path" >"$capture.out" 2>"$capture.err" || true
      messages=$(cat "$capture.out" "$capture.err" | wc -l)
      printf 'messages\t%s\t%d\n' "$name" "$messages" >>"$results"
    fi
    # --- (c) wall time, interleaved, one warm-up each ------------------------
    for cpuset in "${cpusets[@]}"; do
      [[ $mode != loaded ]] || start_busy 1 "${pair%,*}"
      time_rounds
      stop_busy
    done
    if [[ $mode != cold ]]; then
      for sink in "${sinks[@]}"; do
        floor_figures "${sink%%=*}" "$out/${prefix}raw-$name-two-null.tsv" \
          "$out/${prefix}raw-$name-two-${sink%%=*}.tsv"
      done
    fi
  fi
  # --- (h) processes and threads, on the trees where readers matter ----------
  if [[ $name =~ ^media-[0-9]+$ ]] && ((${name#media-} >= 100000)) && [[ $shape_method != none ]]; then
    shape_counts
  fi
  # Nothing else here depends on the state of the caches or on the load.
  if ((warm == 0)); then
    rm -f "$capture.out" "$capture.err"
    continue
  fi

  # --- (d) system calls ------------------------------------------------------
  cpuset=all
  for cmd in "${cmds[@]}"; do
    command_argv "$cmd"
    trace=$out/strace-$name-$cmd.txt
    strace -c -f -o "$trace" "${argv[@]}" >/dev/null 2>>"$errors" || true
    printf 'sys\t%s\t%s\t%s\n' "$name" "$cmd" "$(strace_counts "$trace")" >>"$results"
  done
  # Every message is one line, on standard output or standard error; each is
  # to leave in a write call of its own. The baseline's walk in a child also
  # writes its outcome to the process the shell started: only writes to
  # standard output and error carry messages.
  trace=$out/writes-$name.txt
  strace -f -qq -e trace=write -o "$trace" "$vorn" "$path" >/dev/null 2>>"$errors" || true
  printf 'msgwrites\t%s\t%d\n' "$name" "$(grep -cE '^[0-9]+ +write\([12],' "$trace")" >>"$results"
  rm -f "$trace"
  same_bytes

  # --- (e) memory, every process of a run counted once -----------------------
  memory_figures
  if [[ $mem_kind != none && $name =~ ^media-[0-9]+$ ]] && ((${name#media-} >= 1000000)); then
    limit_runs
  fi

  # --- (g) directories the walking thread opened itself ----------------------
  # A few runs, as the share moves with the timing of the readers.
  lines=$(wc -l <"$capture.out")
  for ((run = 1; run <= ${BENCH_OPEN_RUNS:-3}; run++)); do
    all=0 walk=0 writes=0
    read -r all walk writes <<<"$(walk_opens)" || true
    printf 'opens\t%s\t%d\t%d\t%d\t%d\t%s\n' "$name" "$all" "$walk" "$writes" "$lines" \
      "$open_method" >>"$results"
  done
  rm -f "$capture.out" "$capture.err"
done

# --- summary (with (f), the per-entry scaling) -------------------------------
awk -F'\t' -v mode="$mode" '
  $1 == "entries"  { entries[$2] = $3; order[++n] = $2 }
  $1 == "machine"  { procs = $2; pair = $3; memkind = $4 }
  $1 == "shape-method" { shape_method = $2 }
  $1 == "time"     { med[$2, $3, $4] = $5; tmin[$2, $3, $4] = $6 }
  $1 == "ratio"    { rmed[$2, $3, $4] = $5; rmin[$2, $3, $4] = $6; rmax[$2, $3, $4] = $7 }
  $1 == "floor"    { fw[$2, $3] = $4; fwcpu[$2, $3] = $5; fc[$2, $3] = $6; floor[$2, $3] = $7 }
  $1 == "fail"     { fails = fails sprintf("  %s (%s sink): %s failed %d times, exit status %d\n", $2, $3, $4, $5, $6) }
  $1 == "sys"      { for (i = 4; i <= 12; i++) sys[$2, $3, i - 3] = $i }
  $1 == "messages" { messages[$2] = $3 }
  $1 == "msgwrites" { mwrites[$2] = $3 }
  $1 == "bytes"    { bytes[$2] = $3; bstatus[$2] = $4 " and " $5 }
  $1 == "mem" {
    k = ++mruns[$2, $3]
    rss[$2, $3, k] = $4; charge[$2, $3, k] = $5
  }
  $1 == "rounds"   { rounds[$2] = $3 }
  $1 == "limit" {
    lruns[$2]++
    if ($4 == 0 && $5 == "same") lok[$2]++
    else lbad[$2] = lbad[$2] (lbad[$2] == "" ? "" : ", ") "status " $4 " " $5
  }
  $1 == "opens" {
    k = ++oruns[$2]
    oall[$2, k] = $3; owalk[$2, k] = $4; owrites[$2, k] = $5; olines[$2] = $6; omethod[$2] = $7
  }
  $1 == "shape" {
    g = $2 SUBSEP $3 SUBSEP $4 SUBSEP $5
    if (!(g in sruns)) { gorder[++ng] = g; shaped[$2] = 1 }
    sruns[g]++
    if ($6 < 0 || $7 < 0) { sbad[g]++; next }
    key = $6 "p/" $7 "t"
    if (!((g, key) in scount)) { sdistinct[g]++; skeys[g] = skeys[g] " " key }
    scount[g, key]++
    if ($6 > 1) shelper[g]++
    if ($8 != 0) sfail[g]++
  }
  END {
    ncmd = split("vorn vorn-s rawread vorn-serial baseline find replay", cmd, " ")
    for (c = 1; c <= ncmd; c++) label[cmd[c]] = cmd[c] == "vorn-s" ? "vorn -s" : cmd[c]
    nsink = split("null pipe grep file", sinks, " ")
    split("null |cat |grep file", sinklabel, " ")
    split("/dev/null,| cat,| grep,file", sinkwhat, ",")
    for (s = 1; s <= nsink; s++) { whatof[sinks[s]] = sinkwhat[s]; labelof[sinks[s]] = sinklabel[s] }
    nset = split("all two", sets, " ")
    nbase = split("vorn/vorn-serial vorn/baseline vorn/rawread vorn-s/rawread", baseratio, " ")
    nfloor = split("vorn/replay vorn/replay-fastest vorn/find vorn-s/find", floorratio, " ")
    cold = mode == "cold"
    loaded = mode == "loaded"
    shapes_only = mode == "shapes"
    class = cold ? "cold" : loaded ? "loaded" : shapes_only ? "shapes" : "warm"
    pass = "ok"; over = "OVER"
    # The fastest rounds of vorn against those of the writes alone: a pipe
    # runs at the pace of wherever its reader is scheduled, which swings
    # from round to round, so the least times are compared too.
    for (k in tmin) {
      split(k, part, SUBSEP)
      if (part[3] != "vorn" || !((part[1], part[2], "replay") in tmin)) continue
      v = tmin[part[1], part[2], "replay"]
      if (v <= 0) continue
      r = tmin[k] / v
      rmed[part[1], part[2], "vorn/replay-fastest"] = r
      rmin[part[1], part[2], "vorn/replay-fastest"] = r
      rmax[part[1], part[2], "vorn/replay-fastest"] = r
    }

    print ""
    print "==================================== SUMMARY ===================================="
    print ""
    if (cold) print "COLD cache (page, dentry and inode caches dropped before every run)"
    else if (loaded) print "LOADED: warm cache, pinned to two processors, another process busy on one of them"
    else if (shapes_only) print "Processes and threads only"
    else print "Warm cache"
    printf "processors: %d (all: every one this script may use; two: pinned to %s)\n", procs, pair
    if (!cold && !shapes_only) print "replay: the writes alone, vorn'"'"'s captured output written one write per line, no tree read"

    if (!shapes_only) {
      print ""
      print "Wall time, median s"
      printf "%-14s %-4s %-5s", "tree", "cpus", "sink"
      for (c = 1; c <= ncmd; c++) printf " %11s", label[cmd[c]]
      print ""
      for (k = 1; k <= n; k++) {
        for (e = 1; e <= nset; e++) {
          t = order[k] "/" sets[e]
          for (s = 1; s <= nsink; s++) {
            sink = sinks[s]
            if (!((t, sink, "vorn") in med)) continue
            printf "%-14s %-4s %-5s", order[k], sets[e], sinklabel[s]
            for (c = 1; c <= ncmd; c++) {
              if ((t, sink, cmd[c]) in med) printf " %11.4f", med[t, sink, cmd[c]]
              else printf " %11s", "-"
            }
            print ""
          }
        }
      }
      ratio_table("Ratios to the one-thread build, the baseline and the bare reader, paired per round:" \
        " median [min-max]", nbase, baseratio)
      ratio_table("Ratios to the writes alone (through the same sink) and to find: median [min-max];" \
        " replay-fastest: the least vorn over the least replay", nfloor, floorratio)
      write_cost_table()
      floor_table()
    }
    shape_table()
    split("media-100000 media-1000000", gated, " ")
    if (shapes_only) {
      print ""
      print "Gates (must hold)"
      heading()
      shape_gates()
      exit
    }

    print ""
    print "Targets (warm unless marked cold; defined on the named tree only)"
    heading()
    ratio_target("media-1000000", "all", "null", "vorn/vorn-serial", "vorn/vorn-serial, /dev/null", 0.80, "warm")
    ratio_target("media-1000000", "all", "null", "vorn/find", "vorn/find, /dev/null", 0.80, "warm")
    ratio_target("media-100000", "all", "pipe", "vorn/find", "vorn/find, | cat", 0.90, "warm")
    ratio_target("media-100000", "all", "null", "vorn-s/find", "vorn -s/find, /dev/null", 0.25, "warm")
    ratio_target("media-100000", "all", "null", "vorn/find", "cold: vorn/find", 0.55, "cold")
    ratio_target("chain-2000", "all", "null", "vorn/find", "vorn/find, /dev/null", 0.50, "warm")
    ratio_target("flat-1000000", "all", "null", "vorn/find", "vorn/find, /dev/null (no worse)", 1.00, "warm")
    rss_target("media-1000000", 6)
    rss_target("flat-1000000", 40)
    ratio_target("chain-0", "all", "null", "vorn/vorn-serial", "start-up: vorn/vorn-serial, /dev/null", 1.05, "warm")

    print ""
    print "Gates (must hold)"
    heading()
    writes_target()
    bytes_target()
    for (g = 1; g <= 2; g++) {
      for (e = 1; e <= nset; e++) {
        for (s = 1; s <= nsink; s++) serial_gate(gated[g], sets[e], sinks[s])
      }
    }
    for (g = 1; g <= 2; g++) {
      for (s = 1; s <= nsink; s++) {
        ratio_target(gated[g], "two", sinks[s], "vorn/vorn-serial", "loaded: vorn/vorn-serial, " sinkwhat[s],
          1.10, "loaded")
      }
    }
    shape_gates()
    ratio_target("chain-0", "all", "null", "vorn/baseline", "start-up: vorn/baseline, /dev/null", 1.05, "warm")
    ratio_target("chain-2000", "all", "null", "vorn/baseline", "vorn/baseline, /dev/null", 1.05, "warm")
    ratio_target("flat-1000000", "all", "null", "vorn/baseline", "vorn/baseline, /dev/null", 1.05, "warm")
    charge_gate("media-1000000")
    charge_gate("flat-1000000")
    limit_gate("media-1000000")
    for (g = 1; g <= 2; g++) {
      ratio_target(gated[g], "all", "null", "vorn/baseline", "cold: vorn/baseline", 1.00, "cold")
    }
    print "  (chain-0 is one directory holding one file: start-up and nothing else)"

    print ""
    print "Goals (met, or the notes show what holds each back)"
    heading()
    pass = "met"; over = "not met"
    ratio_target("media-100000", "all", "null", "vorn/replay", "vorn/W, /dev/null", 1.50, "wide")
    ratio_target("media-1000000", "all", "null", "vorn/replay", "vorn/W, /dev/null", 1.25, "wide")
    ratio_target("media-1000000", "all", "pipe", "vorn/replay-fastest", "vorn/W, | cat, fastest rounds", 1.30,
      "wide")
    ratio_target("media-1000000", "all", "null", "vorn-s/rawread", "vorn -s/bare reader, /dev/null", 1.50, "warm")
    for (g = 1; g <= 2; g++) {
      ratio_target(gated[g], "two", "null", "vorn/floor", "vorn/two-core floor, /dev/null", 1.20, "warm")
      ratio_target(gated[g], "two", "pipe", "vorn/floor", "vorn/two-core floor, | cat", 1.30, "warm")
    }
    for (g = 1; g <= 2; g++) {
      ratio_target(gated[g], "all", "null", "vorn/rawread", "cold: vorn/16-thread reader", 1.15, "cold")
    }
    pass = "ok"; over = "OVER"

    for (k = 1; k <= n; k++) {
      t = order[k]
      need = cold ? 7 : 11
      if (t in rounds && rounds[t] < need && !shapes_only) {
        printf "NOTE: %s ran %d rounds; gates and goals are taken on at least %d\n", t, rounds[t], need
      }
    }

    if (class == "warm") {
      print ""
      print "Directories opened by the walking thread itself (vorn; the main thread of each of its processes)"
      printf "%-14s %5s %10s %10s %-24s %s\n", "tree", "runs", "dir opens", "walk opens",
        "walk share % [min-max]", "counted with"
      for (k = 1; k <= n; k++) {
        t = order[k]
        if (!(t in oruns)) continue
        share_stats(t)
        printf "%-14s %5d %10d %10d %-24s %s%s\n", t, oruns[t], oall[t, 1], owalk[t, 1],
          sprintf("%.2f [%.2f-%.2f]", smed, smin, smax), omethod[t],
          lost ? sprintf(" (events lost: %d of %d writes seen)", lost_seen, olines[t]) : ""
      }
      print "  (dir opens and walk opens of the first run; the share over all runs)"

      print ""
      print "System calls per entry (strace -c -f; start-up calls included) and threads started"
      printf "%-14s %-11s %8s %8s %8s %10s %8s %8s %8s  %s\n", "tree", "command", "total", "write",
        "openat", "getdents64", "close", "other", "threads", "largest other"
      for (k = 1; k <= n; k++) {
        t = order[k]
        e = entries[t] > 0 ? entries[t] : 1
        for (c = 1; c <= ncmd; c++) {
          x = cmd[c]
          if (!((t, x, 1) in sys)) continue
          printf "%-14s %-11s %8.3f %8.3f %8.3f %10.3f %8.3f %8.3f %8d  %s %.3f\n", t, label[x],
            sys[t, x, 1] / e, sys[t, x, 2] / e, sys[t, x, 3] / e, sys[t, x, 4] / e,
            sys[t, x, 5] / e, sys[t, x, 6] / e, sys[t, x, 9], sys[t, x, 7], sys[t, x, 8] / e
          if (x == "vorn-serial" && sys[t, x, 9] > 0) {
            serial_threads = serial_threads sprintf("  %s: vorn-serial started %d threads\n", t,
              sys[t, x, 9])
          }
        }
      }

      print ""
      print "Write calls per message (vorn: write calls to standard output and error under strace -f" \
        " / lines it printed)"
      printf "%-14s %10s %10s %8s\n", "tree", "messages", "writes", "ratio"
      for (k = 1; k <= n; k++) {
        t = order[k]
        if (!(t in messages) || !(t in mwrites)) continue
        printf "%-14s %10d %10d %8.3f\n", t, messages[t], mwrites[t],
          (messages[t] > 0 ? mwrites[t] / messages[t] : 0)
      }

      print ""
      if (memkind == "none") {
        print "Memory: no memory cgroup could be made here, so no charge (see the resident sets below)"
      } else {
        print "Memory: peak charge of a fresh " memkind " memory cgroup per run, /dev/null sink, MiB," \
          " median [min-max] of the runs (the kernel charges in steps of up to 0.25 MiB)"
        memory_table(charge)
      }
      print ""
      print "Largest resident set of the command and every process it started, MiB, median [min-max] of the runs"
      memory_table(rss)
    }

    if (!shapes_only && !loaded) {
      print ""
      print "Time per entry, /dev/null sink, all processors (ns), and scaling against media-10000"
      printf "%-14s %11s %11s %11s %11s %12s %12s %12s\n", "tree", "vorn", "vorn -s", "vorn-serial",
        "find", "vorn scale", "serial scale", "find scale"
      small = "media-10000/all"
      for (k = 1; k <= n; k++) {
        t = order[k] "/all"
        e = entries[order[k]]
        if (e < 100 || !((t, "null", "vorn") in med)) continue
        pv = med[t, "null", "vorn"] / e; ps = med[t, "null", "vorn-s"] / e
        pr = med[t, "null", "vorn-serial"] / e; pf = med[t, "null", "find"] / e
        line = sprintf("%-14s %11.1f %11.1f %11.1f %11.1f", order[k], pv * 1e9, ps * 1e9, pr * 1e9, pf * 1e9)
        if (order[k] ~ /^media-/ && t != small && (small, "null", "vorn") in med) {
          es = entries["media-10000"]
          line = line sprintf(" %12.3f %12.3f %12.3f", pv / (med[small, "null", "vorn"] / es),
            pr / (med[small, "null", "vorn-serial"] / es), pf / (med[small, "null", "find"] / es))
        }
        print line
      }
    }

    if (serial_threads != "") {
      print ""
      print "WARNING: the one-thread build is not the one-thread walk:"
      printf "%s", serial_threads
    }
    if (fails != "") {
      print ""
      print "FAILED RUNS (see " (class == "warm" ? "" : mode "-") "stderr.log):"
      printf "%s", fails
    }
  }

  function heading() {
    printf "%-14s %-4s %-42s %8s %9s  %s\n", "tree", "cpus", "check", "value", "target", "verdict"
  }

  function measured(t) { return t in entries }

  # Why a target has no verdict in this run, or "" when it can have one.
  function missing(t, cpus, tclass,    want) {
    want = tclass == "wide" ? "warm" : tclass
    if (want == "shapes") {
      if (t in shaped) return ""
      if (measured(t) || shapes_only) return "n/a (not counted in this run)"
      return "n/a (not built in this mode)"
    }
    if (want != class) {
      if (want == "cold") return "n/a (cold: bench/run.sh cold)"
      if (want == "loaded") return "n/a (loaded: bench/run.sh loaded)"
      return "n/a (warm: bench/run.sh quick or full)"
    }
    if (!measured(t)) return "n/a (not built in this mode)"
    if (tclass == "wide" && procs < 8) return sprintf("n/a (defined on 8 or more processors, not %d)", procs)
    return ""
  }

  # The cost of one write per message in each sink: the writes alone over
  # the messages, on each processor set.
  function write_cost_table(    k, e, t, s, seen) {
    for (k = 1; k <= n; k++) {
      # On a handful of messages the figure is start-up, not writes.
      if (!(order[k] in messages) || messages[order[k]] < 1000) continue
      for (e = 1; e <= nset; e++) {
        t = order[k] "/" sets[e]
        for (s = 1; s <= nsink; s++) {
          if (!((t, sinks[s], "replay") in med)) continue
          if (!seen++) {
            print ""
            print "One write per message: the writes alone (median) over the messages, us per message"
            printf "%-14s %-4s %10s %9s %9s %9s %9s\n", "tree", "cpus", "messages", "null", "|cat", "|grep", "file"
          }
          if (s == 1) printf "%-14s %-4s %10d", order[k], sets[e], messages[order[k]]
          printf " %9.3f", 1e6 * med[t, sinks[s], "replay"] / messages[order[k]]
        }
        if ((t, "null", "replay") in med) print ""
      }
    }
  }

  # W, Wcpu, C and the floor (medians over the pinned rounds, in seconds)
  # and vorn'"'"'s ratio to the floor, per tree and sink.
  function floor_table(    k, t, s, sink) {
    if (cold) return
    print ""
    print "Two-core floor, pinned to " pair ": max(W, (Wcpu + C) / 2) per round, W the writes alone through" \
      " the sink, Wcpu their processor time and the sink reader'"'"'s, C the one-thread walk into /dev/null" \
      " less W there; medians s, ratio median [min-max]"
    printf "%-14s %-5s %9s %9s %9s %9s %-22s\n", "tree", "sink", "W", "Wcpu", "C", "floor", "vorn/floor"
    for (k = 1; k <= n; k++) {
      t = order[k] "/two"
      for (s = 1; s <= nsink; s++) {
        sink = sinks[s]
        if (!((t, sink) in floor)) continue
        printf "%-14s %-5s %9.4f %9.4f %9.4f %9.4f %-22s\n", order[k], sinklabel[s], fw[t, sink],
          fwcpu[t, sink], fc[t, sink], floor[t, sink], spread(t, sink, "vorn/floor")
      }
    }
    print "  (C from the /dev/null run'"'"'s round of the same number for every sink)"
    if (loaded) print "  (loaded: the floor assumes two free processors, and one of them is busy)"
  }

  # Every shape seen per tree, processors, load and sink, with how often.
  function shape_table(    i, g, part, m, keys, j, x, key, list) {
    print ""
    if (shape_method == "none") {
      print "Processes and threads: not counted (neither perf nor strace is here)"
      return
    }
    if (ng == 0) return
    print "Processes and threads per run of vorn (counted with " shape_method "; p: processes, t: threads," \
      " each process'"'"'s main thread included), shape xruns"
    printf "%-14s %-4s %-5s %-5s %5s %7s %7s  %s\n", "tree", "cpus", "load", "sink", "runs", "shapes",
      "helper", "shapes seen"
    for (i = 1; i <= ng; i++) {
      g = gorder[i]
      split(g, part, SUBSEP)
      m = split(skeys[g], keys, " ")
      # The most frequent first.
      for (j = 2; j <= m; j++) {
        key = keys[j]
        for (x = j; x > 1 && scount[g, keys[x - 1]] < scount[g, key]; x--) keys[x] = keys[x - 1]
        keys[x] = key
      }
      list = ""
      for (j = 1; j <= m; j++) list = list (j > 1 ? ", " : "") keys[j] " x" scount[g, keys[j]]
      if (sbad[g]) list = list sprintf(" (%d runs not counted)", sbad[g])
      if (sfail[g]) list = list sprintf(" (%d runs failed)", sfail[g])
      printf "%-14s %-4s %-5s %-5s %5d %7d %7d  %s\n", part[1], part[2], part[3], labelof[part[4]],
        sruns[g], sdistinct[g], shelper[g], list
    }
    print "  (helper: runs with more than one process; busy: " "beside busy loops, pinned beside one" \
      " on the first of the two)"
  }

  function shape_gates(    g, e) {
    for (g = 1; g <= 2; g++) {
      for (e = 1; e <= nset; e++) {
        shape_gate(gated[g], sets[e], "idle")
        shape_gate(gated[g], sets[e], "busy")
      }
    }
  }

  # One shape per sink on a tree, processor set and load.
  function shape_gate(t, cpus, load,    why, s, g, list, worst) {
    why = missing(t, cpus, "shapes")
    what = sprintf("shapes: null, |cat, |grep, file; %s", load)
    if (why == "") {
      list = ""; worst = 0
      for (s = 1; s <= nsink; s++) {
        g = t SUBSEP cpus SUBSEP load SUBSEP sinks[s]
        if (!(g in sruns)) continue
        list = list (list == "" ? "" : ",") sdistinct[g]
        if (sdistinct[g] > worst) worst = sdistinct[g]
      }
      if (list == "") why = "n/a (not counted on these processors)"
    }
    if (why != "") { row(t, cpus, what, "-", "= 1", why); return }
    row(t, cpus, what, list, "= 1", worst == 1 ? "ok" : "OVER")
  }

  # vorn against the one-thread build, idle: where a helper runs (a run of
  # more than one process among the shapes counted idle), at most 1.00;
  # where none does, 1.02 (a start that reads nothing ahead).
  function serial_gate(t, cpus, sink,    g, limit, note) {
    g = t SUBSEP cpus SUBSEP "idle" SUBSEP sink
    if (g in sruns && shelper[g] == 0) { limit = 1.02; note = ", no helper" }
    else if (g in sruns) { limit = 1.00; note = ", helper" }
    else { limit = 1.00; note = "" }
    ratio_target(t, cpus, sink, "vorn/vorn-serial", "vorn/vorn-serial, " whatof[sink] note, limit, "warm")
  }

  function median_of(a, t, x,    m, i, j, v, b, c) {
    m = 0
    for (i = 1; i <= mruns[t, x]; i++) {
      v = a[t, x, i]
      if (v < 0) continue
      for (j = ++m; j > 1 && b[j - 1] > v; j--) b[j] = b[j - 1]
      b[j] = v
    }
    if (m == 0) return -1
    low = b[1]; high = b[m]
    return m % 2 ? b[(m + 1) / 2] : (b[m / 2] + b[m / 2 + 1]) / 2
  }

  function memory_table(a,    k, t, c, v) {
    printf "%-14s %9s", "tree", "entries"
    for (c = 1; c <= ncmd; c++) printf " %19s", label[cmd[c]]
    print ""
    for (k = 1; k <= n; k++) {
      t = order[k]
      printf "%-14s %9d", t, entries[t]
      for (c = 1; c <= ncmd; c++) {
        v = median_of(a, t, cmd[c])
        if (v >= 0) printf " %19s", sprintf("%.2f [%.2f-%.2f]", v / 1024, low / 1024, high / 1024)
        else printf " %19s", "-"
      }
      print ""
    }
  }

  # "median [min-max]" of a[1..m].
  function stats(a, m,    i, j, v, b, mid) {
    for (i = 1; i <= m; i++) {
      v = a[i]
      for (j = i; j > 1 && b[j - 1] > v; j--) b[j] = b[j - 1]
      b[j] = v
    }
    mid = m % 2 ? b[(m + 1) / 2] : (b[m / 2] + b[m / 2 + 1]) / 2
    return sprintf("%g [%g-%g]", mid, b[1], b[m])
  }

  function spread(t, sink, key) {
    if (!((t, sink, key) in rmed)) return "-"
    if (rmin[t, sink, key] == rmax[t, sink, key]) return sprintf("%.3f", rmed[t, sink, key])
    return sprintf("%.3f [%.3f-%.3f]", rmed[t, sink, key], rmin[t, sink, key], rmax[t, sink, key])
  }

  function ratio_table(title, nr, keys,    k, e, t, s, r, sink, name) {
    print ""
    print title
    printf "%-14s %-4s %-5s", "tree", "cpus", "sink"
    for (r = 1; r <= nr; r++) { name = keys[r]; sub(/vorn-s\//, "vorn -s/", name); printf " %-22s", name }
    print ""
    for (k = 1; k <= n; k++) {
      for (e = 1; e <= nset; e++) {
        t = order[k] "/" sets[e]
        for (s = 1; s <= nsink; s++) {
          sink = sinks[s]
          if (!((t, sink, "vorn") in med)) continue
          printf "%-14s %-4s %-5s", order[k], sets[e], sinklabel[s]
          for (r = 1; r <= nr; r++) printf " %-22s", spread(t, sink, keys[r])
          print ""
        }
      }
    }
  }

  # The walking thread'"'"'s share of the directory opens over the runs of t,
  # in percent: sets smed, smin, smax, and lost when a run saw fewer writes to
  # standard output than vorn prints there (its events were not all recorded).
  function share_stats(t,    k, m, i, j, v, sh) {
    m = 0; lost = 0
    for (k = 1; k <= oruns[t]; k++) {
      if (owrites[t, k] < olines[t]) { lost = 1; lost_seen = owrites[t, k] }
      v = oall[t, k] > 0 ? 100 * owalk[t, k] / oall[t, k] : 0
      for (i = ++m; i > 1 && sh[i - 1] > v; i--) sh[i] = sh[i - 1]
      sh[i] = v
    }
    smin = sh[1]; smax = sh[m]
    smed = m % 2 ? sh[(m + 1) / 2] : (sh[m / 2] + sh[m / 2 + 1]) / 2
  }

  # The largest tree of the same shape that was measured, with 1,000 entries
  # or more: its figure hints at one that was not.
  function stand_in(t,    shape, k, u, best) {
    shape = t; sub(/-[0-9]+$/, "", shape)
    best = ""
    for (k = 1; k <= n; k++) {
      u = order[k]
      if (u !~ ("^" shape "-") || entries[u] < 1000) continue
      if (best == "" || entries[u] > entries[best]) best = u
    }
    return best
  }

  function row(t, cpus, what, value, target, verdict) {
    printf "%-14s %-4s %-42s %8s %9s  %s\n", t, cpus, what, value, target, verdict
  }

  function ratio_target(t, cpus, sink, key, what, limit, tclass,    why, u, target, tc) {
    target = sprintf("<= %.2f", limit)
    tc = t "/" cpus
    why = missing(t, cpus, tclass)
    if (why == "" && key ~ /baseline/ && !((tc, sink, "baseline") in med)) why = "n/a (BASELINE not set)"
    if (why == "" && !((tc, sink, key) in rmed)) why = "n/a (no figure)"
    if (why != "") {
      u = stand_in(t)
      if (why ~ /not built/ && u != "" && (u "/" cpus, sink, key) in rmed) {
        why = why sprintf("; %s gives %.3f", u, rmed[u "/" cpus, sink, key])
      }
      row(t, cpus, what, "-", target, why)
      return
    }
    row(t, cpus, what, sprintf("%.3f", rmed[tc, sink, key]), target,
      rmed[tc, sink, key] <= limit ? pass : over)
  }

  function rss_target(t, limit,    why, u, target, v) {
    target = sprintf("<= %d MiB", limit)
    why = missing(t, "all", "warm")
    if (why == "" && median_of(rss, t, "vorn") < 0) why = "n/a (no figure)"
    if (why != "") {
      u = stand_in(t)
      if (why ~ /not built/ && u != "" && largest(rss, u, "vorn") >= 0) {
        why = why sprintf("; %s gives %.2f", u, largest(rss, u, "vorn") / 1024)
      }
      row(t, "all", "largest resident set MiB (vorn)", "-", target, why)
      return
    }
    # The run that needed the most: a limit must hold for every run.
    median_of(rss, t, "vorn")
    v = high / 1024
    row(t, "all", "largest resident set MiB (vorn)", sprintf("%.2f", v), target, v <= limit ? "ok" : "OVER")
  }

  # The largest charge of vorn'"'"'s runs against the baseline'"'"'s: a run that
  # starts readers needs more than one that does not, and a limit must hold
  # for every run.
  function largest(a, t, x) { return median_of(a, t, x) < 0 ? -1 : high }

  function charge_gate(t,    why, u, v, b, what) {
    what = "memory charge, largest run: vorn/baseline"
    why = missing(t, "all", "warm")
    if (why == "" && memkind == "none") why = "n/a (no memory cgroup here)"
    if (why == "" && !((t, "baseline") in mruns)) why = "n/a (BASELINE not set)"
    if (why == "") {
      v = largest(charge, t, "vorn"); b = largest(charge, t, "baseline")
      if (v < 0 || b <= 0) why = "n/a (no figure)"
    }
    if (why != "") {
      u = stand_in(t)
      if (why ~ /not built/ && u != "" && largest(charge, u, "baseline") > 0) {
        why = why sprintf("; %s gives %.3f", u, largest(charge, u, "vorn") / largest(charge, u, "baseline"))
      }
      row(t, "all", what, "-", "<= 1.05", why)
      return
    }
    row(t, "all", what, sprintf("%.3f", v / b), "<= 1.05", v / b <= 1.05 ? "ok" : "OVER")
  }

  # Every run under 4 MiB completed with the one-thread build'"'"'s bytes.
  function limit_gate(t,    why, what) {
    what = "4 MiB cgroup, to a file: runs as vorn-serial"
    why = missing(t, "all", "warm")
    if (why == "" && memkind == "none") why = "n/a (no memory cgroup here)"
    if (why == "" && !(t in lruns)) why = "n/a (no figure)"
    if (why != "") { row(t, "all", what, "-", "every run", why); return }
    row(t, "all", what, sprintf("%d of %d", lok[t], lruns[t]), "every run",
      lok[t] == lruns[t] ? "ok" : "OVER: " lbad[t])
  }

  # Exact on every tree measured: one write call for each message.
  function writes_target(    k, t, v, worst, seen) {
    worst = 1; seen = 0
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (!(t in messages) || !(t in mwrites) || messages[t] == 0) continue
      seen = 1
      v = mwrites[t] / messages[t]
      if (mwrites[t] != messages[t] && (worst == 1 || (v - 1) ^ 2 > (worst - 1) ^ 2)) worst = v
    }
    if (class != "warm") row("every tree", "all", "write calls per message (vorn)", "-", "= 1.000",
      "n/a (warm: bench/run.sh quick or full)")
    else if (!seen) row("every tree", "all", "write calls per message (vorn)", "-", "= 1.000", "n/a (no figure)")
    else row("every tree", "all", "write calls per message (vorn)", sprintf("%.3f", worst), "= 1.000",
      worst == 1 ? "ok" : "OVER")
  }

  # The bytes and exit status of the one-thread build, on every tree.
  function bytes_target(    k, t, bad, seen) {
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (!(t in bytes)) continue
      seen++
      if (bytes[t] != "same") bad = bad (bad == "" ? "" : ", ") t " (status " bstatus[t] ")"
    }
    if (class != "warm") row("every tree", "all", "bytes and status as vorn-serial", "-", "same",
      "n/a (warm: bench/run.sh quick or full)")
    else if (!seen) row("every tree", "all", "bytes and status as vorn-serial", "-", "same", "n/a (no figure)")
    else row("every tree", "all", "bytes and status as vorn-serial", bad == "" ? "same" : "differ", "same",
      bad == "" ? "ok" : "OVER: " bad)
  }
' "$results" | tee "$summary"
echo
echo "raw results: $results; summary: $summary"
