#!/usr/bin/env bash
# Runs the built binary under valgrind on a small tree and on each kind of
# ending (a scan, a scan error, help, a usage error) and fails on any
# memory error or leak. Exits 77 (skipped) when valgrind is not installed.
#
#   tests/e2e/valgrind.sh [path/to/vorn]     (default: build/src/vorn)
set -euo pipefail

vorn=${1:-build/src/vorn}
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind not installed; skipped"
  exit 77
fi
if [[ ! -x $vorn ]]; then
  echo "no binary at $vorn; build first or pass its path" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
log=$work/valgrind.log
mkdir -p "$tree/media/.cache" "$tree/media/Movie" "$tree/media/Movie.extras" "$tree/media/bad"$'\xff'
touch "$tree/media/.cache/thumb.jpg" "$tree/media/Movie/film.mkv" "$tree/media/Movie/film.srt" \
  "$tree/media/Movie.extras/clip.mkv" "$tree/media/notes.txt" "$tree/media/name"$'\n\e[31m'
ln -s Movie "$tree/media/latest"
mkfifo "$tree/media/pipe"
mkdir -p "$tree/ok/a/b/c"
touch "$tree/ok/a/b/c/x.mkv" "$tree/ok/y.mkv"

failed=0
check() {
  local want=$1
  shift
  local status=0
  valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=9 \
    "$vorn" "$@" >/dev/null 2>"$log" || status=$?
  if [[ $status -ne $want ]]; then
    echo "FAIL: vorn $* exited $status, expected $want" >&2
    cat "$log" >&2
    failed=1
  fi
}

check 0 -v "$tree/ok"
check 0 --disable-styling "$tree/ok"
check 1 -v "$tree/media"  # ends at the directory whose name is not UTF-8
check 1 "$tree/missing"
check 0 --help
check 1 --bogus
check 1 --silent=$'\x01\xff'

if [[ $failed -ne 0 ]]; then exit 1; fi
echo "valgrind: clean"
