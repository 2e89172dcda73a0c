#!/usr/bin/env bash
# tests/packaging/teacher_deb.sh DEB|DIR: the teacher console's Debian package (scripts/make-deb)
# installed on this machine for real with apt-get, run, reinstalled, upgraded to the same package
# with a higher version, removed and purged; afterwards no file of it may be left. DIR: the newest
# kalvora-teacher_*_ARCH.deb in it.
#
# Exits 77 (skipped), with the reason, when not root, when there is no package, or when
# kalvora-teacher is already installed here (the test would replace and then remove it). It
# changes the system's package set while it runs, so `make test` leaves it out (label
# packaging); `make deb-test` runs it. The console's own run happens inside scripts/netns with a
# throwaway home, so it reaches no network and leaves nothing in a real one.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
package=kalvora-teacher
skip() {
    echo "teacher_deb: skipped: $*"
    exit 77
}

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
installed_state() { dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' '; }
case "$(installed_state)" in
    "" | un | pn) ;;
    *) skip "$package is already on this machine ($(installed_state)); the test would replace and remove it" ;;
esac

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

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvora-deb-test.XXXXXX")
# A daemon that a dependency brings in must not start here, where it would announce itself on
# the real network (as scripts/bootstrap does it).
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
fi
cleanup() {
    # Whatever failed on the way, the machine gets back the package set it had.
    if [ -n "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null 2>&1
    fi
    [ "$own_policy" -eq 1 ] && rm -f "$policy"
    rm -rf "$work"
}
trap cleanup EXIT

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1; }
apt_failed() {
    tail -n 30 "$work/apt.log"
    echo "teacher_deb: apt-get $* failed (log above)"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}
version=$(dpkg-deb -f "$deb" Version)
echo "teacher_deb: $deb ($version)"

apt_get install "$deb" || apt_failed install
check "installed as version $version" \
    test "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version"

usage=$(/usr/bin/$package --help 2>&1)
check "/usr/bin/$package --help prints the usage" \
    grep -q "^usage: $package " <<<"$usage"
check "the console folder is marked as installed by the package manager" \
    test -f /usr/lib/$package/share/kalvora/package-managed
check "dpkg --verify finds every file as shipped" \
    test -z "$(dpkg --verify "$package" 2>&1)"

# The installed console started headless with a throwaway home: it must start, answer, leave
# updating to apt, and quit.
home=$work/home
mkdir -p "$home"
console_status=0
printf 'status\nupdate check\nupdate download\nupdate install\nquit\n' |
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" \
        XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
        timeout 60 "$root/scripts/netns" --avahi -- /usr/bin/$package --headless \
        >"$work/console.out" 2>&1 || console_status=$?
if [ "$console_status" -eq 77 ]; then
    echo "note: the headless start was skipped (no network namespace here)"
else
    check "the installed console starts headless, answers status and quits (exit $console_status)" \
        test "$console_status" -eq 0 -a -n "$(grep '^status online=' "$work/console.out")"
    notice="此版本由套件管理員安裝，請以 apt 更新"
    check "each of update check, download and install answers that apt updates it" \
        test "$(grep -c -x "$notice" "$work/console.out")" -eq 3
    check "and no release was looked for" \
        test -z "$(grep -e '正在檢查更新' -e '發現新版本' -e '更新檢查' "$work/console.out")"
    [ "$failed" -eq 0 ] || sed 's/^/  console: /' "$work/console.out"
fi

# dpkg's list against the package's own: nothing more, nothing less, and only our paths.
listed() { dpkg -L "$package" | grep -v '^/\.$' | LC_ALL=C sort; }
shipped() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | LC_ALL=C sort; }
listed >"$work/listed"
shipped "$deb" >"$work/shipped"
check "dpkg -L lists exactly what the package holds" cmp -s "$work/listed" "$work/shipped"
ours='^/usr/(bin/kalvora-teacher|lib/kalvora-teacher(/.*)?|share/applications/org\.kalvora\.teacher\.desktop'
ours+='|share/icons/hicolor/scalable/apps/org\.kalvora\.teacher\.svg|share/doc/kalvora-teacher(/.*)?'
ours+='|share/man/man1/kalvora-teacher\.1\.gz|share/lintian/overrides/kalvora-teacher)$'
while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    echo "$path"
done <"$work/listed" | grep -Ev "$ours" >"$work/foreign"
check "every file it installs is the console's (no student program, tests or headers)" \
    test ! -s "$work/foreign"
[ -s "$work/foreign" ] && sed 's/^/  not ours: /' "$work/foreign"

# The same package again, then the same package with a higher version: both paths dpkg takes on
# an upgrade (unpacking over the installed files, then removing what the old one listed).
apt_get install --reinstall "$deb" || apt_failed "install --reinstall"
check "reinstalling the same package keeps it installed and intact" \
    test "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version" \
    -a -z "$(dpkg --verify "$package" 2>&1)"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/next" "$work/${package}_${version}+upgrade1_${arch}.deb" >/dev/null
apt_get install "$work/${package}_${version}+upgrade1_${arch}.deb" || apt_failed "install (upgrade)"
check "an upgrade to a higher version installs it" \
    test "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed ${version}+upgrade1"
check "the upgraded console still runs" \
    grep -q "^usage: $package " <<<"$(/usr/bin/$package --help 2>&1)"

# Remove, then purge: every file goes with the removal already (the package has no
# configuration files), and every directory of the list that is left belongs to another package.
listed >"$work/before-removal"
leftovers() {
    : >"$work/left"
    while read -r path; do
        if [ -L "$path" ] || [ -f "$path" ]; then
            echo "$path" >>"$work/left"
        elif [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
            echo "$path/" >>"$work/left"
        fi
    done <"$work/before-removal"
    [ -s "$work/left" ] && sed 's/^/  left: /' "$work/left"
    [ ! -s "$work/left" ]
}
gone_or() { case "$(installed_state)" in "" | un | pn | "$1") return 0 ;; *) return 1 ;; esac }
apt_get remove "$package" || apt_failed remove
check "apt-get remove removes the package" gone_or rc
check "and with it every file and directory of the package" leftovers
# With nothing left to purge dpkg has forgotten the package already, and apt-get refuses to purge
# a name it cannot find in any list; dpkg --purge is what it would have run.
if [ "$(installed_state)" = rc ]; then
    apt_get purge "$package" || apt_failed purge
else
    echo "note: the removal left nothing to purge; dpkg --purge confirms it"
    dpkg --purge "$package" >>"$work/apt.log" 2>&1 || apt_failed "purge (dpkg --purge)"
fi
check "the purge leaves no trace in dpkg's database" \
    test -z "$(ls /var/lib/dpkg/info/"$package".* 2>/dev/null)"
check "the purged package is not known as installed" gone_or none
check "nothing of the package is left after the purge" leftovers

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
