#!/usr/bin/env bash
# tests/packaging/lab_deb.sh DIR TOOLS: the lab as the packages install it. Both packages from DIR
# (scripts/make-deb) are installed for real; then the installed service (/usr/sbin/kalvora-studentd,
# started directly: systemd is not PID 1 here) runs the lab scenario of tests/e2e/studentd.py
# inside scripts/netns with a stand-in logind and a test user on an X server of their own, and the
# installed console, headless, finds the machine, locks it, sees the student's escapes fail,
# broadcasts to it, unlocks and powers it off. Both packages are purged afterwards.
#
# TOOLS: a build folder with tools/kalvora_fake_logind and tools/kalvora_screen_animator (the test
# build has them). Exits 77 (skipped), with the reason, when not root, without the packages or
# tools, or when either package is installed here already.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$(dpkg --print-architecture)
skip() {
    echo "lab_deb: skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root: it installs and removes the packages with apt-get"
dist=${1:-}
tools=${2:-}
newest() { find "$dist" -maxdepth 1 -type f -name "$1_*_${arch}.deb" -printf '%T@ %p\n' | sort -rn | head -n 1 | cut -d' ' -f2-; }
[ -d "$dist" ] || skip "no package folder ${dist:-given}: make deb builds one in dist/"
dist=$(cd "$dist" && pwd)
tools=$(cd "${tools:-.}" && pwd)
student=$(newest kalvora-student)
teacher=$(newest kalvora-teacher)
[ -n "$student" ] && [ -n "$teacher" ] || skip "no kalvora-student and kalvora-teacher packages in $dist: make deb"
for tool in kalvora_fake_logind kalvora_screen_animator; do
    [ -x "$tools/tools/$tool" ] || skip "no $tools/tools/$tool (build it: cmake --build build/asan --target $tool)"
done
for package in kalvora-student kalvora-teacher; do
    case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' ')" in
        "" | un | pn) ;;
        *) skip "$package is installed on this machine; the test would remove it" ;;
    esac
done
for path in /etc/kalvora /var/lib/kalvora-student; do
    [ -e "$path" ] && skip "$path is on this machine already; the test would remove it"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvora-lab-deb.XXXXXX")
clean_up() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q purge kalvora-student kalvora-teacher >>"$work/apt.log" 2>&1
    rm -rf "$work"
}
trap clean_up EXIT
if ! DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 install "$student" "$teacher" \
    >>"$work/apt.log" 2>&1; then
    tail -n 20 "$work/apt.log"
    echo "lab_deb: FAIL: apt-get install of both packages"
    exit 1
fi
echo "ok: both packages installed"
status=0
KALVORA_STUDENTD=/usr/sbin/kalvora-studentd KALVORA_STUDENT=/usr/bin/kalvora-student \
    KALVORA_TEACHER=/usr/bin/kalvora-teacher KALVORA_FAKE_LOGIND=$tools/tools/kalvora_fake_logind \
    KALVORA_ANIMATOR=$tools/tools/kalvora_screen_animator KALVORA_STUDENT_ARTIFACTS=$work/artifacts \
    "$root/scripts/netns" --avahi -- python3 "$root/tests/e2e/studentd.py" lab || status=$?
if [ "$status" -eq 0 ]; then
    echo "ok: the installed service and console ran the lesson"
else
    echo "FAIL: the installed service and console (exit $status)"
    exit 1
fi
