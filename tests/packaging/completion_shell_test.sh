#!/usr/bin/env bash
# Runs the zsh or the fish completion for vorn in the real shell, loaded
# the way that shell loads an installed completion, over the table of
# completion_cases.sh (the bash test's table), and checks the option
# descriptions against the help screen's.
#
#   zsh:  an interactive zsh in a pseudo-terminal (zpty) whose compinit
#         finds _vorn in $fpath by its #compdef line; each line is typed
#         and completed with Tab, and what the completion functions hand to
#         compadd is recorded.
#   fish: fish finds vorn.fish in a vendor_completions.d directory of
#         $XDG_DATA_DIRS on first use; each line goes through complete -C.
#
# Usage: completion_shell_test.sh zsh|fish [path/to/_vorn or vorn.fish]
# Exit status: 0 pass, 1 failure, 77 when the shell is not installed.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shell=${1-}
case $shell in
    zsh) script=${2:-$here/../../completion/_vorn} ;;
    fish) script=${2:-$here/../../completion/vorn.fish} ;;
    *)
        echo "usage: $0 zsh|fish [completion file]" >&2
        exit 2
        ;;
esac
cases=$here/completion_cases.sh

if ! command -v "$shell" >/dev/null ||
    { [[ $shell == zsh ]] && ! zsh -fc 'zmodload zsh/zpty' 2>/dev/null; }; then
    echo "SKIP: $shell (with zpty for zsh) is not installed"
    exit 77
fi
if [[ ! -r $script ]]; then
    echo "FAIL: no completion file at $script"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/bin" "$work/fpath" "$work/share/fish/vendor_completions.d"
# fish loads a command's completions only once the command exists.
printf '#!/bin/sh\n' >"$work/bin/vorn" && chmod +x "$work/bin/vorn"
if [[ $shell == zsh ]]; then
    cp "$script" "$work/fpath/_vorn"
else
    cp "$script" "$work/share/fish/vendor_completions.d/vorn.fish"
fi

lines=()
wants=()
row() {
    lines+=("$1")
    shift
    wants+=("$(printf '%s\n' "$@")")
}
# shellcheck source=completion_cases.sh
source "$cases"
make_tree "$work/tree" || exit 1
# The last line is for the descriptions.
lines+=("vorn --")
printf '%s\n' "${lines[@]}" >"$work/lines"

# Each driver writes, for each line, one record "M<word><tab><display>" per
# offer and then "E".
: >"$work/out"
cd "$work/tree" || exit 1
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export PATH=$work/bin:$PATH XDG_DATA_DIRS=$work/share:/usr/share
if [[ $shell == fish ]]; then
    fish -c 'while read -l line
                 complete -C "$line" | string replace -r "^" "M"
                 echo E
             end' <"$work/lines" >"$work/out"
else
    ZDOTDIR=$work/home zsh -f -s "$work" <<'EOF'
work=$1
zmodload zsh/zpty || exit 1
zpty z zsh -f -i || exit 1

# Waits until FILE holds at least N lines matching PATTERN; 60 s at most.
await() {
  while [[ ! -f $1 ]] || (( $(grep -c -- "$3" $1) < $2 )); do
    zpty -rt z junk 2>/dev/null  # keep the terminal's output drained
    (( SECONDS > 60 )) && { print -u2 "zsh driver: timed out"; exit 1 }
    sleep 0.05
  done
}

zpty -w z "work=${(q)work}; cd \$work/tree"
zpty -w z 'PS1= RPS1= LINES=60 COLUMNS=200; setopt no_beep; bindkey -e'
zpty -w z 'fpath=($work/fpath $fpath); autoload -Uz compinit && compinit -u -D'
# Record every word that a completion function offers, with how it is
# shown, and let compadd add it as usual so that the completion system
# goes on as it would. Calls that only ask which words would match (-O,
# -A, -D) are the system's own bookkeeping and are passed through.
zpty -w z 'compadd() {
  local -a opts hits disp
  opts=("${@[1,${@[(i)--]}-1]}")
  if (( ${opts[(I)-[OAD]*]} )); then builtin compadd "$@"; return; fi
  local -i k=${opts[(I)-d]}
  (( k )) && disp=("${(@P)opts[k+1]}")
  builtin compadd -A hits -D disp "$@"
  for (( k = 1; k <= $#hits; k++ )); do
    print -r -- "M${(Q)hits[k]}"$'"'"'\t'"'"'"${disp[k]-}" >>$work/out
  done
  builtin compadd "$@"
}'
zpty -w z '_record_complete() { zle complete-word; print E >>$work/out }'
zpty -w z 'zle -N _record_complete; bindkey "^I" _record_complete'
zpty -w z 'print ${_comps[vorn]:-none} >$work/registered'
await $work/registered 1 .

integer n=0
typeset line
while IFS= read -r line; do
  (( ++n ))
  zpty -w -n z "$line"$'\t'
  # Wait for this line's end mark, then empty the command line.
  await $work/out $n '^E$'
  zpty -w -n z $'\C-u'
done <$work/lines
zpty -d z
EOF
fi
[[ $? -eq 0 ]] || { echo "FAIL: the $shell driver did not finish"; exit 1; }

fails=0
total=0
check() {
    total=$((total + 1))
    if [[ $2 != "$3" ]]; then
        echo "FAIL [$shell] '$1': got [$2], want [$3]"
        fails=$((fails + 1))
    fi
}

if [[ $shell == zsh ]]; then
    check "compinit registers _vorn for vorn" "$(cat "$work/registered")" _vorn
fi

# Split the record into one block of offers per line.
blocks=()
block=''
while IFS= read -r rec; do
    if [[ $rec == E ]]; then
        blocks+=("$block")
        block=''
    else
        block+=${rec#M}$'\n'
    fi
done <"$work/out"
if [[ ${#blocks[@]} -ne ${#lines[@]} ]]; then
    echo "FAIL [$shell]: ${#blocks[@]} records for ${#lines[@]} lines"
    exit 1
fi

sorted() { sed '/^$/d' | sort -u | paste -sd' '; }
last=$((${#lines[@]} - 1))
for ((r = 0; r < last; r++)); do
    line=${lines[r]}
    word=${line##* }
    # After --opt= compare the words that follow "=", as the table has them
    # (fish offers whole words, zsh what follows the "=").
    strip=''
    [[ $word == -*=* ]] && strip=${word%%=*}=
    word=${word#"$strip"}
    # fish also shows names that match other than by prefix (it ignores
    # case, and matches inside names when nothing else does); the
    # completion's own offers are those that begin with the word.
    got=$(printf '%s' "${blocks[r]}" | cut -f1 | sed 's:/$::' | while IFS= read -r w; do
        w=${w#"$strip"}
        [[ $w == "$word"* ]] && printf '%s\n' "$w"
    done | sorted)
    want=$(printf '%s\n' "${wants[r]}")
    # Both show names that begin with "." only once the word does.
    [[ $word == .* ]] || want=$(printf '%s\n' "$want" | sed '/^\./d')
    check "$line" "$got" "$(printf '%s\n' "$want" | sorted)"
done

# Each long option is shown with its description from the help screen.
got=$(printf '%s' "${blocks[last]}" | sed 's/\t.*-- /\t/' | sort -u)
want=$(printf '%s\t%s\n' --disable-styling 'disable all styling' --help 'show help' \
    --silent 'disable all output except error' --verbose 'enable verbose output' | sort)
check "descriptions of vorn --" "$got" "$want"

echo "$shell: $((total - fails)) passed, $fails failed"
((fails == 0))
