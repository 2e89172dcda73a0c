# Sourced by the package tests (tests/packaging/*_deb.sh): finding the package, installing it
# for real with apt-get, counting checks, and comparing what dpkg lists with what is on disk.
# The test sets `package` (the package's name) and `test` (the name its lines start with), then
# calls start_package_test with its argument.
# shellcheck shell=bash disable=SC2154  # package and test: set by the test

skip() {
    echo "$test: skipped: $*"
    exit 77
}
installed_state() { dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' '; }

passed=0 failed=0
check() { # check DESCRIPTION COMMAND...: runs the command, counts and reports the result
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok: $what"
    else
        failed=$((failed + 1))
        echo "FAIL: $what"
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# start_package_test DEB|DIR: sets deb (an absolute path), version, arch and work (a folder
# removed at exit), or skips. DIR: the newest ${package}_*_ARCH.deb in it. Exits 77 when not
# root, when there is no package, or when the package is already installed here (the test would
# replace and then remove it).
start_package_test() {
    [ "$(id -u)" -eq 0 ] || skip "needs root: it installs and removes the package with apt-get"
    arch=$(dpkg --print-architecture)
    deb=${1:-}
    if [ -d "$deb" ]; then
        deb=$(find "$deb" -maxdepth 1 -type f -name "${package}_*_${arch}.deb" -printf '%T@ %p\n' |
            sort -rn | head -n 1 | cut -d' ' -f2-)
    fi
    if [ -z "$deb" ] || [ ! -f "$deb" ]; then
        skip "no ${package} package${1:+ at $1}: make deb builds one in dist/"
    fi
    deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
    case "$(installed_state)" in
        "" | un | pn) ;;
        *) skip "$package is already on this machine ($(installed_state)); the test would replace and remove it" ;;
    esac

    work=$(mktemp -d "${TMPDIR:-/tmp}/kalvora-deb-test.XXXXXX")
    # A daemon that a dependency brings in must not start here, where it would announce itself
    # on the real network (as scripts/bootstrap does it).
    policy=/usr/sbin/policy-rc.d
    own_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        own_policy=1
    fi
    trap end_package_test EXIT
    version=$(dpkg-deb -f "$deb" Version)
    dpkg-deb --fsys-tarfile "$deb" | tar -t >"$work/contents"
    echo "$test: $deb ($version)"
}
end_package_test() {
    # Whatever failed on the way, the machine gets back the package set it had.
    if [ -n "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null 2>&1
    fi
    [ "$own_policy" -eq 1 ] && rm -f "$policy"
    # What the test itself left outside $work.
    if declare -F clean_up_test >/dev/null; then clean_up_test; fi
    rm -rf "$work"
}

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1; }
apt_failed() {
    tail -n 30 "$work/apt.log"
    echo "$test: apt-get $* failed (log above)"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}
installed_as() { test "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $1"; }
# intact VERSION: installed as VERSION, and every file as shipped.
intact() { installed_as "$1" && [ -z "$(dpkg --verify "$package" 2>&1)" ]; }
# gone_or STATE: the package is not installed, or is in STATE (rc: removed, configuration kept).
gone_or() { case "$(installed_state)" in "" | un | pn | "$1") return 0 ;; *) return 1 ;; esac }

# dpkg's list of the installed package, and the list of the package file $1.
listed() { dpkg -L "$package" | grep -v '^/\.$' | LC_ALL=C sort; }
shipped() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | LC_ALL=C sort; }
# check_file_list WHOSE PATTERN: dpkg's list of the installed package against the package's
# own (nothing more, nothing less), and every file of it matched by PATTERN, an extended regular
# expression of the package's paths; WHOSE says in the check's line whose files they are.
check_file_list() {
    listed >"$work/listed"
    shipped "$deb" >"$work/shipped"
    check "dpkg -L lists exactly what the package holds" cmp -s "$work/listed" "$work/shipped"
    not_ours "$2" >"$work/foreign"
    check "every file it installs is $1" test ! -s "$work/foreign"
    [ -s "$work/foreign" ] && sed 's/^/  not ours: /' "$work/foreign"
}
# system_link PATH: whether PATH is a folder the package ships that is a link on this system,
# as /lib is on a merged /usr: the system's, not the package's.
system_link() { [ -L "$1" ] && [ -d "$1" ] && grep -qxF ".$1/" "$work/contents"; }
# not_ours PATTERN: prints the files (not directories) dpkg lists whose path PATTERN (an
# extended regular expression) does not match.
not_ours() {
    listed | while read -r path; do
        [ -d "$path" ] && { [ ! -L "$path" ] || system_link "$path"; } && continue
        echo "$path"
    done | grep -Ev "$1"
}

# with_version VERSION: the package again with VERSION, built in $work; prints its path. An
# upgrade to it takes both paths dpkg takes on a real one: unpacking over the installed files,
# then removing what the old one listed.
with_version() {
    rm -rf "$work/next"
    dpkg-deb -R "$deb" "$work/next"
    sed -i "s/^Version: .*/Version: $1/" "$work/next/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$work/next" "$work/${package}_$1_${arch}.deb" >/dev/null
    echo "$work/${package}_$1_${arch}.deb"
}

# leftovers LIST: whether every file of LIST (dpkg's list before the removal) is gone, and every
# directory of it that is left belongs to another package. Prints what is left.
leftovers() {
    : >"$work/left"
    while read -r path; do
        if system_link "$path"; then
            continue
        elif [ -L "$path" ] || [ -f "$path" ]; then
            echo "$path" >>"$work/left"
        elif [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
            echo "$path/" >>"$work/left"
        fi
    done <"$1"
    [ -s "$work/left" ] && sed 's/^/  left: /' "$work/left"
    [ ! -s "$work/left" ]
}
# purge: apt-get purge, or dpkg --purge when the removal left nothing to purge (then dpkg has
# forgotten the package already, and apt-get refuses to purge a name it cannot find in any
# list; dpkg --purge is what it would have run).
purge() {
    if [ "$(installed_state)" = rc ]; then
        apt_get purge "$package" || apt_failed purge
    else
        echo "note: the removal left nothing to purge; dpkg --purge confirms it"
        dpkg --purge "$package" >>"$work/apt.log" 2>&1 || apt_failed "purge (dpkg --purge)"
    fi
}
