#!/usr/bin/env bash
# Benchmarks vorn against its own one-thread build, the writes alone (its
# captured output replayed one write per line), the two-core floor made of
# those two, a bare two-thread directory reader, find and bfs on generated
# trees; see bench/README.md.
#
#   bench/run.sh [quick|full|cold|loaded] [TREE...]
#
# quick and full run with a warm page cache; cold drops the caches before
# every single run and needs root; loaded is quick's timing with another
# process keeping one core busy. TREE names (SHAPE-N, such as media-10000)
# replace the mode's list of trees.
#
# Environment:
#   BENCH_BUILD   build directory            (default: <repo>/build-bench)
#   BENCH_TREES   where trees are generated  (default: <repo>/bench/trees)
#   BENCH_OUT     logs and raw results       (default: $BENCH_BUILD/bench-out)
#   BENCH_ROUNDS  timed rounds per tree      (default: by tree size)
#   VORN          use this vorn binary and skip building the project
#   VORN_SERIAL   use this binary as the one-thread baseline instead of building it
set -euo pipefail

usage() {
  echo "usage: $0 [quick|full|cold|loaded] [TREE...]   (TREE: media-N, flat-N or chain-N)" >&2
  exit 2
}

mode=${1:-quick}
case $mode in
  quick | loaded) trees=(chain-0 media-10000 media-100000 flat-100000) ;;
  full) trees=(chain-0 media-10000 media-100000 flat-100000 media-1000000 flat-1000000 chain-2000) ;;
  cold) trees=(media-100000 chain-2000) ;;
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
if [[ $mode == cold ]]; then
  if ! { [[ $(id -u) == 0 && -w /proc/sys/vm/drop_caches ]] &&
    sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    echo "cold: skipped (cannot drop caches)"
    exit 0
  fi
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
tree_dir=${BENCH_TREES:-$root/bench/trees}
out=${BENCH_OUT:-$build/bench-out}

# Only the warm modes count system calls, memory and the walk's own opens.
warm=0
[[ $mode == cold || $mode == loaded ]] || warm=1
needed=(cmake ninja find cat grep awk)
((warm == 0)) || needed+=(strace)
for tool in "${needed[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: '$tool' is missing (Debian: cmake ninja-build findutils grep strace)" >&2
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
# The baseline: the same sources built without reader threads, so that the
# gain of reading ahead is measured against the one-thread walk and nothing
# else. A build option of the benchmark only; the tool has no such switch.
if [[ -n ${VORN_SERIAL:-} ]]; then
  serial=$VORN_SERIAL
else
  cmake -S "$root" -B "$build/serial" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS=-DVORN_NO_READAHEAD >/dev/null
  cmake --build "$build/serial" -j2 --target vorn
  cp -f "$build/serial/src/vorn" "$build/vorn-serial"
  serial=$build/vorn-serial
fi
# The project's build does not include bench/, so the tools get a build of
# their own.
tools=$build/bench-tools
cmake -S "$root/bench" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tools" -j2
for binary in "$vorn" "$serial"; do
  if [[ ! -x $binary ]]; then
    echo "run.sh: no vorn binary at $binary" >&2
    exit 1
  fi
done
vorn=$(cd "$(dirname "$vorn")" && pwd)/$(basename "$vorn")
serial=$(cd "$(dirname "$serial")" && pwd)/$(basename "$serial")

# bfs is a yardstick like find, taken when it is there. Where it knows
# -printf, it prints the same short line per entry as find does.
bfs_form=none
if command -v bfs >/dev/null; then
  if bfs "$root/bench" -maxdepth 0 -printf '%f\n' >/dev/null 2>&1; then
    bfs_form='printf'
  else
    bfs_form=plain
  fi
fi

mkdir -p "$tree_dir" "$out"
# Cold and loaded figures are kept apart from warm ones: no run overwrites
# another mode's figures.
prefix=
((warm == 1)) || prefix=$mode-
results=$out/${prefix}results.tsv
summary=$out/${prefix}summary.txt
errors=$out/${prefix}stderr.log
: >"$results"
: >"$errors"

echo "mode:   $mode"
echo "vorn:   $vorn"
echo "serial: $serial"
case $bfs_form in
  none) echo "bfs: not installed, skipped" ;;
  printf) printf 'bfs:    %s (%s), %s\n' "$(command -v bfs)" "$(bfs --version 2>/dev/null | head -n 1)" "-printf '%f\n'" ;;
  plain) printf 'bfs:    %s (%s), full paths (no -printf)\n' "$(command -v bfs)" "$(bfs --version 2>/dev/null | head -n 1)" ;;
