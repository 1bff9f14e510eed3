#!/usr/bin/env bash
# Checks what ships: the install tree, the manual page, the Debian package
# and the RPM.
#
# Usage: check.sh BUILD_DIR
#   BUILD_DIR is a configured and built tree of this project.
# Needs groff (groff-base), dpkg-dev (dpkg-shlibdeps, dpkg-deb), lintian and
# rpm (rpmbuild, rpm2archive).
# Exit status: 0 when every check passes, 1 when one fails, 77 when none
# failed but a tool was missing for some, 2 on bad usage.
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

skips=0

pass() { passes=$((passes + 1)); echo "ok: $*"; }
fail() { fails=$((fails + 1)); echo "FAIL: $*"; }
skip() { skips=$((skips + 1)); echo "SKIP: $*"; }

# Builds the package of cpack generator $1 into a directory of its own (so
# that packages of earlier runs stay out of the count) and sets package to
# the one file with extension $2 that it made; fails and says why otherwise.
build_package() {
    local dir=$work/pkg-$2
    mkdir -p "$dir"
    if ! (cd "$build" && cpack -G "$1" -B "$dir") >"$work/cpack-$2.log" 2>&1; then
        fail "cpack -G $1:"
        cat "$work/cpack-$2.log"
        return 1
    fi
    local made=("$dir"/*."$2")
    if [[ ${#made[@]} -ne 1 || ! -f ${made[0]} ]]; then
        fail "expected one .$2, found: ${made[*]}"
        return 1
    fi
    package=${made[0]}
    pass "built $(basename "$package")"
}

# 1. The install tree holds the binary, the manual page, the three
#    completions, the copyright file and the changelog.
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
docdir=share/doc/vorn
zshdir=$(sed -n 's/^VORN_ZSH_COMPLETION_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
# Each shell's completion file, installed, and its source.
declare -A completions=(
    [share/bash-completion/completions/vorn]=vorn.bash
    [${zshdir:-share/zsh/vendor-completions}/_vorn]=_vorn
    [share/fish/vendor_completions.d/vorn.fish]=vorn.fish
)
# What the packages hold, below /usr.
shipped=(usr/bin/vorn usr/share/man/man1/vorn.1.gz usr/share/doc/vorn/copyright
    usr/share/doc/vorn/changelog.gz)
for f in "${!completions[@]}"; do shipped+=("usr/$f"); done
for f in bin/vorn "$mandir/vorn.1.gz" "${!completions[@]}" "$docdir/copyright" "$docdir/changelog.gz"; do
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
for f in "${!completions[@]}"; do
    if cmp -s "$prefix/$f" "$source_dir/completion/${completions[$f]}"; then
        pass "completion/${completions[$f]} installed unchanged"
    else
        fail "installed $f differs from completion/${completions[$f]}"
    fi
done

if zcat "$prefix/$mandir/vorn.1.gz" 2>/dev/null | cmp -s - "$source_dir/doc/vorn.1"; then
    pass "the installed manual page is doc/vorn.1, compressed"
else
    fail "the installed vorn.1.gz does not unpack to doc/vorn.1"
fi
if zcat "$prefix/$docdir/changelog.gz" 2>/dev/null | cmp -s - "$source_dir/doc/changelog"; then
    pass "the installed changelog is doc/changelog, compressed"
else
    fail "the installed changelog.gz does not unpack to doc/changelog"
fi
# The licence text in the copyright file is LICENSE's, line for line.
license_body=$(sed '1,/^Copyright (c)/d' "$source_dir/LICENSE" | sed '/./,$!d')
# The text is the last paragraph's, each line indented by one space and an
# empty line written as " .".
copyright_body=$(awk '/^License: Expat$/ { body = ""; n = 0; next }
    { sub(/^ /, ""); if ($0 == ".") $0 = ""; body = body (n++ ? "\n" : "") $0 }
    END { print body }' "$prefix/$docdir/copyright" 2>/dev/null)
if [[ -n $license_body && $license_body == "$copyright_body" ]]; then
    pass "the copyright file carries the text of LICENSE"
else
    fail "the copyright file's licence text differs from LICENSE"
fi

# 2. The manual page renders without a single warning.
page=$source_dir/doc/vorn.1
if ! command -v groff >/dev/null; then
    skip "groff is not installed"
else
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [[ $? -eq 0 && -z $warnings ]]; then
        pass "groff -man -ww renders the manual page cleanly"
    else
        fail "groff -man -ww:"
        printf '%s\n' "$warnings"
    fi
fi

# 3. The Debian package holds the files, declares its dependencies and
#    passes lintian.
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    skip "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed for the package check"
else
    if build_package DEB deb; then
        deb=$package
        contents=$(dpkg-deb -c "$deb")
        for f in "${shipped[@]}"; do
            if grep -Eq "[[:space:]]\./$f\$" <<<"$contents"; then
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
        if ! command -v lintian >/dev/null; then
            skip "lintian is not installed"
        # Informational tags (I:) remain; any error or warning fails.
        elif lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
            pass "lintian: no error, no warning"
        else
            fail "lintian:"
            grep -v 'running with root privileges' "$work/lintian.log"
        fi
    fi
fi

# 4. The RPM holds exactly vorn's files, and the binary inside it runs.
if ! command -v rpmbuild >/dev/null || ! command -v rpm2archive >/dev/null; then
    skip "rpmbuild and rpm2archive (rpm) are needed for the RPM check"
else
    if build_package RPM rpm; then
        rpmfile=$package
        # The files, and the one directory that is vorn's alone.
        want=$(printf '/%s\n' "${shipped[@]}" usr/share/doc/vorn | sort)
        got=$(rpm -qpl "$rpmfile" 2>/dev/null | sort)
        if [[ $got == "$want" ]]; then
            pass "rpm -qpl lists exactly vorn's files"
        else
            fail "rpm -qpl differs from the expected list:"
            diff <(printf '%s\n' "$want") <(printf '%s\n' "$got")
        fi
        license=$(rpm -qp --queryformat '%{LICENSE}' "$rpmfile" 2>/dev/null)
        if [[ $license == MIT ]]; then pass "License: MIT"; else fail "License is '$license', not MIT"; fi
        unpacked=$work/rpm-root
        mkdir -p "$unpacked"
        if rpm2archive - <"$rpmfile" | tar -xzf - -C "$unpacked"; then
            for f in "${!completions[@]}"; do
                if cmp -s "$unpacked/usr/$f" "$source_dir/completion/${completions[$f]}"; then
                    pass "the RPM's /usr/$f is completion/${completions[$f]}"
                else
                    fail "the RPM's /usr/$f differs from completion/${completions[$f]}"
                fi
            done
            mkdir -p "$work/scan/media" && touch "$work/scan/media/film.mkv"
            out=$("$unpacked/usr/bin/vorn" --disable-styling "$work/scan/media" 2>&1)
            status=$?
            if [[ $status -eq 0 && $out == "  Found media file film.mkv" ]]; then
                pass "the RPM's vorn runs and scans"
            else
                fail "the RPM's vorn gave status $status and: $out"
            fi
        else
            fail "rpm2archive could not unpack $(basename "$rpmfile")"
        fi
    fi
fi

echo "$passes passed, $fails failed, $skips skipped"
((fails == 0)) || exit 1
((skips == 0)) || exit 77
