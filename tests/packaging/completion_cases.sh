# Command lines and what completing at their end offers, shared by the
# bash, zsh and fish completion tests (sourced by each; `row` is theirs).
#
# row LINE OFFER...: completing at the end of LINE, in the tree that
# make_tree builds, offers exactly OFFER... (in any order). Directories are
# written without their trailing slash; after `--opt=` the offers are the
# words that follow the `=`.
#
# zsh and fish show names that begin with "." only once the word being
# completed begins with "." (as both do for every command); their tests
# drop such names from the expected offers otherwise. bash shows them.

# The tree the lines are completed in: five directories and two files.
make_tree() {
    mkdir -p "$1/alpha" "$1/beta" "$1/.hid" "$1/-x" "$1/with space" &&
        touch "$1/afile" "$1/hfile"
}

opts=(--silent -s --verbose -v --disable-styling --help -h)
truths=(0 1 f F false False FALSE t T true True TRUE)
# INPUT is a file or a directory; OUTPUT_DIR only a directory.
inputs=(-x .hid afile alpha beta hfile "with space")
dirs=(-x .hid alpha beta "with space")

# Options, with one or two dashes, wherever the options are still read.
row "vorn -"                            "${opts[@]}"
row "vorn --"                           --silent --verbose --disable-styling --help
row "vorn --s"                          --silent
row "vorn --d"                          --disable-styling
row "vorn alpha --v"                    --verbose
row "vorn alpha beta -"                 "${opts[@]}"
row "vorn -h -"                         "${opts[@]}"

# A value only after "=", and only a truth word.
row "vorn --silent="                    "${truths[@]}"
row "vorn --silent=f"                   f false
row "vorn -s=T"                         T True TRUE
row "vorn --help="                      "${truths[@]}"
row "vorn --bogus="                     # not an option: nothing to offer

# INPUT: files and directories, and the help command in the first place.
row "vorn "                             "${inputs[@]}" help
row "vorn a"                            afile alpha
row "vorn h"                            help hfile
row "vorn w"                            "with space"
row "vorn .h"                           .hid
row "vorn --silent=false --verbose=0 a" afile alpha
row "vorn --help=false "                "${inputs[@]}" help

# OUTPUT_DIR: directories only; nothing after it.
row "vorn alpha "                       "${dirs[@]}"
row "vorn -v alpha -s b"                beta
row "vorn alpha h"                      # hfile is a file; help is only a first word
row "vorn alpha beta "                  # both arguments are taken

# The help command and the help option take one topic: help or h.
row "vorn help "                        help h
row "vorn h h"                          help h
row "vorn -v help he"                   help
row "vorn help -"                       # topics are words, never options
row "vorn help help "                   # one topic only
row "vorn -h "                          help h
row "vorn alpha -h "                    # alpha is already the topic

# After "--", or a word such as -5 that ends the options: names only.
row "vorn -- "                          "${inputs[@]}"
row "vorn -- -"                         -x
row "vorn -- alpha "                    "${dirs[@]}"
row "vorn -5 -"                         -x
# A first word help still selects the help command after "--".
row "vorn -- help "                     help h
