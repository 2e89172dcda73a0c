#!/usr/bin/env bash
# Exercises scripts/netns for real: isolation from the host, exit status,
# teardown (also on SIGTERM), avahi inside one namespace and between two.
# Exits 77 when the fixture cannot run on this machine, or when its avahi
# parts cannot and everything else passed.
# shellcheck disable=SC2016 # single-quoted scripts expand inside the fixture

set -u

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)
netns=$root/scripts/netns
tmp_base=${TMPDIR:-/tmp}

if ! why=$("$netns" --check 2>&1); then
    echo "SKIP: $why"
    exit 77
fi

work=$(mktemp -d -- "$tmp_base/netns-smoke.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT

passed=0
failed=0
skipped=()

ok() {
    passed=$((passed + 1))
    echo "ok   $1"
}

not_ok() {
    failed=$((failed + 1))
    echo "FAIL $1"
    shift
    if (($#)); then printf '     %s\n' "$@"; fi
}

# expect NAME WANT GOT [DETAIL...]
expect() {
    if [[ $2 == "$3" ]]; then
        ok "$1"
    else
        not_ok "$1" "want: $2" "got:  $3" "${@:4}"
    fi
}

# run_fixture [FIXTURE OPTIONS] -- COMMAND...: runs the fixture in the
# background so that its pid is known; sets run_pid, run_rc and run_out.
run_fixture() {
    "$netns" "$@" >"$work/out" 2>"$work/err" </dev/null &
    run_pid=$!
    wait "$run_pid"
    run_rc=$?
    run_out=$(cat "$work/out")
}

# The mounts the fixture makes in its own namespaces, should one reach the
# host.  (Not all mounts: concurrent runs add their /run/netns entries.)
fixture_mounts_on_host() {
    awk '$5 ~ "^/run$|^/run/(dbus|avahi-daemon)(/|$)" || $5 ~ "^/etc/(avahi|passwd|group)" ||
         $(NF-1) ~ /^kalvora-/ || $5 ~ /kalvora-netns\./ { print $5, $(NF-1) }' /proc/self/mountinfo | sort
}

host_network() {
    ip -br link | awk '{ print $1 }'
    ip -4 route show table all
    ip -6 route show table all
    ip -br addr
}

# Everything a run of the fixture with pid $1 could leave on the host.
leftovers_of() {
    local pid=$1 procs
    # Listed before filtering, so the filter does not see its own arguments.
    procs=$(ps -eo ppid=,stat=,pid=,args=)
    ip netns list 2>/dev/null | grep -E "^kalvora-$pid-" | sed 's/^/namespace: /'
    compgen -G "$tmp_base/kalvora-netns.$pid.*" | sed 's/^/temp dir: /'
    # Live processes that belong to the run (zombies are the init's to reap).
    awk -v a="kalvora-netns.$pid." -v b="kalvora-$pid-" \
        '$2 !~ /^Z/ && (index($0, a) || index($0, b)) { print "process: " $0 }' <<<"$procs"
    # A holder whose run has ended was reparented to init.
    awk '$1 == 1 && $2 !~ /^Z/ && /kalvora-netns-holder/ { print "orphaned holder: " $0 }' <<<"$procs"
}

# Nothing reaps orphans on some machines, so a child the fixture killed but
# did not wait for stays a zombie of init for good.
orphaned_zombies() {
    ps -eo ppid=,stat=,pid=,comm= | awk '$1 == 1 && $2 ~ /^Z/ { print $3, $4 }' | sort
}

expect_clean() {
    local what=$1 pid=$2 left zombies
    left=$(leftovers_of "$pid")
    # No process substitution here: its processes would be orphaned zombies.
    zombies=$(orphaned_zombies)
    printf '%s\n' "$zombies_before" >"$work/zombies-before"
    printf '%s\n' "$zombies" >"$work/zombies-after"
    left+=$(comm -13 "$work/zombies-before" "$work/zombies-after" | sed '/^$/d; s/^/unreaped: /')
    zombies_before=$zombies
    expect "$what leaves nothing behind" "" "$left"
}

mounts_before=$(fixture_mounts_on_host)
zombies_before=$(orphaned_zombies)
network_before=$(host_network)

# --- Plain namespace: only lo and the veth, private addresses, no way out ----
run_fixture -- bash -c '
    echo "iface=$KALVORA_NETNS_IFACE addr=$KALVORA_NETNS_A_ADDR"
    echo "links=$(ip -br link | awk "{ print \$1 }" | sed "s/@.*//" | sort | paste -sd, -)"
    ip -o addr show | awk "{ print \"addr=\" \$3 \" \" \$4 }"
    echo "default=$(ip -4 route show default; ip -6 route show default)"
    ip -4 route get 198.51.100.1 >/dev/null 2>&1 && echo "outside=reachable"
    echo "mcast=$(ip -4 route show 224.0.0.0/4 | xargs)"
    echo "pwd=$PWD"'
expect "plain: command succeeds" 0 "$run_rc" "$(cat "$work/err")"
iface=$(sed -n 's/^iface=\([^ ]*\) .*/\1/p' <<<"$run_out")
addr_a=$(sed -n 's/^iface=.* addr=//p' <<<"$run_out")
expect "plain: only lo and the veth" "lo,$iface" "$(sed -n 's/^links=//p' <<<"$run_out")"
bad_addrs=$(sed -n 's/^addr=//p' <<<"$run_out" |
    grep -vE '^inet (127\.[0-9.]+|10\.254\.[0-9]+\.[0-9]+)/[0-9]+$|^inet6 ::1/128$')
expect "plain: no address outside 10.254.0.0/16, 127.0.0.0/8 and ::1" "" "$bad_addrs"
expect "plain: the veth has the announced address" "1" \
    "$(grep -cxF "addr=inet $addr_a/24" <<<"$run_out")"
expect "plain: no default route, nothing outside reachable" "default=" \
    "$(grep -E '^(default=|outside=)' <<<"$run_out")"
expect "plain: multicast routed over the veth" "mcast=224.0.0.0/4 dev $iface scope link" \
    "$(grep '^mcast=' <<<"$run_out")"
expect "plain: working directory kept" "pwd=$PWD" "$(grep '^pwd=' <<<"$run_out")"
expect_clean "plain run" "$run_pid"

# The host must not see any of it while a run is in progress.  (The commands
# that signal readiness use a builtin, so that no child of theirs can be
# orphaned by what follows.)
"$netns" bash -c ': >"$1/up"; while [[ ! -e $1/down ]]; do sleep 0.05; done' _ "$work" \
    >/dev/null 2>"$work/err" </dev/null &
pid=$!
for ((i = 0; i < 200; i++)); do [[ -e $work/up ]] && break; sleep 0.05; done
if [[ -e $work/up ]]; then
    expect "host network unchanged during a run" "$network_before" "$(host_network)"
else
    not_ok "host network unchanged during a run" "the fixture never started: $(cat "$work/err")"
fi
touch "$work/down"
wait "$pid"

# --- Exit status, arguments, stdin ------------------------------------------
while IFS='|' read -r want cmd; do
    run_fixture -- bash -c "$cmd"
    expect "exit status of '$cmd'" "$want" "$run_rc" "$(cat "$work/err")"
done <<'EOF'
0|true
3|exit 3
137|kill -9 $$
127|kalvora-no-such-command
EOF
expect_clean "a killed command" "$run_pid"

printf 'two  words\n' | "$netns" bash -c 'read -r line; [[ $line == "two  words" && $1 == "x  y" && $# == 1 ]]' _ "x  y"
expect "arguments and stdin reach the command unchanged" 0 $?

while IFS='|' read -r want args; do
    # shellcheck disable=SC2086 # the table holds whole argument lists
    env $args >/dev/null 2>&1
    expect "usage error: $args" "$want" $?
done <<EOF
2|$netns
2|$netns --no-such-option true
2|KALVORA_NETNS_LOSS=1.5 $netns true
2|KALVORA_NETNS_LOSS=often $netns true
EOF

# --- Packet loss -------------------------------------------------------------
if command -v iptables >/dev/null || [[ -x /usr/sbin/iptables ]]; then
    # With P=1 every incoming UDP datagram is dropped, so the rule counts all;
    # TCP must be untouched (a closed port still answers at once).
    KALVORA_NETNS_LOSS=1 run_fixture -- bash -c '
        for i in 1 2 3 4 5; do echo x >/dev/udp/127.0.0.1/9; done
        iptables -nvxL INPUT | awk "/DROP/ && /statistic/ { print \$1 }"
        timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/9" 2>&1 | grep -q refused && echo tcp-refused'
    expect "KALVORA_NETNS_LOSS=1 drops every UDP datagram and no TCP" "0 5 tcp-refused" \
        "$run_rc ${run_out//$'\n'/ }" "$(cat "$work/err")"
else
    skipped+=("packet loss (install iptables)")
fi

# --- avahi ---------------------------------------------------------------------
# A browse line: =;iface;proto;name;type;domain;host;address;port;txt
resolved() {
    awk -F';' -v port="$1" '$1 == "=" && $5 == "_classroom-ctrl._tcp" && $9 == port { print $2, $8, $10 }' <<<"$run_out"
}

# Publishes in namespace $1 (a or b), waits until the name is established,
# browses in namespace a.
publish_and_browse='
    enter= port=$2 id=$3 log=$4
    [[ $1 == b ]] && enter=$KALVORA_NETNS_B_EXEC
    $enter avahi-publish -s "kalvora smoke $id" _classroom-ctrl._tcp "$port" role=student "id=$id" >"$log" 2>&1 &
    pub=$!
    for ((i = 0; i < 100; i++)); do grep -q "^Established" "$log" && break; sleep 0.05; done
    avahi-browse -rpt _classroom-ctrl._tcp
    kill "$pub"
    wait "$pub"
    exit 0'

avahi_why=
if ! command -v avahi-publish >/dev/null || ! command -v avahi-browse >/dev/null; then
    avahi_why="install avahi-utils"
elif ! avahi_why=$("$netns" --check --avahi --pair 2>&1); then
    :
else
    avahi_why=
fi

if [[ -n $avahi_why ]]; then
    skipped+=("avahi: $avahi_why")
else
    run_fixture --avahi -- bash -c "$publish_and_browse" _ a 4711 X "$work/pub-a"
    expect "avahi: browse in the publishing namespace succeeds" 0 "$run_rc" "$(cat "$work/err")"
    found=$(resolved 4711)
    if grep -q '"id=X"' <<<"$found" && grep -q '"role=student"' <<<"$found" &&
        grep -qE "^(lo 127\.0\.0\.1|veth-a 10\.254\.[0-9]+\.1) " <<<"$found"; then
        ok "avahi: service with its TXT record found in the same namespace"
    else
        not_ok "avahi: service with its TXT record found in the same namespace" "$run_out" "$(cat "$work/pub-a")"
    fi
    expect_clean "an avahi run" "$run_pid"

    run_fixture --avahi --pair -- bash -c '
        echo "b=$KALVORA_NETNS_B_ADDR"
        $KALVORA_NETNS_B_EXEC ip -br addr | awk "\$1 !~ /^lo/ { sub(/@.*/, \"\", \$1); print \"b-link=\" \$1, \$3 }"
        '"$publish_and_browse" _ b 4712 B "$work/pub-b"
    expect "avahi pair: browse succeeds" 0 "$run_rc" "$(cat "$work/err")"
    addr_b=$(sed -n 's/^b=//p' <<<"$run_out")
    expect "avahi pair: b holds the other end of the veth" "b-link=veth-b $addr_b/24" \
        "$(grep '^b-link=' <<<"$run_out")"
    # Published in b, seen from a over the veth only, resolved to b's address.
    expect "avahi pair: b's service resolved in a with b's address" \
        "veth-a $addr_b \"id=B\" \"role=student\"" "$(resolved 4712)" "$run_out" "$(cat "$work/pub-b")"
    expect_clean "an avahi pair run" "$run_pid"

    # SIGTERM to the fixture mid-run: COMMAND, daemons and namespaces all go.
    rm -f "$work/up"
    "$netns" --avahi --pair bash -c ': >"$1/up"; exec sleep 60' _ "$work" \
        >/dev/null 2>"$work/err" </dev/null &
    pid=$!
    for ((i = 0; i < 400; i++)); do [[ -e $work/up ]] && break; sleep 0.05; done
    kill -TERM "$pid"
    wait "$pid"
    expect "SIGTERM: fixture exits with 143" 143 $? "$(cat "$work/err")"
    expect_clean "a run stopped by SIGTERM" "$pid"
fi

expect "no mount left on the host" "$mounts_before" "$(fixture_mounts_on_host)"

echo "netns_smoke: $passed passed, $failed failed, ${#skipped[@]} skipped"
if ((failed)); then
    exit 1
fi
if ((${#skipped[@]})); then
    printf 'SKIP: %s\n' "${skipped[@]}"
    exit 77
fi
exit 0
