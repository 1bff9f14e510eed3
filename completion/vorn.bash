# bash completion for vorn                                 -*- shell-script -*-
#
# Installed as .../bash-completion/completions/vorn, where bash-completion
# loads it on first use; it can also be sourced directly.
#
# vorn takes the options below, INPUT (a file or a directory), OUTPUT_DIR (a
# directory) and the help command `help [command]`, whose only topics are
# `help` and `h`. The rules mirror vorn's own parser: options are accepted
# anywhere until `--`, a word `help`/`h` or a dash followed by a non-letter
# ends them; a value follows `=` and is a truth word; a first positional
# `help`/`h` selects the help command; and while the help option is on, the
# first positional word is its topic.

_vorn()
{
    # prev is filled in by _init_completion.
    # shellcheck disable=SC2034
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        # -n = keeps `--silent=false` as one word so it is seen as an option.
        _init_completion -n = || return
    else
        # Plain bash splits `--silent=false` into `--silent`, `=`, `false`;
        # join them back as _init_completion -n = does.
        COMPREPLY=()
        words=()
        local j glue=''
        for ((j = 0; j <= COMP_CWORD; j++)); do
            if [[ -n $glue ]]; then
                words[${#words[@]} - 1]+=${COMP_WORDS[j]}
                [[ ${COMP_WORDS[j]} == = ]] || glue=''
            elif ((j > 0)) && [[ ${COMP_WORDS[j]} == = && ${words[${#words[@]} - 1]} == -* ]]; then
                words[${#words[@]} - 1]+==
                glue=1
            else
                words+=("${COMP_WORDS[j]}")
            fi
        done
        cword=$((${#words[@]} - 1))
        cur=${words[cword]}
    fi

    # Read the words before the cursor as vorn does: count the positional
    # ones, note the first, and follow the help option's value.
    local i w name npos=0 first='' optsDone='' helpOn=''
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -z $optsDone ]]; then
            case $w in
                --)
                    optsDone=1
                    continue
                    ;;
                -[-[:alpha:]]*)
                    name=${w#-}
                    name=${name#-}
                    case $name in
                        h | help | h=* | help=*)
                            case ${w#*=} in
                                "$w" | '' | 1 | t | T | true | True | TRUE) helpOn=1 ;;
                                0 | f | F | false | False | FALSE) helpOn='' ;;
                            esac
                            ;;
                    esac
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

    # The help command reads one topic word and never an option.
    if [[ $first == help || $first == h ]]; then
        if ((npos == 1)) && [[ -z $helpOn ]]; then
            mapfile -t COMPREPLY < <(compgen -W 'help h' -- "$cur")
        fi
        return 0
    fi

    if [[ -z $optsDone && $cur == -* ]]; then
        if [[ $cur == *=* ]]; then
            # Only what follows `=` is replaced: bash breaks words there.
            name=${cur%%=*}
            name=${name#-}
            name=${name#-}
            case $name in
                silent | s | verbose | v | disable-styling | help | h)
                    mapfile -t COMPREPLY < <(compgen -W '1 t T true True TRUE 0 f F false False FALSE' -- "${cur#*=}")
                    ;;
            esac
            return 0
        fi
        mapfile -t COMPREPLY < <(compgen -W '--silent -s --verbose -v --disable-styling --help -h' -- "$cur")
        return 0
    fi

    # With the help option on, the first positional word is its topic.
    if [[ -n $helpOn ]]; then
        if ((npos == 0)); then
            mapfile -t COMPREPLY < <(compgen -W 'help h' -- "$cur")
        fi
        return 0
    fi

    # INPUT is a file or a directory, OUTPUT_DIR a directory.
    ((npos >= 2)) && return 0
    local only=''
    ((npos == 1)) && only=-d
    if declare -F _filedir >/dev/null 2>&1; then
        _filedir $only
    else
        compopt -o filenames 2>/dev/null
        if [[ -n $only ]]; then
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
    fi
    if ((npos == 0)) && [[ -z $optsDone ]]; then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W 'help' -- "$cur")
    fi
    return 0
} &&
    complete -F _vorn vorn

# ex: filetype=sh