esac
echo "trees:  $tree_dir"
echo "output: $out"
echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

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
  echo "opens:  counted with $open_method"
fi
if [[ $mode == loaded ]]; then
  echo "loaded: $tools/spin keeps one core busy during the timed rounds"
fi
# Loaded: the threads vorn starts in every round, from a run of its own under
# perf stat, which only counts (no stop, unlike a tracer, so the walk's
# measure of the machine is left alone). Threads are made with clone3;
# processes (the walk's child, its sentinel) with clone, so they are not
# among the clone3 calls. The tracepoint of clone3 shows no flags, so the
# threads are also counted as new tasks with CLONE_THREAD, and the processes
# as the other new tasks.
thread_events=(-e syscalls:sys_enter_clone3 -e task:task_newtask --filter 'clone_flags & 0x10000'
  -e task:task_newtask)
count_threads=0
if [[ $mode == loaded ]]; then
  if command -v perf >/dev/null &&
    perf stat -x "," -o "$out/perf-probe.txt" "${thread_events[@]}" -- true >/dev/null 2>&1 &&
    (($(grep -c '^[0-9]' "$out/perf-probe.txt") == 3)); then
    count_threads=1
    echo "threads: counted with perf stat in a run of vorn of its own in every round"
  else
    echo "threads: not counted (perf is missing or cannot count tracepoints here)"
  fi
  rm -f "$out/perf-probe.txt"
  printf 'threads-counted\t%d\n' "$count_threads" >>"$results"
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
# rawread reads the same directories as vorn -s with two threads and does
# nothing else: the yardstick of vorn -s.
cmds=(vorn vorn-s rawread vorn-serial find)
[[ $bfs_form == none ]] || cmds+=(bfs)
[[ $mode == cold ]] || cmds+=(replay)
((count_threads == 0)) || cmds+=(vorn-threads)

# Sets argv to the command line of one of the measured commands on $path.
command_argv() {
  case $1 in
    vorn) argv=("$vorn" "$path") ;;
    vorn-s) argv=("$vorn" -s "$path") ;;
    rawread) argv=("$tools/rawread" "$path") ;;
    vorn-threads)
      argv=(perf stat -x "," -o "$threads_log" --append "${thread_events[@]}" -- "$vorn" "$path")
      ;;
    vorn-serial) argv=("$serial" "$path") ;;
    find) argv=(find "$path" -printf '%f\n') ;;
    replay) argv=("$tools/replay" "$capture.out" "$capture.err") ;;
    bfs)
      if [[ $bfs_form == printf ]]; then
        argv=(bfs "$path" -printf '%f\n')
      else
        argv=(bfs "$path")
      fi
      ;;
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

# Appends the threads and processes that vorn started in each timed round of
# one sink to the results, from perf stat's counts (one block per run, the
# warm-up's first): clone3 calls, new threads, new processes.
thread_counts() {
  awk -F, -v tree="$name" -v sink="$1" '
    /^# started on/ { run++; k = 0; next }
    run > 1 && NF >= 3 {
      v[++k] = $1 ~ /^[0-9]+$/ ? $1 : -1
      if (k == 3) {
        printf "threads\t%s\t%s\t%d\t%d\t%d\n", tree, sink, v[1], v[2],
          (v[2] < 0 || v[3] < 0 ? -1 : v[3] - v[2])
      }
    }' "$threads_log" >>"$results"
}

