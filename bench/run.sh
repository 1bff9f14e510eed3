#!/usr/bin/env bash
# Benchmarks vorn against find on generated trees; see bench/README.md.
#
#   bench/run.sh [quick|full]
#
# Environment:
#   BENCH_BUILD   build directory            (default: <repo>/build-bench)
#   BENCH_TREES   where trees are generated  (default: <repo>/bench/trees)
#   BENCH_OUT     logs and raw results       (default: $BENCH_BUILD/bench-out)
#   BENCH_ROUNDS  timed rounds per tree      (default: by tree size)
#   VORN          use this vorn binary and skip building the project
set -euo pipefail

mode=${1:-quick}
case $mode in
  quick) trees=(media-10000 media-100000 flat-100000) ;;
  full) trees=(media-10000 media-100000 flat-100000 media-1000000 flat-1000000 chain-2000) ;;
  *)
    echo "usage: $0 [quick|full]" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
tree_dir=${BENCH_TREES:-$root/bench/trees}
out=${BENCH_OUT:-$build/bench-out}

for tool in cmake ninja find strace /usr/bin/time cat awk; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: '$tool' is missing (Debian: cmake ninja-build findutils strace time)" >&2
    exit 1
  fi
done

# --- (a) build ---------------------------------------------------------------
if [[ -n ${VORN:-} ]]; then
  vorn=$VORN
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2
  vorn=$build/src/vorn
fi
if [[ -x $build/bench/gentree && -x $build/bench/timeit ]]; then
  tools=$build/bench
else
  # The project does not include bench/ (or VORN was given): build it alone.
  tools=$build/bench-tools
  cmake -S "$root/bench" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tools" -j2
fi
if [[ ! -x $vorn ]]; then
  echo "run.sh: no vorn binary at $vorn" >&2
  exit 1
fi
vorn=$(cd "$(dirname "$vorn")" && pwd)/$(basename "$vorn")

mkdir -p "$tree_dir" "$out"
results=$out/results.tsv
: >"$results"
: >"$out/stderr.log"

echo "vorn:   $vorn"
echo "trees:  $tree_dir"
echo "output: $out"
echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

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

# Sets argv to the command line of one of the three measured commands on
# $path: vorn with output, vorn silent, and find printing every name.
command_argv() {
  case $1 in
    vorn) argv=("$vorn" "$path") ;;
    vorn-s) argv=("$vorn" -s "$path") ;;
    find) argv=(find "$path" -printf '%f\n') ;;
  esac
}

# Reads strace -c output: prints calls for total, write, openat, getdents64,
# close, the rest, and the most frequent of the rest.
strace_counts() {
  awk '
    $1 ~ /^[0-9.]+$/ && NF >= 5 {
      calls = $4; name = $NF
      if (name == "total") { total = calls; next }
      if (name == "write" || name == "openat" || name == "getdents64" || name == "close") {
        c[name] += calls
      } else if (calls > top) { top = calls; topname = name }
    }
    END {
      other = total - c["write"] - c["openat"] - c["getdents64"] - c["close"]
      printf "%d\t%d\t%d\t%d\t%d\t%d\t%s\t%d\n", total, c["write"], c["openat"],
        c["getdents64"], c["close"], other, (topname == "" ? "-" : topname), top
    }' "$1"
}

