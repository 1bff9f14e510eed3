#!/usr/bin/env bash
# Checks what ships: the install tree and its uninstall, the manual page,
# the Debian package, the RPM, the release tarball and the static binary.
#
# Usage: check.sh BUILD_DIR STATIC_BUILD_DIR
#   BUILD_DIR is a configured and built tree of this project (the install
#   tree and the .deb); STATIC_BUILD_DIR one configured with
#   -DVORN_STATIC=ON and built (the RPM, the tarball, the static binary).
# Needs groff (groff-base), dpkg-dev (dpkg-shlibdeps, dpkg-deb), lintian,
# rpm (rpmbuild, rpm2archive), rpmlint, readelf (binutils), and root for
# chroot.
# Exit status: 0 when every check passes, 1 when one fails, 77 when none
# failed but a tool was missing for some, 2 on bad usage.
set -u

# Prints the value of cache variable $2 of build tree $1.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
is_on() { [[ ${1^^} =~ ^(ON|1|TRUE|YES|Y)$ ]]; }

if [[ $# -ne 2 || ! -f $1/CMakeCache.txt || ! -f $2/CMakeCache.txt ]]; then
    echo "usage: $0 BUILD_DIR STATIC_BUILD_DIR (configured build trees, the second with -DVORN_STATIC=ON)" >&2
    exit 2
fi
if is_on "$(cache_value "$1" VORN_STATIC)" || ! is_on "$(cache_value "$2" VORN_STATIC)"; then
    echo "$0: $1 must be configured without VORN_STATIC and $2 with -DVORN_STATIC=ON" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
static=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

work=$(mktemp -d)
# The installs below write the build tree's install_manifest.txt, which its
# uninstall target reads: leave it as it was found.
manifest=$build/install_manifest.txt
[[ -f $manifest ]] && cp -p "$manifest" "$work/manifest.saved"
restore_manifest() {
    if [[ -f $work/manifest.saved ]]; then
        cp -p "$work/manifest.saved" "$manifest"
    else
        rm -f "$manifest"
    fi
}
trap 'restore_manifest; rm -rf "$work"' EXIT
fails=0
passes=0

skips=0

pass() { passes=$((passes + 1)); echo "ok: $*"; }
fail() { fails=$((fails + 1)); echo "FAIL: $*"; }
skip() { skips=$((skips + 1)); echo "SKIP: $*"; }

# Builds the package of cpack generator $1 from build tree $3 into a
# directory of its own (so that packages of earlier runs stay out of the
# count) and sets package to the one file with extension $2 that it made;
# fails and says why otherwise.
build_package() {
    local dir=$work/pkg-$1
    mkdir -p "$dir"
    if ! (cd "$3" && cpack -G "$1" -B "$dir") >"$work/cpack-$1.log" 2>&1; then
        fail "cpack -G $1:"
        cat "$work/cpack-$1.log"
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

# The file in completion/ that installed completion file $1 comes from.
completion_source() {
    case $1 in
    */_vorn) echo _vorn ;;
    *.fish) echo vorn.fish ;;
    *) echo vorn.bash ;;
    esac
}

# Checks that the completions a package unpacked below $1 (its prefix, such
# as .../usr) are the sources in completion/, with the zsh one in $2; $3
# names the package in messages.
check_completions() {
    local f
    for f in share/bash-completion/completions/vorn "$2/_vorn" \
        share/fish/vendor_completions.d/vorn.fish; do
        if cmp -s "$1/$f" "$source_dir/completion/$(completion_source "$f")"; then
            pass "$3's $f is completion/$(completion_source "$f")"
        else
            fail "$3's $f differs from completion/$(completion_source "$f")"
        fi
    done
}

# Runs vorn binary $1 with --disable-styling on a one-file tree and checks
# its report; $2 names the binary in messages.
check_runs() {
    mkdir -p "$work/scan/media" && touch "$work/scan/media/film.mkv"
    local out status
    out=$("$1" --disable-styling "$work/scan/media" 2>&1)
    status=$?
    if [[ $status -eq 0 && $out == "  Found media file film.mkv" ]]; then
        pass "$2 runs and scans"
    else
        fail "$2 gave status $status and: $out"
    fi
}

# 1. The install tree holds the binary, the manual page, the three
#    completions, the copyright file and the changelog; the uninstall target
#    takes all of it away again.
prefix=$work/prefix
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    pass "cmake --install"
else
    fail "cmake --install:"
    cat "$work/install.log"
