#!/usr/bin/env bash
# Drives the bash completion for vorn the way bash does (COMP_WORDS,
# COMP_CWORD, COMP_LINE, COMP_POINT) and checks what it offers over the
# table of completion_cases.sh, both under bash-completion and sourced on
# its own.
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

cases=$here/completion_cases.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only make_tree is wanted here; the rows run in the child below.
row() { :; }
# shellcheck source=completion_cases.sh
source "$cases"
make_tree "$work/tree" && mkdir -p "$work/user/completions" || exit 1
cp "$script" "$work/user/completions/vorn"

# The cases run in a child bash so that nothing of this shell leaks in.
# MODE is "framework" (bash-completion loaded, script found by its loader)
# or "plain" (the script sourced alone).
run_cases() {
    local mode=$1
    bash --norc --noprofile -s "$mode" "$framework" "$script" "$work" "$cases" <<'EOF'
mode=$1 framework=$2 script=$3 work=$4 cases=$5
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

# row LINE EXPECTED...: complete at the end of LINE (split the way bash
# does with the default COMP_WORDBREAKS, where "=" is a word of its own)
# and compare the sorted offers with EXPECTED.
row() {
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
    # A line ending in a space completes a new, empty word; after a final
    # "=" bash completes the word "=" itself.
    [[ $line == *" " ]] && cw+=("")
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

# shellcheck source=completion_cases.sh
source "$cases"

echo "$mode: $((total - fails)) passed, $fails failed"
((fails == 0))
EOF
}

status=0
run_cases framework || status=1
run_cases plain || status=1
exit $status