for name in "${trees[@]}"; do
  path=$tree_dir/$name
  entries=$(find "$path" -mindepth 1 | wc -l)
  printf 'entries\t%s\t%d\n' "$name" "$entries" >>"$results"
  if [[ -n ${BENCH_ROUNDS:-} ]]; then
    rounds=$BENCH_ROUNDS
  elif ((entries <= 20000)); then
    rounds=21
  elif ((entries <= 200000)); then
    rounds=11
  else
    rounds=7
  fi

  echo
  echo "=== $name: $entries entries ==="
  # --- (c) wall time, interleaved, one warm-up each --------------------------
  for sink in null pipe "file=$out/sink.out"; do
    rc=0
    "$tools/timeit" -r "$rounds" -w 1 --sink "$sink" --label "$name" --tsv "$results" \
      --stderr "$out/stderr.log" -- \
      vorn "$vorn" "$path" ::: \
      vorn-s "$vorn" -s "$path" ::: \
      find find "$path" -printf '%f\n' || rc=$?
    ((rc == 0 || rc == 3)) || exit "$rc"
  done

  # --- (d) system calls ------------------------------------------------------
  for cmd in vorn vorn-s find; do
    command_argv "$cmd"
    trace=$out/strace-$name-$cmd.txt
    strace -c -f -o "$trace" "${argv[@]}" >/dev/null 2>>"$out/stderr.log" || true
    printf 'sys\t%s\t%s\t%s\n' "$name" "$cmd" "$(strace_counts "$trace")" >>"$results"
  done

  # --- (e) peak memory -------------------------------------------------------
  for cmd in vorn vorn-s find; do
    command_argv "$cmd"
    /usr/bin/time -f %M -o "$out/maxrss" "${argv[@]}" >/dev/null 2>>"$out/stderr.log" || true
    printf 'mem\t%s\t%s\t%s\n' "$name" "$cmd" "$(tail -n 1 "$out/maxrss")" >>"$results"
  done
done
rm -f "$out/maxrss"

