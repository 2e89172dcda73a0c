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
test=teacher_deb
. "$root/tests/packaging/deb_test_common.sh"
start_package_test "${1:-}"

apt_get install "$deb" || apt_failed install
check "installed as version $version" installed_as "$version"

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
ours='^/usr/(bin/kalvora-teacher|lib/kalvora-teacher(/.*)?|share/applications/org\.kalvora\.teacher\.desktop'
ours+='|share/icons/hicolor/scalable/apps/org\.kalvora\.teacher\.svg|share/doc/kalvora-teacher(/.*)?'
ours+='|share/man/man1/kalvora-teacher\.1\.gz|share/lintian/overrides/kalvora-teacher)$'
check_file_list "the console's (no student program, tests or headers)" "$ours"

# The same package again, then the same package with a higher version: both paths dpkg takes on
# an upgrade (unpacking over the installed files, then removing what the old one listed).
apt_get install --reinstall "$deb" || apt_failed "install --reinstall"
check "reinstalling the same package keeps it installed and intact" intact "$version"
apt_get install "$(with_version "${version}+upgrade1")" || apt_failed "install (upgrade)"
check "an upgrade to a higher version installs it" installed_as "${version}+upgrade1"
check "the upgraded console still runs" \
    grep -q "^usage: $package " <<<"$(/usr/bin/$package --help 2>&1)"

# Remove, then purge: every file goes with the removal already (the package has no
# configuration files), and every directory of the list that is left belongs to another package.
listed >"$work/before-removal"
apt_get remove "$package" || apt_failed remove
check "apt-get remove removes the package" gone_or rc
check "and with it every file and directory of the package" leftovers "$work/before-removal"
purge
check "the purge leaves no trace in dpkg's database" \
    test -z "$(ls /var/lib/dpkg/info/"$package".* 2>/dev/null)"
check "the purged package is not known as installed" gone_or none
check "nothing of the package is left after the purge" leftovers "$work/before-removal"

finish