fi
mandir=share/man/man1
# Honour a relative CMAKE_INSTALL_MANDIR other than the default share/man.
configured_mandir=$(cache_value "$build" CMAKE_INSTALL_MANDIR)
[[ -n $configured_mandir && $configured_mandir != /* ]] && mandir=$configured_mandir/man1
docdir=share/doc/vorn
# zsh's site-functions below a source install, the RPM and the tarball,
# Debian's vendor-completions in the .deb, unless a packager chose one.
zshdir=$(cache_value "$build" VORN_ZSH_COMPLETION_DIR)
static_zshdir=$(cache_value "$static" VORN_ZSH_COMPLETION_DIR)
deb_zshdir=${zshdir:-share/zsh/vendor-completions}
zshdir=${zshdir:-share/zsh/site-functions}
static_zshdir=${static_zshdir:-share/zsh/site-functions}
# Each shell's completion file, installed, and its source.
declare -A completions=(
    [share/bash-completion/completions/vorn]=vorn.bash
    [$zshdir/_vorn]=_vorn
    [share/fish/vendor_completions.d/vorn.fish]=vorn.fish
)
# What the packages hold, below /usr: Debian's copyright file, and the
# RPM's licence where the RPM distributions keep licences.
shipped_common=(usr/bin/vorn usr/share/man/man1/vorn.1.gz
    usr/share/doc/vorn/changelog.gz usr/share/bash-completion/completions/vorn
    usr/share/fish/vendor_completions.d/vorn.fish)
deb_shipped=("${shipped_common[@]}" "usr/$deb_zshdir/_vorn" usr/share/doc/vorn/copyright)
rpm_shipped=("${shipped_common[@]}" "usr/$static_zshdir/_vorn" usr/share/licenses/vorn/LICENSE)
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
# A file that is not vorn's keeps its directory; the prefix itself stays.
mkdir -p "$prefix/share/man/man5" && touch "$prefix/share/man/man5/other.5"
if cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1; then
    left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
    if [[ $left == "./share ./share/man ./share/man/man5 ./share/man/man5/other.5 " ]]; then
        pass "the uninstall target removes what was installed and the directories it emptied"
    else
        fail "after the uninstall target, the prefix holds: $left"
    fi
else
    fail "the uninstall target:"
    cat "$work/uninstall.log"
fi
# A staged install: the manifest leaves DESTDIR out, the uninstall adds it.
stage=$work/stage
install_prefix=$(cache_value "$build" CMAKE_INSTALL_PREFIX)
if DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 &&
    DESTDIR=$stage cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1; then
    left=$(cd "$stage$install_prefix" && find . -mindepth 1 | tr '\n' ' ')
    if [[ -d $stage$install_prefix && -z $left ]]; then
        pass "DESTDIR=... the uninstall target removes a staged install"
    else
        fail "after a staged install and the uninstall target, $stage$install_prefix holds: $left"
    fi
else
    fail "a staged install or its uninstall:"
    cat "$work/install.log" "$work/uninstall.log"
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

# 3. The Debian package, from the dynamic build, holds the files in
#    Debian's layout, depends on the shared C library and passes lintian.
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    skip "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed for the package check"
else
    if build_package DEB deb "$build"; then
        deb=$package
        contents=$(dpkg-deb -c "$deb")
        for f in "${deb_shipped[@]}"; do
            if grep -Eq "[[:space:]]\./$f\$" <<<"$contents"; then
                pass "package holds /$f"
            else
                fail "package lacks /$f"
            fi
        done
        name=$(dpkg-deb -f "$deb" Package)
        if [[ $name == vorn ]]; then pass "Package: vorn"; else fail "Package is '$name', not vorn"; fi
        depends=$(dpkg-deb -f "$deb" Depends)
        if [[ $depends == *libc6* ]]; then
            pass "Depends: $depends"
        else
            fail "the package does not depend on libc6: '$depends'"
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

# 4. The RPM, from the static build, holds exactly vorn's files in the
#    layout of the RPM distributions, LICENSE marked as its licence,
#    requires no glibc symbol version, passes rpmlint, and the binary inside
#    it runs.
if ! command -v rpmbuild >/dev/null || ! command -v rpm2archive >/dev/null; then
    skip "rpmbuild and rpm2archive (rpm) are needed for the RPM check"
else
    if build_package RPM rpm "$static"; then
        rpmfile=$package
        # The files, and the two directories that are vorn's alone.
        want=$(printf '/%s\n' "${rpm_shipped[@]}" usr/share/doc/vorn usr/share/licenses/vorn | sort)
        got=$(rpm -qpl "$rpmfile" 2>/dev/null | sort)
        if [[ $got == "$want" ]]; then
            pass "rpm -qpl lists exactly vorn's files"
        else
            fail "rpm -qpl differs from the expected list:"
            diff <(printf '%s\n' "$want") <(printf '%s\n' "$got")
        fi
        licenses=$(rpm -qpL "$rpmfile" 2>/dev/null)
        if [[ $licenses == /usr/share/licenses/vorn/LICENSE ]]; then
            pass "rpm -qpL lists /usr/share/licenses/vorn/LICENSE alone"
        else
            fail "rpm -qpL lists '$licenses', not /usr/share/licenses/vorn/LICENSE alone"
        fi
        license=$(rpm -qp --queryformat '%{LICENSE}' "$rpmfile" 2>/dev/null)
        if [[ $license == MIT ]]; then pass "License: MIT"; else fail "License is '$license', not MIT"; fi
        requires=$(rpm -qpR "$rpmfile" 2>/dev/null)
        if [[ -z $requires ]]; then
            fail "rpm -qpR lists nothing"
        elif grep -q 'GLIBC_\|^libc\.so\|^libstdc++\|^libgcc_s' <<<"$requires"; then
            fail "the RPM requires a shared runtime or a glibc version:"
            printf '%s\n' "$requires"
        else
            pass "the RPM requires no shared runtime and no glibc version"
        fi
        if ! command -v rpmlint >/dev/null; then
            skip "rpmlint is not installed"
        else
            rpmlint "$rpmfile" >"$work/rpmlint.log" 2>&1
            # Unsigned local builds and the static binary are intended.
            errors=$(grep -E '^[^ ]+: E: ' "$work/rpmlint.log" |
                grep -Ev ': E: (no-signature|statically-linked-binary)( |$)')
            if ! grep -q '1 packages and 0 specfiles checked' "$work/rpmlint.log"; then
                fail "rpmlint did not check the package:"
                cat "$work/rpmlint.log"
            elif [[ -n $errors ]]; then
                fail "rpmlint:"
                printf '%s\n' "$errors"
            else
                pass "rpmlint: no error but no-signature and statically-linked-binary"
            fi
        fi
        unpacked=$work/rpm-root
        mkdir -p "$unpacked"
        if rpm2archive - <"$rpmfile" | tar -xzf - -C "$unpacked"; then
            check_completions "$unpacked/usr" "$static_zshdir" "the RPM (below /usr)"
            if cmp -s "$unpacked/usr/share/licenses/vorn/LICENSE" "$source_dir/LICENSE"; then
                pass "the RPM's /usr/share/licenses/vorn/LICENSE is the source's"
            else
                fail "the RPM's /usr/share/licenses/vorn/LICENSE differs from the source's"
            fi
            check_runs "$unpacked/usr/bin/vorn" "the RPM's vorn"
        else
            fail "rpm2archive could not unpack $(basename "$rpmfile")"
        fi
    fi
fi

# 5. The release tarball holds one top directory, its first entry, with the
#    static binary, the manual page, the completions, LICENSE and README.md,
#    each directory an entry of its own.
static_binary=$static/src/vorn
if build_package TGZ tar.gz "$static"; then
    version=$(cache_value "$static" CMAKE_PROJECT_VERSION)
    top=vorn-$version-$(uname -m)-linux
    if [[ $(basename "$package") == "$top.tar.gz" ]]; then
        pass "the tarball is named $top.tar.gz"
    else
        fail "the tarball is named $(basename "$package"), not $top.tar.gz"
    fi
    # Each file, and each directory above it, as tar lists a directory: with
    # a trailing slash. A directory without an entry gets whatever mode the
    # unpacking tool chooses.
    want=$(for f in bin/vorn share/man/man1/vorn.1.gz share/bash-completion/completions/vorn \
        "$static_zshdir/_vorn" share/fish/vendor_completions.d/vorn.fish LICENSE README.md; do
        path=$top/$f
        echo "$path"
        while [[ $path == */* ]]; do
            path=${path%/*}
            echo "$path/"
        done
    done | sort -u)
    entries=$(tar -tzf "$package")
    got=$(sort <<<"$entries")
    if [[ $got == "$want" ]]; then
        pass "the tarball holds exactly the binary, manual page, completions, LICENSE, README.md and their directories"
    else
        fail "the tarball's entries differ from the expected list:"
        diff <(printf '%s\n' "$want") <(printf '%s\n' "$got")
    fi
    if [[ ${entries%%$'\n'*} == "$top/" ]]; then
        pass "the tarball's first entry is $top/"
    else
        fail "the tarball's first entry is ${entries%%$'\n'*}, not $top/"
    fi
    unpacked=$work/tgz
    mkdir -p "$unpacked"
    if tar -xzf "$package" -C "$unpacked"; then
        check_completions "$unpacked/$top" "$static_zshdir" "the tarball"
        for f in LICENSE README.md; do
            if cmp -s "$unpacked/$top/$f" "$source_dir/$f"; then
                pass "the tarball's $f is the source's"
            else
                fail "the tarball's $f differs from the source's"
            fi
        done
        if zcat "$unpacked/$top/share/man/man1/vorn.1.gz" 2>/dev/null | cmp -s - "$source_dir/doc/vorn.1"; then
            pass "the tarball's manual page is doc/vorn.1, compressed"
        else
            fail "the tarball's vorn.1.gz does not unpack to doc/vorn.1"
        fi
        check_runs "$unpacked/$top/bin/vorn" "the tarball's vorn"
        # The binary as shipped (stripped) is the one to check below.
        [[ -f $unpacked/$top/bin/vorn ]] && static_binary=$unpacked/$top/bin/vorn
    else
        fail "tar could not unpack $(basename "$package")"
    fi
fi

# 6. The static binary needs no shared library, and on a system that holds
#    nothing but itself and a tree it writes the same bytes as the dynamic
#    build: reports, styling, the verbose trace, its reader threads (the
#    tree branches enough to start them) and error texts.
if ! command -v readelf >/dev/null; then
    skip "readelf (binutils) is needed for the static binary's check"
else
    if ! readelf -h "$static_binary" >/dev/null 2>&1; then
        fail "readelf cannot read $static_binary"
    elif needed=$(readelf -d "$static_binary" | grep '(NEEDED)'); then
        fail "the static binary needs shared libraries:"
        printf '%s\n' "$needed"
    else
        pass "the static binary has no NEEDED entry"
    fi
    if readelf -h "$static_binary" 2>/dev/null | grep -q 'DYN (Position-Independent Executable'; then
        pass "the static binary is position independent"
    else
        fail "the static binary is not a position-independent executable"
    fi
fi
if [[ $(id -u) -ne 0 ]] || ! command -v chroot >/dev/null; then
    skip "the chroot check needs root and chroot"
else
    root=$work/chroot
    mkdir -p "$root"
    cp "$static_binary" "$root/vorn"
    (
        set -e
        cd "$root"
        # Wide enough for the walk to start its readers after a few
        # directories.
        for d in $(seq -w 1 30); do
            for e in a b; do
                mkdir -p "t/d$d/$e" && touch "t/d$d/$e/film.mkv"
            done
        done
        mkdir -p t/.hidden/inside t/d01/a/.cache
        touch t/.hidden/inside/x t/notes.txt $'t/d02/line\nfeed' $'t/d02/latin\xe9.mkv'
        ln -s d1 t/latest
        mkdir -p $'bad/a/caf\xe9' && touch $'bad/a/caf\xe9/x'
    ) || fail "could not build the chroot's tree"
    # Each case: the command line after the binary, the same inside the
    # chroot (where / is $root) and out (run from $root).
    cases=("--disable-styling t" "t" "-v t" "-v --disable-styling t/d03" "-s t"
        "--disable-styling bad" "--disable-styling missing/x" "help")
    for c in "${cases[@]}"; do
        read -ra words <<<"$c"
        (cd "$root" && "$build/src/vorn" "${words[@]}" >"$work/want.out" 2>"$work/want.err")
        want="status $?"
        chroot "$root" /vorn "${words[@]}" >"$work/got.out" 2>"$work/got.err"
        got="status $?"
        if [[ $got == "$want" ]] && cmp -s "$work/want.out" "$work/got.out" &&
            cmp -s "$work/want.err" "$work/got.err"; then
            pass "in an empty chroot, the static vorn $c writes what the dynamic build writes"
        else
            fail "in an empty chroot, the static vorn $c differs from the dynamic build ($want, $got):"
            diff "$work/want.out" "$work/got.out" | head -10
            diff "$work/want.err" "$work/got.err" | head -10
        fi
    done
fi

echo "$passes passed, $fails failed, $skips skipped"
((fails == 0)) || exit 1
((skips == 0)) || exit 77