# --- summary (with (f), the per-entry scaling) -------------------------------
awk -F'\t' '
  function ratio_ok(v, limit) { return v <= limit ? "ok" : "OVER" }
  $1 == "entries" { entries[$2] = $3; order[++n] = $2 }
  $1 == "time"    { med[$2, $3, $4] = $5 }
  $1 == "ratio"   { rmed[$2, $3, $4] = $5; rmin[$2, $3, $4] = $6; rmax[$2, $3, $4] = $7 }
  $1 == "fail"    { fails = fails sprintf("  %s (%s sink): %s failed %d times, exit status %d\n", $2, $3, $4, $5, $6) }
  $1 == "sys"     { for (i = 4; i <= 11; i++) sys[$2, $3, i - 3] = $i }
  $1 == "mem"     { mem[$2, $3] = $4 }
  END {
    print ""
    print "==================================== SUMMARY ===================================="
    print ""
    print "Wall time (median s) and paired ratios to find -printf: median [min-max]"
    printf "%-14s %-5s %8s %8s %8s  %-22s %-22s\n", "tree", "sink", "vorn", "vorn -s", "find",
      "vorn/find", "vorn -s/find"
    for (k = 1; k <= n; k++) {
      t = order[k]
      for (s = 1; s <= 3; s++) {
        sink = s == 1 ? "null" : s == 2 ? "pipe" : "file"
        if (!((t, sink, "find") in med)) continue
        a = sprintf("%.3f [%.3f-%.3f]", rmed[t, sink, "vorn/find"], rmin[t, sink, "vorn/find"],
          rmax[t, sink, "vorn/find"])
        b = sprintf("%.3f [%.3f-%.3f]", rmed[t, sink, "vorn-s/find"], rmin[t, sink, "vorn-s/find"],
          rmax[t, sink, "vorn-s/find"])
        printf "%-14s %-5s %8.4f %8.4f %8.4f  %-22s %-22s\n", t, sink, med[t, sink, "vorn"],
          med[t, sink, "vorn-s"], med[t, sink, "find"], a, b
      }
    }

    print ""
    print "Targets (defined on the 1M trees; smaller trees are shown as an indication)"
    printf "%-14s %-34s %8s %8s  %s\n", "tree", "check", "value", "target", "verdict"
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (t ~ /^media-/) {
        check(t, "vorn/find, /dev/null", rmed[t, "null", "vorn/find"], 1.10)
        check(t, "vorn/find, pipe", rmed[t, "pipe", "vorn/find"], 1.35)
        check(t, "vorn -s/find, /dev/null", rmed[t, "null", "vorn-s/find"], 0.45)
        check(t, "system calls per entry (vorn)", sys[t, "vorn", 1] / entries[t], 1.15)
        check(t, "peak memory MiB (vorn)", mem[t, "vorn"] / 1024, 4)
      } else if (t ~ /^flat-/) {
        check(t, "vorn/find, /dev/null", rmed[t, "null", "vorn/find"], 1.40)
        check(t, "vorn -s/find, /dev/null", rmed[t, "null", "vorn-s/find"], 0.45)
        check(t, "peak memory MiB (vorn)", mem[t, "vorn"] / 1024, 40)
      } else if (t ~ /^chain-/) {
        check(t, "peak memory MiB (vorn)", mem[t, "vorn"] / 1024, 8)
      }
    }

    print ""
    print "System calls per entry (strace -c -f; startup calls included)"
    printf "%-14s %-7s %8s %8s %8s %10s %8s %8s  %s\n", "tree", "command", "total", "write",
      "openat", "getdents64", "close", "other", "largest other"
    for (k = 1; k <= n; k++) {
      t = order[k]
      for (c = 1; c <= 3; c++) {
        cmd = c == 1 ? "vorn" : c == 2 ? "vorn-s" : "find"
        if (!((t, cmd, 1) in sys)) continue
        e = entries[t]
        printf "%-14s %-7s %8.3f %8.3f %8.3f %10.3f %8.3f %8.3f  %s %.3f\n", t, cmd,
          sys[t, cmd, 1] / e, sys[t, cmd, 2] / e, sys[t, cmd, 3] / e, sys[t, cmd, 4] / e,
          sys[t, cmd, 5] / e, sys[t, cmd, 6] / e, sys[t, cmd, 7], sys[t, cmd, 8] / e
      }
    }

    print ""
    print "Peak memory (maximum resident set, MiB)"
    printf "%-14s %9s %8s %8s %8s\n", "tree", "entries", "vorn", "vorn -s", "find"
    for (k = 1; k <= n; k++) {
      t = order[k]
      printf "%-14s %9d %8.2f %8.2f %8.2f\n", t, entries[t], mem[t, "vorn"] / 1024,
        mem[t, "vorn-s"] / 1024, mem[t, "find"] / 1024
    }

    print ""
    print "Time per entry, /dev/null sink (ns), and scaling against media-10000 (target <= 1.15 at 1M)"
    printf "%-14s %9s %9s %9s %12s %12s %12s\n", "tree", "vorn", "vorn -s", "find",
      "vorn scale", "vorn -s scale", "find scale"
    small = "media-10000"
    for (k = 1; k <= n; k++) {
      t = order[k]
      e = entries[t]
      pv = med[t, "null", "vorn"] / e; ps = med[t, "null", "vorn-s"] / e; pf = med[t, "null", "find"] / e
      line = sprintf("%-14s %9.1f %9.1f %9.1f", t, pv * 1e9, ps * 1e9, pf * 1e9)
      if (t ~ /^media-/ && t != small && (small, "null", "vorn") in med) {
        es = entries[small]
        sv = pv / (med[small, "null", "vorn"] / es)
        ss = ps / (med[small, "null", "vorn-s"] / es)
        sf = pf / (med[small, "null", "find"] / es)
        line = line sprintf(" %12.3f %12.3f %12.3f", sv, ss, sf)
        if (t == "media-1000000") line = line "  " ratio_ok(sv, 1.15)
      }
      print line
    }

    if (fails != "") {
      print ""
      print "FAILED RUNS (see stderr.log):"
      printf "%s", fails
    }
  }
  function check(t, what, v, limit) {
    printf "%-14s %-34s %8.3f %8.3f  %s\n", t, what, v, limit, ratio_ok(v, limit)
  }
' "$results" | tee "$out/summary.txt"
echo
echo "raw results: $results; summary: $out/summary.txt"
