# fish completion for vorn.
#
# Installed as .../fish/vendor_completions.d/vorn.fish, where fish loads it
# on first use.
#
# vorn takes the options below, INPUT (a file or a directory), OUTPUT_DIR (a
# directory) and the help command `help [command]`, whose only topics are
# `help` and `h`. The rules mirror vorn's own parser, which fish's own
# option handling (-s, -l) cannot express: options are accepted anywhere
# until `--`, a word `help`/`h` or a dash followed by a non-letter ends
# them; a value follows `=` and is a truth word; a first positional
# `help`/`h` selects the help command; and while the help option is on, the
# first positional word is its topic.

# Prints what the word under the cursor is: option, value (after
# `--option=`), topic, input (also the help command while options are
# read), input-name (after the options ended), output, or none.
function __vorn_state
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cur (commandline -ct)
    set -l npos 0
    set -l first
    set -l opts_done 0
    set -l help_on 0
    for w in $tokens
        if test $opts_done = 0
            if test "$w" = --
                set opts_done 1
                continue
            else if string match -qr -- '^-[-[:alpha:]]' $w
                set -l name (string replace -r -- '^--?' '' $w | string replace -r -- '=.*' '')
                if contains -- "$name" h help
                    if not string match -q -- '*=*' $w
                        set help_on 1
                    else
                        set -l value (string replace -r -- '^[^=]*=' '' $w)
                        switch "$value"
                            case '' 1 t T true True TRUE
                                set help_on 1
                            case 0 f F false False FALSE
                                set help_on 0
                        end
                    end
                end
                continue
            else if string match -q -- '-*' $w; or contains -- $w help h
                # `-` alone, `-5`, or the help command: options end here.
                set opts_done 1
            end
        end
        set npos (math $npos + 1)
        test $npos = 1; and set first $w
    end

    # The help command reads one topic word and never an option.
    if contains -- "$first" help h
        if test $npos = 1 -a $help_on = 0
            echo topic
        else
            echo none
        end
        return
    end
    if test $opts_done = 0; and string match -q -- '-*' "$cur"
        if string match -q -- '*=*' "$cur"
            set -l name (string replace -r -- '^--?' '' "$cur" | string replace -r -- '=.*' '')
            if contains -- "$name" silent s verbose v disable-styling help h
                echo value
            else
                echo none
            end
        else
            echo option
        end
        return
    end
    # With the help option on, the first positional word is its topic.
    if test $help_on = 1
        if test $npos = 0
            echo topic
        else
            echo none
        end
        return
    end
    switch $npos
        case 0
            if test $opts_done = 0
                echo input
            else
                echo input-name
            end
        case 1
            echo output
        case '*'
            echo none
    end
end

function __vorn_is
    contains -- (__vorn_state) $argv
end

# The descriptions are those of vorn's help screen.
function __vorn_options
    printf '%s\t%s\n' \
        --silent 'disable all output except error' -s 'disable all output except error' \
        --verbose 'enable verbose output' -v 'enable verbose output' \
        --disable-styling 'disable all styling' \
        --help 'show help' -h 'show help'
end

function __vorn_values
    set -l option (string replace -r -- '=.*' '=' (commandline -ct))
    printf "$option%s\ttrue\n" 1 t T true True TRUE
    printf "$option%s\tfalse\n" 0 f F false False FALSE
end

complete -c vorn -f
complete -c vorn -n '__vorn_is input input-name' -F
complete -c vorn -n '__vorn_is input' -a help -d 'show help'
complete -c vorn -n '__vorn_is output' -a '(__fish_complete_directories)'
complete -c vorn -n '__vorn_is option' -a '(__vorn_options)'
complete -c vorn -n '__vorn_is value' -a '(__vorn_values)'
complete -c vorn -n '__vorn_is topic' -a 'help h' -d "show the help command's own screen"
