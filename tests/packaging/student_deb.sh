#!/usr/bin/env bash
# tests/packaging/student_deb.sh DEB|DIR: the lab machine's Debian package (scripts/make-deb)
# installed on this machine for real with apt-get while systemd is not running, reinstalled,
# upgraded to the same package with a higher version, removed (the lab's configuration stays)
# and purged (nothing of it stays but a classroom key the lab put there). DIR: the newest
# kalvora-student_*_ARCH.deb in it.
#
# Exits 77 (skipped), with the reason, when not root, when there is no package, when
# kalvora-student is already installed here, or when /etc/kalvora or /var/lib/kalvora-student
# exist (the test would remove them). It changes the system's package set while it runs, so
# `make test` leaves it out (label packaging); `make deb-test` runs it. The service is never
# started: without systemd as PID 1 the maintainer scripts only enable it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
package=kalvora-student
test=student_deb
. "$root/tests/packaging/deb_test_common.sh"
conf=/etc/kalvora/student.conf
key=/etc/kalvora/classroom.key
state=/var/lib/kalvora-student
unit=/lib/systemd/system/kalvora-studentd.service
wants=/etc/systemd/system/multi-user.target.wants/kalvora-studentd.service
autostart=/etc/xdg/autostart/org.kalvora.student.desktop
for path in /etc/kalvora "$state"; do
    [ -e "$path" ] && skip "$path is on this machine already; the test would remove it"
done
start_package_test "${1:-}"
made_key=0
clean_up_test() {
    if [ "$made_key" -eq 1 ]; then
        rm -f "$key"
        rmdir /etc/kalvora 2>/dev/null
    fi
    rm -rf "$state"
}

apt_get install "$deb" || apt_failed install
check "installed as version $version, with systemd not running" installed_as "$version"
check "dpkg --verify finds every file as shipped" intact "$version"

# dpkg's list against the package's own: nothing more, nothing less, and only our paths.
ours='^(/usr/(bin/kalvora-student|sbin/kalvora-studentd|lib/kalvora-student(/.*)?'
ours+='|share/applications/org\.kalvora\.student\.desktop|share/icons/hicolor/scalable/apps/org\.kalvora\.student\.svg'
ours+='|share/doc/kalvora-student(/.*)?|share/man/man1/kalvora-student\.1\.gz|share/man/man8/kalvora-studentd\.8\.gz'
ours+='|share/lintian/overrides/kalvora-student)|/lib/systemd/system/kalvora-studentd\.service'
ours+='|/etc/kalvora/student\.conf|/etc/xdg/autostart/org\.kalvora\.student\.desktop)$'
check_file_list "the student machine's (no console, tests or headers)" "$ours"

# The programs the unit and the autostart entry name must be there: a wrong path here is a lab
# whose machines never come online.
check "/usr/bin/kalvora-student --help prints the usage" \
    grep -q "^usage: kalvora-student " <<<"$(/usr/bin/kalvora-student --help 2>&1)"
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
agent=""
for ((i = 1; i + 1 < ${#exec_start[@]}; i++)); do
    [ "${exec_start[i]}" = --agent ] && agent=${exec_start[i + 1]}
done
check "the unit starts an installed program (${exec_start[0]:-none})" test -x "${exec_start[0]:-/nonexistent}"
check "and gives it the installed agent (${agent:-no --agent})" test -x "${agent:-/nonexistent}"
autostart_program=$(sed -n 's/^TryExec=//p' "$autostart")
check "the autostart entry runs the installed agent with --agent" \
    test -x "${autostart_program:-/nonexistent}" -a \
    "$(sed -n 's/^Exec=//p' "$autostart")" = "$autostart_program --agent"
if command -v systemd-analyze >/dev/null; then
    verify() { systemd-analyze verify "$unit" >"$work/verify.log" 2>&1; }
    check "systemd-analyze verify accepts the unit" verify
    sed 's/^/  systemd-analyze: /' "$work/verify.log"
else
    echo "note: systemd-analyze is not installed; the unit was not verified (scripts/bootstrap --deb installs it)"
fi

printf '%s\n' "$conf" "$autostart" >"$work/conffiles"
check "the configuration file and the autostart entry are its conffiles" \
    test "$(dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF { print $1 }' | LC_ALL=C sort)" = \
    "$(cat "$work/conffiles")"
check "no classroom key was made: /etc/kalvora holds only student.conf" \
    test "$(ls -A /etc/kalvora)" = student.conf
enabled() { test "$(readlink "$wants")" = "$unit"; }
check "the service is enabled for the next boot" enabled

# The same package again, then the administrator's choices against an upgrade: a disabled
# service stays disabled (systemctl disable removes the link), an edited student.conf stays.
apt_get install --reinstall "$deb" || apt_failed "install --reinstall"
check "reinstalling the same package keeps it installed and intact" intact "$version"
check "and enabled" enabled
rm -f "$wants"
echo "name = Desk under test" >>"$conf"
apt_get install "$(with_version "${version}+upgrade1")" || apt_failed "install (upgrade)"
check "an upgrade to a higher version installs it" installed_as "${version}+upgrade1"
check "the upgrade leaves the disabled service disabled" test ! -e "$wants" -a ! -L "$wants"
check "the upgrade keeps the edited student.conf" grep -qx "name = Desk under test" "$conf"

# The service's state as systemd makes it (StateDirectory=), which dpkg does not know.
mkdir -m 0700 "$state"
echo locked >"$state/state"

# Remove: every file but the conffiles goes; the configuration and the state stay.
listed >"$work/before-removal"
# What the removal keeps: the conffiles and the folders they are in.
awk 'NR == FNR { for (p = $0; p != ""; sub("/[^/]*$", "", p)) keep[p] = 1; next } !($0 in keep)' \
    "$work/conffiles" "$work/before-removal" >"$work/removed"
apt_get remove "$package" || apt_failed remove
check "apt-get remove removes the package and keeps its configuration" gone_or rc
check "and with it every file and directory of the package but the conffiles" \
    leftovers "$work/removed"
check "the removal keeps student.conf as edited, and the autostart entry" \
    test -f "$autostart" -a -n "$(grep -x "name = Desk under test" "$conf")"
check "the removal keeps the service's state" test -f "$state/state"

purge
check "the purge leaves no trace in dpkg's database" \
    test -z "$(ls /var/lib/dpkg/info/"$package".* 2>/dev/null)"
check "the purged package is not known as installed" gone_or none
check "nothing of the package is left after the purge, /etc/kalvora included" \
    leftovers "$work/before-removal"
check "the purge removes the service's state" test ! -e "$state"
find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked -name 'kalvora-studentd.service*' \
    >"$work/unit-links" 2>/dev/null
check "no link to the unit nor deb-systemd-helper state is left" test ! -s "$work/unit-links"
sed 's/^/  left: /' "$work/unit-links"

# The lab's classroom key is the lab's: a purge takes student.conf and leaves the key.
apt_get install "$deb" || apt_failed "install (again)"
made_key=1
printf 'a-classroom-key\n' >"$key"
chmod 600 "$key"
apt_get purge "$package" || apt_failed "purge (with a classroom key)"
check "a purge keeps the classroom key the lab put in /etc/kalvora, and only it" \
    test "$(ls -A /etc/kalvora 2>&1)" = classroom.key

finish
