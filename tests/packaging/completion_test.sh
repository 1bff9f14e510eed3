#!/usr/bin/env bash
# Drives the bash completion for vorn the way bash does (COMP_WORDS,
# COMP_CWORD, COMP_LINE, COMP_POINT) and checks what it offers, both under
# bash-completion and sourced on its own.
#
# Usage: completion_test.sh [path/to/vorn.bash]
# Exit status: 0 pass, 1 failure, 77 when bash-completion is not installed.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=${1:-$here/../../completion/vorn.bash}
script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
framework=${BASH_COMPLETION_MAIN:-/usr/share/bash-completion/bash_completion}

if [[ ! -r $framework ]]; then
    echo "SKIP: bash-completion not installed ($framework)"
    exit 77
fi
if [[ ! -r $script ]]; then
    echo "FAIL: no completion script at $script"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/alpha" "$work/tree/beta" "$work/tree/.hid" "$work/tree/-x" \
    "$work/tree/with space" "$work/user/completions"
touch "$work/tree/afile" "$work/tree/hfile"
cp "$script" "$work/user/completions/vorn"

# The cases run in a child bash so that nothing of this shell leaks in.
# MODE is "framework" (bash-completion loaded, script found by its loader)
# or "plain" (the script sourced alone).
run_cases() {
    local mode=$1
    bash --norc --noprofile -s "$mode" "$framework" "$script" "$work" <<'EOF'
mode=$1 framework=$2 script=$3 work=$4
fails=0 total=0

if [[ $mode == framework ]]; then
    # The loader looks here first, so this also checks the installed name.
    export BASH_COMPLETION_USER_DIR=$work/user
    source "$framework"
    __load_completion vorn || { echo "FAIL: bash-completion did not load completions/vorn"; exit 1; }
else
    source "$script"
fi
registered=$(complete -p vorn 2>/dev/null)
if [[ $registered != *"-F _vorn"*" vorn" ]]; then
    echo "FAIL [$mode]: complete -p vorn gave: ${registered:-nothing}"
    exit 1
fi

cd "$work/tree" || exit 1

# check LINE EXPECTED...: complete at the end of LINE (split the way bash
# does with the default COMP_WORDBREAKS, where "=" is a word of its own)
# and compare the sorted offers with EXPECTED.
check() {
    local line=$1; shift
    local -a cw=() parts
    local tok
    read -r -a parts <<<"$line"
    for tok in "${parts[@]}"; do
        while [[ $tok == *=* ]]; do
            [[ -n ${tok%%=*} ]] && cw+=("${tok%%=*}")
            cw+=("=")
            tok=${tok#*=}
        done
        [[ -n $tok ]] && cw+=("$tok")
    done
    # A line ending in a space or "=" completes a new, empty word.
    [[ $line == *" " || $line == *= ]] && cw+=("")
    COMP_WORDS=("${cw[@]}")
    COMP_CWORD=$((${#cw[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _vorn vorn "${cw[COMP_CWORD]}" "${cw[COMP_CWORD - 1]}"
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed 's:/$::' | sort | paste -sd' ')
    want=$(printf '%s\n' "$@" | sort | paste -sd' ')
    total=$((total + 1))
    if [[ $got != "$want" ]]; then
        echo "FAIL [$mode] '$line': got [$got], want [$want]"
        fails=$((fails + 1))
    fi
}

opts=(--silent -s --verbose -v --disable-styling --help -h)
check "vorn -"                      "${opts[@]}"
check "vorn --"                     --silent --verbose --disable-styling --help
check "vorn --s"                    --silent
check "vorn --d"                    --disable-styling
check "vorn alpha --v"              --verbose
check "vorn --silent=f"             # no values are offered
check "vorn --silent="
check "vorn a"                      alpha
check "vorn h"                      help                  # hfile is not a directory
check "vorn w"                      "with space"
check "vorn alpha "                 -x .hid alpha beta "with space"
check "vorn -v alpha -s b"          beta
check "vorn --silent=false --verbose=0 a" alpha
check "vorn alpha beta "            # both arguments are taken
check "vorn alpha beta -"           "${opts[@]}"
check "vorn help "                  help h
check "vorn h h"                    help h
check "vorn -v help he"             help
check "vorn -- help "               help h
check "vorn help -"                 # topics are words, never options
check "vorn help help "
check "vorn alpha h"                # help is only a first word
check "vorn -- -"                   -x                    # no options after --
check "vorn -5 -"                   -x                    # -5 ends the options too

# The first positional slot offers the help command besides directories.
check "vorn "                       -x .hid alpha beta help "with space"

echo "$mode: $((total - fails)) passed, $fails failed"
((fails == 0))
EOF
}

status=0
run_cases framework || status=1
run_cases plain || status=1
exit $status
