# bash completion for vorn                                 -*- shell-script -*-
#
# Installed as .../bash-completion/completions/vorn, where bash-completion
# loads it on first use; it can also be sourced directly.
#
# vorn takes the options below, two directory arguments (INPUT, then
# OUTPUT_DIR) and the help command `help [command]`, whose only topics are
# `help` and `h`. The rules mirror vorn's own parser: options are accepted
# anywhere until `--`, a word `help`/`h` or a dash followed by a non-letter
# ends them, and a first positional `help`/`h` selects the help command.

_vorn()
{
    # prev is filled in by _init_completion.
    # shellcheck disable=SC2034
    local cur prev words cword splitEq=''
    if declare -F _init_completion >/dev/null 2>&1; then
        # -n = keeps `--silent=false` as one word so it is seen as an option.
        _init_completion -n = || return
    else
        # Plain bash splits `--silent=false` into `--silent`, `=`, `false`.
        splitEq=1
        COMPREPLY=()
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        # The value after `--option=`: nothing to offer, as below.
        if ((cword >= 2)) && [[ ${words[cword - 1]} == = && ${words[cword - 2]} == -* ]]; then
            return 0
        fi
    fi

    # Count the positional words before the cursor and note the first one.
    local i w npos=0 first='' optsDone=''
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -z $optsDone ]]; then
            case $w in
                --)
                    optsDone=1
                    continue
                    ;;
                -[-[:alpha:]]*)
                    # Step over a split-off `=value` of this option.
                    if [[ -n $splitEq && ${words[i + 1]-} == = ]] && ((i + 1 < cword)); then
                        ((i += 1))
                        ((i + 1 < cword)) && ((i += 1))
                    fi
                    continue
                    ;;
                -*)
                    # `-` alone or `-5`: positional, and options end here.
                    optsDone=1
                    ;;
                help | h)
                    optsDone=1
                    ;;
            esac
        fi
        npos=$((npos + 1))
        ((npos == 1)) && first=$w
    done

    # After the help command only one topic word is read.
    if [[ $first == help || $first == h ]]; then
        if ((npos == 1)); then
            mapfile -t COMPREPLY < <(compgen -W 'help h' -- "$cur")
        fi
        return 0
    fi

    if [[ -z $optsDone && $cur == -* ]]; then
        # A value can only follow `=`; there is nothing useful to offer there.
        [[ $cur == *=* ]] && return 0
        mapfile -t COMPREPLY < <(compgen -W '--silent -s --verbose -v --disable-styling --help -h' -- "$cur")
        return 0
    fi

    ((npos >= 2)) && return 0

    if declare -F _filedir >/dev/null 2>&1; then
        _filedir -d
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
    if ((npos == 0)); then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W 'help' -- "$cur")
    fi
    return 0
} &&
    complete -F _vorn vorn

# ex: filetype=sh
