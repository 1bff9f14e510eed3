#!/usr/bin/env bash
# Checks what ships: the install tree, the manual page and the Debian package.
#
# Usage: check.sh BUILD_DIR
#   BUILD_DIR is a configured and built tree of this project.
# Needs groff (groff-base) and dpkg-dev (dpkg-shlibdeps, dpkg-deb).
# Exit status: 0 when every check passes, 1 otherwise, 2 on bad usage.
set -u

if [[ $# -ne 1 || ! -f $1/CMakeCache.txt ]]; then
    echo "usage: $0 BUILD_DIR (a configured build tree)" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
passes=0

pass() { passes=$((passes + 1)); echo "ok: $*"; }
fail() { fails=$((fails + 1)); echo "FAIL: $*"; }

# 1. The install tree holds the binary, the manual page and the completion.
prefix=$work/prefix
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    pass "cmake --install"
else
    fail "cmake --install:"
    cat "$work/install.log"
fi
mandir=share/man/man1
# Honour a relative CMAKE_INSTALL_MANDIR other than the default share/man.
configured_mandir=$(sed -n 's/^CMAKE_INSTALL_MANDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -n $configured_mandir && $configured_mandir != /* ]] && mandir=$configured_mandir/man1
for f in bin/vorn "$mandir/vorn.1" share/bash-completion/completions/vorn; do
    if [[ -f $prefix/$f ]]; then
        pass "installed $f"
    else
        fail "not installed: $f"
    fi
done
if [[ -x $prefix/bin/vorn ]]; then
    pass "bin/vorn is executable"
else
    fail "bin/vorn is not executable"
fi
if cmp -s "$prefix/share/bash-completion/completions/vorn" "$source_dir/completion/vorn.bash"; then
    pass "completion installed unchanged"
else
    fail "installed completion differs from completion/vorn.bash"
fi

# 2. The manual page renders without a single warning.
page=$prefix/$mandir/vorn.1
[[ -f $page ]] || page=$source_dir/doc/vorn.1
if ! command -v groff >/dev/null; then
    fail "groff is not installed"
else
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [[ $? -eq 0 && -z $warnings ]]; then
        pass "groff -man -ww renders the manual page cleanly"
    else
        fail "groff -man -ww:"
        printf '%s\n' "$warnings"
    fi
fi

# 3. The Debian package holds the three files and declares its dependencies.
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    fail "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed for the package check"
else
    # A private output directory keeps packages of earlier runs out of the count.
    pkgdir=$work/pkg
    mkdir -p "$pkgdir"
    if (cd "$build" && cpack -G DEB -B "$pkgdir") >"$work/cpack.log" 2>&1; then
        pass "cpack -G DEB"
    else
        fail "cpack -G DEB:"
        cat "$work/cpack.log"
    fi
    debs=("$pkgdir"/*.deb)
    if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
        fail "expected one .deb, found: ${debs[*]}"
    else
        deb=${debs[0]}
        pass "built $(basename "$deb")"
        contents=$(dpkg-deb -c "$deb")
        for f in usr/bin/vorn usr/share/man/man1/vorn.1 usr/share/bash-completion/completions/vorn; do
            # Debian may compress the manual page; either form ships it.
            if grep -Eq "[[:space:]]\./$f(\.gz)?\$" <<<"$contents"; then
                pass "package holds /$f"
            else
                fail "package lacks /$f"
            fi
        done
        name=$(dpkg-deb -f "$deb" Package)
        if [[ $name == vorn ]]; then pass "Package: vorn"; else fail "Package is '$name', not vorn"; fi
        depends=$(dpkg-deb -f "$deb" Depends)
        if [[ -n $depends ]]; then
            pass "Depends: $depends"
        else
            fail "the package declares no Depends"
        fi
        section=$(dpkg-deb -f "$deb" Section)
        if [[ $section == utils ]]; then pass "Section: utils"; else fail "Section is '$section', not utils"; fi
    fi
fi

echo "$passes passed, $fails failed"
((fails == 0))