# The two-core floor of $name through one sink, round by round, from the raw
# times of that sink's run and of the /dev/null run: W, the writes alone
# through the sink, must stay on one thread; C, the rest of the one-thread
# walk (its time into /dev/null less the writes alone into /dev/null), can be
# shared by two cores; so no design can take less than max(W, (W + C) / 2).
# Appends the medians of W, C and the floor, and vorn's ratio to the floor
# per round (median, min, max), to the results.
floor_figures() {
  local sink=$1 null_raw=$2 sink_raw=$3
  [[ -s $null_raw && -s $sink_raw ]] || return 0
  awk -F'\t' -v tree="$name" -v sink="$sink" '
    FNR == 1 { file++ }
    file == 1 && $2 == "replay" { wnull[$1] = $3 }
    file == 1 && $2 == "vorn-serial" { serial[$1] = $3 }
    file == 2 && $2 == "replay" { wsink[$1] = $3 }
    file == 2 && $2 == "vorn" { vorn[$1] = $3 }
    END {
      for (r in vorn) {
        if (!(r in wsink && r in wnull && r in serial)) continue
        c = serial[r] - wnull[r]
        f = (wsink[r] + c) / 2
        if (f < wsink[r]) f = wsink[r]
        if (f <= 0) continue
        m++; w[m] = wsink[r]; cs[m] = c; fl[m] = f; ratio[m] = vorn[r] / f
      }
      if (m == 0) exit
      printf "floor\t%s\t%s\t%.6f\t%.6f\t%.6f\n", tree, sink, median(w, m), median(cs, m),
        median(fl, m)
      printf "ratio\t%s\t%s\tvorn/floor\t%.4f\t%.4f\t%.4f\n", tree, sink, median(ratio, m),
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

# The busy loop of the loaded mode runs during the timed rounds only, and
# never outlives this script.
load_pid=
stop_load() {
  if [[ -n $load_pid ]]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=
  fi
}
trap stop_load EXIT

sinks=(null pipe grep "file=$out/sink.out")
timeit_opts=()
if [[ $mode == cold ]]; then
  sinks=(null)
  timeit_opts=(--drop-caches)
fi
baselines=(--baseline find --baseline vorn-serial --baseline rawread)
[[ $bfs_form == none ]] || baselines+=(--baseline bfs)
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
  # The writes alone replay what vorn printed on this very tree.
  capture=$out/capture-$name
  threads_log=$out/${prefix}threads-$name.txt
  if [[ $mode != cold ]]; then
    "$vorn" "$path" >"$capture.out" 2>"$capture.err" || true
  fi
  # --- (c) wall time, interleaved, one warm-up each --------------------------
  timed=()
  for cmd in "${cmds[@]}"; do
    command_argv "$cmd"
    ((${#timed[@]} == 0)) || timed+=(:::)
    timed+=("$cmd" "${argv[@]}")
  done
  if [[ $mode == loaded ]]; then
    "$tools/spin" &
    load_pid=$!
  fi
  for sink in "${sinks[@]}"; do
    rc=0
    : >"$threads_log"
    "$tools/timeit" -r "$rounds" -w 1 --sink "$sink" --label "$name" --tsv "$results" \
      --raw "$out/${prefix}raw-$name-${sink%%=*}.tsv" \
      --stderr "$errors" "${baselines[@]}" "${timeit_opts[@]}" -- "${timed[@]}" || rc=$?
    ((rc == 0 || rc == 3)) || exit "$rc"
    ((count_threads == 0)) || thread_counts "${sink%%=*}"
  done
  stop_load
  if [[ $mode != cold ]]; then
    for sink in "${sinks[@]}"; do
      floor_figures "${sink%%=*}" "$out/${prefix}raw-$name-null.tsv" \
        "$out/${prefix}raw-$name-${sink%%=*}.tsv"
    done
  fi
  # Nothing else here depends on the state of the caches or on the load.
  if ((warm == 0)); then
    rm -f "$capture.out" "$capture.err"
    continue
  fi

  # --- (d) system calls ------------------------------------------------------
  for cmd in "${cmds[@]}"; do
    command_argv "$cmd"
    trace=$out/strace-$name-$cmd.txt
    strace -c -f -o "$trace" "${argv[@]}" >/dev/null 2>>"$errors" || true
    printf 'sys\t%s\t%s\t%s\n' "$name" "$cmd" "$(strace_counts "$trace")" >>"$results"
  done
  # Every message is one line, on standard output or standard error; each is
  # to leave in a write call of its own.
  messages=$(cat "$capture.out" "$capture.err" | wc -l)
  printf 'messages\t%s\t%d\n' "$name" "$messages" >>"$results"
  # Only writes to standard output and error carry messages: the walk's child
  # also writes its outcome to the process the shell started.
  trace=$out/writes-$name.txt
  strace -f -qq -e trace=write -o "$trace" "$vorn" "$path" >/dev/null 2>>"$errors" || true
  printf 'msgwrites\t%s\t%d\n' "$name" "$(grep -cE '^[0-9]+ +write\([12],' "$trace")" >>"$results"
  rm -f "$trace"

  # --- (e) peak memory, over every process the command starts ----------------
  for cmd in "${cmds[@]}"; do
    command_argv "$cmd"
    "$tools/peakrss" -o "$out/maxrss" -- "${argv[@]}" >/dev/null 2>>"$errors" || true
    printf 'mem\t%s\t%s\t%s\n' "$name" "$cmd" "$(tail -n 1 "$out/maxrss")" >>"$results"
  done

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
rm -f "$out/maxrss"

# --- summary (with (f), the per-entry scaling) -------------------------------
awk -F'\t' -v mode="$mode" -v bfs_form="$bfs_form" '
  $1 == "entries"  { entries[$2] = $3; order[++n] = $2 }
  $1 == "time"     { med[$2, $3, $4] = $5 }
  $1 == "ratio"    { rmed[$2, $3, $4] = $5; rmin[$2, $3, $4] = $6; rmax[$2, $3, $4] = $7 }
  $1 == "floor"    { fw[$2, $3] = $4; fc[$2, $3] = $5; floor[$2, $3] = $6 }
  $1 == "threads-counted" { threads_counted = $2 ? "yes" : "no" }
  $1 == "threads" {
    k = ++truns[$2, $3]
    tclone3[$2, $3, k] = $4; tthreads[$2, $3, k] = $5; tprocs[$2, $3, k] = $6
  }
  $1 == "fail"     { fails = fails sprintf("  %s (%s sink): %s failed %d times, exit status %d\n", $2, $3, $4, $5, $6) }
  $1 == "sys"      { for (i = 4; i <= 12; i++) sys[$2, $3, i - 3] = $i }
  $1 == "messages" { messages[$2] = $3 }
  $1 == "msgwrites" { mwrites[$2] = $3 }
  $1 == "mem"      { mem[$2, $3] = $4 }
  $1 == "rounds"   { rounds[$2] = $3 }
  $1 == "opens" {
    k = ++oruns[$2]
    oall[$2, k] = $3; owalk[$2, k] = $4; owrites[$2, k] = $5; olines[$2] = $6; omethod[$2] = $7
  }
  END {
    ncmd = split("vorn vorn-s rawread vorn-serial find bfs replay", cmd, " ")
    for (c = 1; c <= ncmd; c++) label[cmd[c]] = cmd[c] == "vorn-s" ? "vorn -s" : cmd[c]
    nsink = split("null pipe grep file", sinks, " ")
    split("null |cat |grep file", sinklabel, " ")
    split("/dev/null,| cat,| grep,file", sinkwhat, ",")
    nfind = split("vorn/find vorn-s/find vorn/bfs", findratio, " ")
    nbase = split("vorn/vorn-serial vorn/replay vorn-serial/replay", baseratio, " ")
    cold = mode == "cold"
    loaded = mode == "loaded"
    class = cold ? "cold" : loaded ? "loaded" : "warm"
    pass = "ok"; over = "OVER"

    print ""
    print "==================================== SUMMARY ===================================="
    print ""
    if (cold) print "COLD cache (page, dentry and inode caches dropped before every run)"
    else if (loaded) print "LOADED: warm cache, another process keeping one core busy during the timed rounds"
    else print "Warm cache"
    if (!cold) print "replay: the writes alone, vorn'"'"'s captured output written one write per line, no tree read"
    print ""
    print "Wall time, median s"
    printf "%-14s %-5s", "tree", "sink"
    for (c = 1; c <= ncmd; c++) printf " %11s", label[cmd[c]]
    print ""
    for (k = 1; k <= n; k++) {
      t = order[k]
      for (s = 1; s <= nsink; s++) {
        sink = sinks[s]
        if (!((t, sink, "find") in med)) continue
        printf "%-14s %-5s", t, sinklabel[s]
        for (c = 1; c <= ncmd; c++) {
          if ((t, sink, cmd[c]) in med) printf " %11.4f", med[t, sink, cmd[c]]
          else printf " %11s", "-"
        }
        print ""
      }
    }

    ratio_table("Ratios to find and bfs, paired per round: median [min-max]", nfind, findratio)
    ratio_table("Ratios to the one-thread build and to the writes alone (replay, through the same sink)," \
      " paired per round: median [min-max]", nbase, baseratio)
    floor_table()
    if (loaded) thread_table()

    print ""
    print "Targets (warm unless marked cold; defined on the named tree only)"
    printf "%-14s %-36s %8s %9s  %s\n", "tree", "check", "value", "target", "verdict"
    ratio_target("media-1000000", "null", "vorn/vorn-serial", "vorn/vorn-serial, /dev/null", 0.80, "warm")
    ratio_target("media-1000000", "null", "vorn/find", "vorn/find, /dev/null", 0.80, "warm")
    ratio_target("media-100000", "pipe", "vorn/find", "vorn/find, | cat", 0.90, "warm")
    ratio_target("media-100000", "null", "vorn-s/find", "vorn -s/find, /dev/null", 0.25, "warm")
    ratio_target("media-100000", "null", "vorn/find", "cold: vorn/find", 0.55, "cold")
    ratio_target("media-100000", "null", "vorn/bfs", "cold: vorn/bfs", 0.75, "cold")
    ratio_target("chain-2000", "null", "vorn/find", "vorn/find, /dev/null", 0.50, "warm")
    ratio_target("flat-1000000", "null", "vorn/find", "vorn/find, /dev/null (no worse)", 1.00, "warm")
    memory_target("media-1000000", 6)
    memory_target("flat-1000000", 40)
    writes_target()
    ratio_target("chain-0", "null", "vorn/vorn-serial", "vorn/vorn-serial, /dev/null", 1.05, "warm")
    print "  (chain-0 is one directory holding one file: start-up and nothing else)"

    print ""
    print "Gates (must hold; loaded: another process busy on one core)"
    printf "%-14s %-36s %8s %9s  %s\n", "tree", "check", "value", "target", "verdict"
    split("media-100000 media-1000000", gated, " ")
    for (g = 1; g <= 2; g++) {
      for (s = 1; s <= nsink; s++) {
        ratio_target(gated[g], sinks[s], "vorn/vorn-serial", "vorn/vorn-serial, " sinkwhat[s], 1.00, "warm")
      }
      for (s = 1; s <= nsink; s++) {
        ratio_target(gated[g], sinks[s], "vorn/vorn-serial", "loaded: vorn/vorn-serial, " sinkwhat[s],
          1.02, "loaded")
      }
    }

    print ""
    print "Goals (met, or the notes show what holds each back)"
    printf "%-14s %-36s %8s %9s  %s\n", "tree", "check", "value", "target", "verdict"
    pass = "met"; over = "not met"
    for (g = 1; g <= 2; g++) {
      ratio_target(gated[g], "null", "vorn/floor", "vorn/two-core floor, /dev/null", 1.20, "warm")
      ratio_target(gated[g], "pipe", "vorn/floor", "vorn/two-core floor, | cat", 1.15, "warm")
      ratio_target(gated[g], "null", "vorn-s/rawread", "vorn -s/rawread, /dev/null", 1.30, "warm")
    }
    for (g = 1; g <= 2; g++) {
      ratio_target(gated[g], "null", "vorn/vorn-serial", "vorn/vorn-serial, /dev/null", 0.80, "warm")
      ratio_target(gated[g], "file", "vorn/vorn-serial", "vorn/vorn-serial, file", 0.85, "warm")
    }
    ratio_target("media-100000", "null", "vorn/find", "cold: vorn/find", 0.45, "cold")
    pass = "ok"; over = "OVER"

    for (k = 1; k <= n; k++) {
      t = order[k]
      need = cold ? 7 : 11
      if (t in rounds && rounds[t] < need) {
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
    }

    if (class == "warm") {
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
      print "Peak memory (largest resident set of the command and every process it started, MiB)"
      printf "%-14s %9s", "tree", "entries"
      for (c = 1; c <= ncmd; c++) printf " %11s", label[cmd[c]]
      print ""
      for (k = 1; k <= n; k++) {
        t = order[k]
        printf "%-14s %9d", t, entries[t]
        for (c = 1; c <= ncmd; c++) {
          if ((t, cmd[c]) in mem) printf " %11.2f", mem[t, cmd[c]] / 1024
          else printf " %11s", "-"
        }
        print ""
      }
    }

    print ""
    print "Time per entry, /dev/null sink (ns), and scaling against media-10000"
    printf "%-14s %11s %11s %11s %11s %12s %12s %12s\n", "tree", "vorn", "vorn -s", "vorn-serial",
      "find", "vorn scale", "serial scale", "find scale"
    small = "media-10000"
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (entries[t] < 100 || !((t, "null", "vorn") in med)) continue
      e = entries[t]
      pv = med[t, "null", "vorn"] / e; ps = med[t, "null", "vorn-s"] / e
      pr = med[t, "null", "vorn-serial"] / e; pf = med[t, "null", "find"] / e
      line = sprintf("%-14s %11.1f %11.1f %11.1f %11.1f", t, pv * 1e9, ps * 1e9, pr * 1e9, pf * 1e9)
      if (t ~ /^media-/ && t != small && (small, "null", "vorn") in med) {
        es = entries[small]
        line = line sprintf(" %12.3f %12.3f %12.3f", pv / (med[small, "null", "vorn"] / es),
          pr / (med[small, "null", "vorn-serial"] / es), pf / (med[small, "null", "find"] / es))
      }
      print line
    }

    if (serial_threads != "") {
      print ""
      print "WARNING: the baseline is not the one-thread walk:"
      printf "%s", serial_threads
    }
    if (fails != "") {
      print ""
      print "FAILED RUNS (see " (class == "warm" ? "" : mode "-") "stderr.log):"
      printf "%s", fails
    }
  }

  function measured(t) { return t in entries }

  # Why a target has no verdict in this run, or "" when it can have one.
  function missing(t, tclass) {
    if (tclass != class) {
      if (tclass == "cold") return "n/a (cold: bench/run.sh cold)"
      if (tclass == "loaded") return "n/a (loaded: bench/run.sh loaded)"
      return "n/a (warm: bench/run.sh quick or full)"
    }
    if (!measured(t)) return "n/a (not built in this mode)"
    return ""
  }

  # W, C and the floor (medians over the rounds, in seconds), vorn'"'"'s ratio
  # to the floor, and vorn -s against the bare reader, per tree and sink.
  function floor_table(    k, t, s, sink, key) {
    if (cold) return
    print ""
    print "Two-core floor: max(W, (W + C) / 2) per round, W the writes alone through the sink," \
      " C the one-thread walk into /dev/null less W there; medians s, ratios median [min-max]"
    printf "%-14s %-5s %9s %9s %9s %-22s %-22s\n", "tree", "sink", "W", "C", "floor", "vorn/floor",
      "vorn -s/rawread"
    for (k = 1; k <= n; k++) {
      t = order[k]
      for (s = 1; s <= nsink; s++) {
        sink = sinks[s]
        if (!((t, sink) in floor)) continue
        printf "%-14s %-5s %9.4f %9.4f %9.4f %-22s %-22s\n", t, sinklabel[s], fw[t, sink],
          fc[t, sink], floor[t, sink], spread(t, sink, "vorn/floor"), spread(t, sink, "vorn-s/rawread")
      }
    }
    print "  (C of the /dev/null run'"'"'s round of the same number for every sink)"
  }

  # The reader threads vorn started in each loaded round: the new threads
  # less the one thread of the walk'"'"'s child that only waits (it makes the
  # sentinel), there whenever the walk split off, which it does just before
  # its first reader starts.
  function thread_table(    k, t, s, sink, m, i, r, c, p, list, ok) {
    print ""
    if (threads_counted == "no") {
      print "Reader threads per loaded round: not counted (perf is missing or cannot count tracepoints here)"
      return
    }
    if (threads_counted != "yes") return
    print "Reader threads started per loaded round (vorn under perf stat, a run of its own in every round):"
    print "  readers: new threads (clone flags with CLONE_THREAD) less the waiting thread of the walk'"'"'s" \
      " child when the walk split off; clone3: its calls; processes: new tasks without CLONE_THREAD"
    printf "%-14s %-5s %-18s %-18s %-18s %s\n", "tree", "sink", "readers [min-max]", "clone3 [min-max]",
      "processes", "readers per round"
    for (k = 1; k <= n; k++) {
      t = order[k]
      for (s = 1; s <= nsink; s++) {
        sink = sinks[s]
        m = truns[t, sink]
        if (m == 0) continue
        list = ""; ok = 1
        for (i = 1; i <= m; i++) {
          if (tthreads[t, sink, i] < 0 || tprocs[t, sink, i] < 0 || tclone3[t, sink, i] < 0) ok = 0
          r[i] = tthreads[t, sink, i] - (tprocs[t, sink, i] > 0 ? 1 : 0)
          c[i] = tclone3[t, sink, i]; p[i] = tprocs[t, sink, i]
          list = list (i > 1 ? " " : "") r[i]
        }
        if (!ok) {
          printf "%-14s %-5s %s\n", t, sinklabel[s], "not counted in some rounds (perf gave no figure)"
          continue
        }
        printf "%-14s %-5s %-18s", t, sinklabel[s], stats(r, m)
        printf " %-18s", stats(c, m)
        printf " %-18s %s\n", stats(p, m), list
      }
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
    return sprintf("%.3f [%.3f-%.3f]", rmed[t, sink, key], rmin[t, sink, key], rmax[t, sink, key])
  }

  function ratio_table(title, nr, keys,    k, t, s, r, sink, name) {
    print ""
    print title
    printf "%-14s %-5s", "tree", "sink"
    for (r = 1; r <= nr; r++) { name = keys[r]; sub(/vorn-s\//, "vorn -s/", name); printf " %-22s", name }
    print ""
    for (k = 1; k <= n; k++) {
      t = order[k]
      for (s = 1; s <= nsink; s++) {
        sink = sinks[s]
        if (!((t, sink, "find") in med)) continue
        printf "%-14s %-5s", t, sinklabel[s]
        for (r = 1; r <= nr; r++) {
          printf " %-22s", spread(t, sink, keys[r])
        }
        print ""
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

  function row(t, what, value, target, verdict) {
    printf "%-14s %-36s %8s %9s  %s\n", t, what, value, target, verdict
  }

  function ratio_target(t, sink, key, what, limit, tclass,    why, u, target) {
    target = sprintf("<= %.2f", limit)
    why = missing(t, tclass)
    if (why == "" && key ~ /bfs/ && bfs_form == "none") why = "n/a (bfs not installed)"
    if (why == "" && !((t, sink, key) in rmed)) why = "n/a (no figure)"
    if (why != "") {
      u = stand_in(t)
      if (why ~ /not built/ && u != "" && (u, sink, key) in rmed) {
        why = why sprintf("; %s gives %.3f", u, rmed[u, sink, key])
      }
      row(t, what, "-", target, why)
      return
    }
    row(t, what, sprintf("%.3f", rmed[t, sink, key]), target,
      rmed[t, sink, key] <= limit ? pass : over)
  }

  function memory_target(t, limit,    why, u, target, v) {
    target = sprintf("<= %d MiB", limit)
    why = missing(t, "warm")
    if (why == "" && !((t, "vorn") in mem)) why = "n/a (no figure)"
    if (why != "") {
      u = stand_in(t)
      if (why ~ /not built/ && u != "" && (u, "vorn") in mem) {
        why = why sprintf("; %s gives %.2f", u, mem[u, "vorn"] / 1024)
      }
      row(t, "peak memory MiB (vorn)", "-", target, why)
      return
    }
    v = mem[t, "vorn"] / 1024
    row(t, "peak memory MiB (vorn)", sprintf("%.2f", v), target, v <= limit ? "ok" : "OVER")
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
    if (class != "warm") row("every tree", "write calls per message (vorn)", "-", "= 1.000",
      "n/a (warm: bench/run.sh quick or full)")
    else if (!seen) row("every tree", "write calls per message (vorn)", "-", "= 1.000", "n/a (no figure)")
    else row("every tree", "write calls per message (vorn)", sprintf("%.3f", worst), "= 1.000",
      worst == 1 ? "ok" : "OVER")
  }
' "$results" | tee "$summary"
echo
echo "raw results: $results; summary: $summary"
