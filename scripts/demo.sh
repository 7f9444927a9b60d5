#!/usr/bin/env bash
# The main job: two emulated hosts, an LACP aggregation between them.
#
#   scripts/demo.sh        the narrated demo (make demo): hosts A and B with four
#                          znd NICs each, cabled pairwise, on the real clock; setup,
#                          LACP, hash choices, traffic and its spread, a cable
#                          pulled and plugged back, the bandwidth of one link and of
#                          the four (each NIC's wire is shaped), TCP through TAP devices
#                          (8 connections of one address pair over the four links under
#                          policy 5), release; ends non-zero when a step does not do what
#                          it says
#   scripts/demo.sh up     starts the two hosts and leaves them running (make demo-up)
#   scripts/demo.sh down   stops the hosts that "up" started (make demo-down)
#
# The hosts' sockets, consoles and configurations are under .run/ (BUILD names
# the build whose binaries run: build/release unless set).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
[ -d "$BUILD" ] && BUILD=$(cd "$BUILD" && pwd)
MODE=${1:-demo}
# In the narrated demo each NIC's wire carries at most this (host configuration
# "shape="), so that the bandwidth step shows the wires, not the machine; the
# hosts of "up" are unshaped.
SHAPE=200M
[ "$MODE" = demo ] || SHAPE=off

LWHOST=$BUILD/host/lwhost
LWCTL=$BUILD/host/lwctl
AGGCFG=$BUILD/usr/src/cmd/aggcfg/aggcfg
LWTRAFFIC=$BUILD/tools/lwtraffic/lwtraffic
IFCONFIG=$BUILD/sbin/ifconfig
# The Linux step: each host's key interface as a TAP device in a network
# namespace of the demo's own (named with its pid, removed when it ends).
NS_A='' NS_B='' LINUX_WHY=''

case $MODE in
demo) RUN=$ROOT/.run/demo ;;
up | down) RUN=$ROOT/.run/hosts ;;
*)
    echo "usage: $0 [up|down]" >&2
    exit 2
    ;;
esac
# A socket path has room for about 100 bytes: a deep checkout runs from /tmp.
if [ ${#RUN} -gt 80 ]; then
    RUN=/tmp/linkweave-$(id -u)/$(basename "$RUN")
fi

if [ -t 1 ]; then
    BOLD=$'\e[1m' DIM=$'\e[2m' RED=$'\e[31m' OFF=$'\e[0m'
else
    BOLD='' DIM='' RED='' OFF=''
fi

# What a host of ours is: the pid file says, and the process must still be
# that lwhost with that configuration (a pid can be taken by another process).
host_pid() {
    local pidf=$RUN/$1.pid pid
    [ -f "$pidf" ] || return 1
    pid=$(cat "$pidf")
    [ -r "/proc/$pid/cmdline" ] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$RUN/$1.conf" || return 1
    echo "$pid"
}

# Stops a host we started: asked through its socket, then by its pid.
stop_host() {
    local h=$1 pid n=0
    pid=$(host_pid "$h") || return 0
    LINKWEAVE_HOST=$RUN/$h.sock "$LWCTL" stop >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 50 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$RUN/$h.pid"
}

write_conf() {
    local h=$1 end=$2 octet=$3 i
    {
        echo "name host$h"
        echo "socket $RUN/$h.sock"
        echo "console $RUN/$h.console"
        echo "clock real"
        if [ "$MODE" = demo ] && [ -z "$LINUX_WHY" ]; then
            echo "tap lw$h netns lwdemo-$$-$h"
        fi
        for i in 0 1 2 3; do
            echo "nic znd $i mac=2:0:0:0:$octet:$i backend=socket:$end:$RUN/cable$i shape=$SHAPE"
        done
    } >"$RUN/$h.conf"
}

# Starts a host in the foreground of a child process, so that its pid is ours,
# and waits until it serves.
start_host() {
    local h=$1 verdict=''
    rm -f "$RUN/$h.ready"
    mkfifo "$RUN/$h.ready"
    "$LWHOST" -F -r 3 -c "$RUN/$h.conf" 3>"$RUN/$h.ready" </dev/null >"$RUN/$h.err" 2>&1 &
    echo $! >"$RUN/$h.pid"
    read -r verdict <"$RUN/$h.ready" || true
    rm -f "$RUN/$h.ready"
    if [ "$verdict" != ready ]; then
        echo "${RED}demo: host $h did not start:${OFF} $verdict $(cat "$RUN/$h.err")" >&2
        return 1
    fi
}

need_binaries() {
    local b
    for b in "$LWHOST" "$LWCTL" "$AGGCFG" "$LWTRAFFIC"; do
        if [ ! -x "$b" ]; then
            echo "demo: $b is not built (make release builds it)" >&2
            exit 1
        fi
    done
}

start_hosts() {
    mkdir -p "$RUN"
    local h
    for h in a b; do
        if host_pid "$h" >/dev/null; then
            echo "demo: host $h of $RUN is already running (make demo-down stops it)" >&2
            exit 1
        fi
    done
    write_conf a a a
    write_conf b b b
    start_host a
    start_host b
}

if [ "$MODE" = down ]; then
    stop_host a
    stop_host b
    echo "The hosts of $RUN are stopped."
    exit 0
fi

need_binaries

if [ "$MODE" = up ]; then
    start_hosts
    cat <<EOF
Two hosts are running, each with four znd NICs (znd0..znd3), cabled pairwise:
A's znd<N> to B's znd<N>.  Their consoles: $RUN/a.console, $RUN/b.console.

The programs of this build, by name (as the guides type them); the machine's
own programs come first, so that ifconfig in this shell is the machine's (Linux's
is still there by its full path, /sbin/ifconfig):
    export PATH=$BUILD/sbin:$BUILD/host:$BUILD/usr/src/cmd/aggcfg:$BUILD/tools/lwtraffic:\$PATH

Point them at host A:
    export LINKWEAVE_HOST=$RUN/a.sock
or at host B:
    export LINKWEAVE_HOST=$RUN/b.sock
and try, on each:
    aggcfg -setup 1 device=znd members=0,1,2,3 lacp=a
    aggcfg -conf lacp
    aggcfg -stats 1
The machine itself:
    lwctl status
    lwctl lacp              (what LACP heard and sent, per port)
    lwctl pull znd1         (and plug znd1)
    ifconfig -a             (the machine's IP interfaces)
    lwctl console -t
    lwctl timeline -o timeline.svg
Traffic, once key 1 is set up on both (B's aggregation address is 2:0:0:0:b:1):
    on B: lwtraffic recv znd0
    on A: lwtraffic send znd0 mac=2:0:0:0:b:1 flows=8 count=100
docs/operator-guide.md tells more.

Stop them with: make demo-down
EOF
    exit 0
fi

# The narrated demo.
STEP=0
T0=$(date +%s.%N)
RXPID='' TXPID=''

# Why the Linux step cannot run here, or nothing.
linux_why() {
    [ "$(id -u)" -eq 0 ] || { echo "it needs root (TAP devices and network namespaces)"; return; }
    [ -c /dev/net/tun ] || { echo "there is no /dev/net/tun"; return; }
    local p
    for p in ip ping iperf3; do
        command -v $p >/dev/null || { echo "$p is not installed"; return; }
    done
    ip netns add "lwdemo-$$-probe" 2>/dev/null || { echo "network namespaces cannot be made (ip netns add)"; return; }
    ip netns del "lwdemo-$$-probe"
}

cleanup() {
    local rc=$?
    [ -n "$RXPID" ] && kill "$RXPID" 2>/dev/null || true
    [ -n "$TXPID" ] && kill "$TXPID" 2>/dev/null || true
    [ -n "${IPERF_PID:-}" ] && kill "$IPERF_PID" 2>/dev/null || true
    stop_host a
    stop_host b
    [ -n "$NS_A" ] && ip netns del "$NS_A" 2>/dev/null || true
    [ -n "$NS_B" ] && ip netns del "$NS_B" 2>/dev/null || true
    if [ $rc -ne 0 ]; then
        echo "${RED}demo: failed; the hosts' consoles are in $RUN${OFF}" >&2
    fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() {
    STEP=$((STEP + 1))
    printf '\n%s%d. %s%s\n' "$BOLD" "$STEP" "$*" "$OFF"
}
note() { printf '%s   %s%s\n' "$DIM" "$*" "$OFF"; }
fail() {
    echo "${RED}demo: step $STEP did not do what it says: $*${OFF}" >&2
    exit 1
}
elapsed() { echo "$(date +%s.%N) $1" | awk '{ printf "%.1f", $1 - $2 }'; }

# Runs a command on a host, showing it as the operator would type it, and
# its output as it comes.  The output is also kept in OUT.
on() {
    local h=$1
    shift
    local name=${1##*/}
    shift
    local path
    case $name in
    aggcfg) path=$AGGCFG ;;
    ifconfig) path=$IFCONFIG ;;
    lwctl) path=$LWCTL ;;
    lwtraffic) path=$LWTRAFFIC ;;
    esac
    printf '%s%s# %s %s%s\n' "$BOLD" "$(echo "$h" | tr ab AB)" "$name" "$*" "$OFF"
    local rc=0
    OUT=$(LINKWEAVE_HOST=$RUN/$h.sock "$path" "$@" 2>&1) || rc=$?
    [ -n "$OUT" ] && printf '%s\n' "$OUT"
    return $rc
}
# The same without showing it.
quiet() {
    local h=$1
    shift
    LINKWEAVE_HOST=$RUN/$h.sock "$@"
}

# 0 when every link of host h's aggregation collects and distributes.
lacp_ready() {
    quiet "$1" "$AGGCFG" -conf lacp 2>/dev/null |
        awk 'NF == 10 && $1 ~ /^znd/ { n++; if ($4 == "syn" && $7 == "enb") ok++ }
             END { exit !(n == 4 && ok == 4) }'
}
wait_lacp() {
    local what=$1 n=0
    while ! lacp_ready a || ! lacp_ready b; do
        sleep 0.1
        n=$((n + 1))
        [ $n -lt 150 ] || fail "$what: the links did not all reach collecting and distributing in 15 s"
    done
}
# The link a hash reply names (its last column).
hash_link() { printf '%s\n' "$OUT" | awk 'NF >= 3 && $1 ~ /^znd/ { print $NF }' | tail -1; }

start_receiver() {
    : >"$RUN/rx.out"
    LINKWEAVE_HOST=$RUN/b.sock "$LWTRAFFIC" recv znd0 >"$RUN/rx.out" 2>"$RUN/rx.err" &
    RXPID=$!
    local n=0
    until grep -q '^receiving on' "$RUN/rx.out"; do
        sleep 0.05
        n=$((n + 1))
        [ $n -lt 100 ] || fail "the receiver on B did not start: $(cat "$RUN/rx.err")"
    done
    B_MAC=$(awk '/^receiving on/ { gsub(/[(),]/, "", $4); print $4 }' "$RUN/rx.out")
}
# Waits for the receiver's report (it ends when every flow's end frame arrived).
finish_receiver() {
    local n=0
    while kill -0 "$RXPID" 2>/dev/null; do
        sleep 0.1
        n=$((n + 1))
        if [ $n -ge 100 ]; then
            kill -INT "$RXPID" 2>/dev/null || true
            break
        fi
    done
    wait "$RXPID" || true
    RXPID=''
    tail -n +2 "$RUN/rx.out"
}
rx_total() { awk -v f="$1" '/^total:/ { for (i = 2; i < NF; i++) if ($i == f) print $(i + 1) }' "$RUN/rx.out"; }
# The links column of a flow in the receiver's report.
rx_links() { awk -v f="$1" '$1 == f && NF == 8 { print $8 }' "$RUN/rx.out"; }
# Frames host h's wires refused, on every link but the one named by $2: with
# carrier, a wire refuses a frame only when the far host fell far behind.
wire_drops() {
    local l n=0 d
    for l in znd0 znd1 znd2 znd3; do
        [ "$l" != "${2:-}" ] || continue
        d=$(quiet "$1" "$LWCTL" counters $l | awk '$1 == "tx_drops" { print $2 }')
        n=$((n + d))
    done
    echo $n
}
# Ipkts of a link in a -stats display kept in a variable.
stat_ipkts() { printf '%s\n' "$1" | awk -v l="$2" '$1 == l { print $2 }'; }

cd "$ROOT"
printf '%sLinkweave: two hosts, one LACP aggregation between them%s\n' "$BOLD" "$OFF"
note "binaries of $BUILD; sockets, consoles and configurations in $RUN"

LINUX_WHY=$(linux_why)
if [ -z "$LINUX_WHY" ]; then
    NS_A=lwdemo-$$-a NS_B=lwdemo-$$-b
    ip netns add "$NS_A" && ip netns add "$NS_B" || fail "cannot make the demo's network namespaces"
fi

step "Two hosts, A and B, each with four znd NICs; A's znd<N> is cabled to B's znd<N>."
start_hosts
on a lwctl status
on b lwctl status >/dev/null
note "(B is the same, with MAC addresses 2:0:0:0:b:N)"
CONS_A=$(quiet a "$LWCTL" console -m)
CONS_B=$(quiet b "$LWCTL" console -m)

step "The aggregation of key 1 over all four links, LACP active, on both hosts."
for h in a b; do
    on $h aggcfg -setup 1 device=znd members=0,1,2,3 lacp=a || fail "setup on $h failed"
    printf '%s\n' "$OUT" | grep -q '^Aggregation (key) : 1$' || fail "setup on $h did not report key 1"
done
SETUP_DONE=$(date +%s.%N)

step "Right after setup: the links are up, but LACP has not agreed on anything yet."
on a aggcfg -conf lacp || fail "-conf lacp failed"
printf '%s\n' "$OUT" | awk 'NF == 6 && $1 ~ /^znd/ && $6 == "enb" { exit 1 }' ||
    fail "a link distributes before LACP agreed"

step "LACP exchanges its PDUs: after the wait-while time both sides collect and distribute."
wait_lacp "convergence"
note "converged $(elapsed "$SETUP_DONE") s after the setup (the protocol needs about 3 s)"
on a aggcfg -conf lacp
on b aggcfg -conf lacp >/dev/null
printf '%s\n' "$OUT" | awk 'NF == 10 && $1 ~ /^znd/ && $4 == "syn" && $7 == "enb" { n++ } END { exit n != 4 }' ||
    fail "B's links are not all in sync"
note "(B shows the same)"

step "Which link carries which flow.  Policy 1 hashes MAC addresses: A to B is one pair, so one link."
start_receiver
on a aggcfg -hash 1 "mac=$B_MAC" || fail "-hash failed"
MAC_LINK=$(hash_link)
[ -n "$MAC_LINK" ] || fail "-hash named no link"
note "Policy 4 hashes the IP source and destination addresses: many flows, all links."
on a aggcfg -mod 1 policy=4 || fail "-mod policy=4 failed on A"
on b aggcfg -mod 1 policy=4 || fail "-mod policy=4 failed on B"
declare -a PREDICT
for f in 0 1 2 3; do
    on a aggcfg -hash 1 "ip=10.0.0.1/10.0.1.$((f + 1))" || fail "-hash of flow $f failed"
    PREDICT[$f]=$(hash_link)
done

step "Traffic from A to B: 8 flows of 500 frames each through A's znd0, counted on B per flow and link."
DROPS=$(wire_drops a)
on a lwtraffic send znd0 "mac=$B_MAC" flows=8 count=500 || fail "the sender failed"
note "what B received (lwtraffic recv znd0 on B):"
finish_receiver
DROPS=$(($(wire_drops a) - DROPS))
# When the far host falls far behind, the sending NIC counts the frames the
# wire could not take.
[ "$DROPS" -eq 0 ] || note "$DROPS frames were refused by A's wires (B fell behind)"
[ "$(rx_total lost)" -le "$DROPS" ] || fail "frames were lost: $(rx_total lost)"
for f in 0 1 2 3; do
    [ "$(rx_links $f)" = "znd${PREDICT[$f]}=500" ] ||
        fail "flow $f arrived on $(rx_links $f), -hash said znd${PREDICT[$f]}"
done
note "flows 0 to 3 arrived on the links that -hash named"

step "aggcfg -stats: how the traffic spread over the links (A sent it, B received it)."
on a aggcfg -stats 1 || fail "-stats failed on A"
on b aggcfg -stats 1 || fail "-stats failed on B"
STATS_B0=$OUT
for l in znd0 znd1 znd2 znd3; do
    [ "$(stat_ipkts "$STATS_B0" $l)" -ge 1000 ] || fail "$l of B received less than its share"
done

step "Failover: traffic again, 8 flows of 50 frames a second for 10 s; a cable is pulled on the way."
start_receiver
PULL=znd${PREDICT[0]}
DROPS=$(wire_drops a "$PULL")
LINKWEAVE_HOST=$RUN/a.sock "$LWTRAFFIC" send znd0 "mac=$B_MAC" flows=8 rate=50 time=10 verbose \
    >"$RUN/tx.out" 2>"$RUN/tx.err" &
TXPID=$!
until grep -q '^second 2:' "$RUN/tx.out"; do
    sleep 0.05
    kill -0 $TXPID 2>/dev/null || fail "the sender failed: $(cat "$RUN/tx.err")"
done
on b aggcfg -stats 1 >/dev/null
BEFORE=$OUT
on a lwctl pull "$PULL"
sleep 0.3
on a aggcfg -conf lacp
printf '%s\n' "$OUT" | awk -v l="$PULL" '$1 == l && NF == 10 { exit !($7 == "dis") }
    $1 == l && NF == 6 { if ($5 != "down") exit 1 }' || fail "$PULL did not leave the aggregation"
sleep 2
on b aggcfg -stats 1 >/dev/null
AFTER=$OUT
note "B's Ipkts two seconds apart, while the cable is out:"
for l in znd0 znd1 znd2 znd3; do
    d=$(($(stat_ipkts "$AFTER" $l) - $(stat_ipkts "$BEFORE" $l)))
    note "$l +$d"
    if [ $l = "$PULL" ]; then
        [ $d -eq 0 ] || fail "$l still received frames with its cable pulled"
    else
        [ $d -gt 0 ] || fail "$l received nothing while $PULL was out: the traffic did not go on"
    fi
done

step "The cable is plugged back: the link rejoins once LACP agrees again."
on a lwctl plug "$PULL"
PLUGGED=$(date +%s.%N)
wait_lacp "rejoin"
note "$PULL collects and distributes again $(elapsed "$PLUGGED") s after the plug"
on a aggcfg -conf lacp
wait $TXPID || fail "the sender failed: $(cat "$RUN/tx.err")"
TXPID=''
note "the sender:"
tail -1 "$RUN/tx.out" | sed 's/^/   /'
note "what B received:"
finish_receiver
LOST=$(rx_total lost)
DROPS=$(($(wire_drops a "$PULL") - DROPS))
note "lost: $LOST of $(rx_total sent)$([ "$DROPS" -eq 0 ] || echo ", $DROPS refused by A's other wires (B fell behind)")"
note "(a pulled cable is seen at once: the frames lost are at most those on their way)"
[ -n "$LOST" ] && [ $((LOST - DROPS)) -le 400 ] || fail "more than one second of traffic was lost: $LOST"

step "Bandwidth: each wire carries at most ${SHAPE%M} Mb/s.  1514-byte frames as fast as A sends them."
# Bytes B's driver received on all four links while lwtraffic sent, over the time it sent.
rx_bytes() {
    local l n=0 d
    for l in znd0 znd1 znd2 znd3; do
        d=$(quiet b "$LWCTL" counters $l | awk '$1 == "rbytes64" { print $2 }')
        n=$((n + d))
    done
    echo $n
}
bandwidth() {
    local b0 t0 b1 t1
    b0=$(rx_bytes)
    t0=$(date +%s.%N)
    quiet a "$LWTRAFFIC" send znd0 "mac=$B_MAC" "$@" size=1514 >/dev/null 2>&1 ||
        fail "the sender failed"
    t1=$(date +%s.%N)
    sleep 0.2 # what waits in the shaped queues arrives
    b1=$(rx_bytes)
    echo "$b0 $b1 $t0 $t1" | awk '{ printf "%.1f", ($2 - $1) * 8 / ($4 - $3) / 1e6 }'
}
BW1=$(bandwidth flows=1 count=200000)
note "one flow, so one link:   $BW1 Mb/s received at B"
BW4=$(bandwidth flows=32 count=6250)
note "32 flows over the four:  $BW4 Mb/s received at B"
echo "$BW1 $BW4" | awk '{ exit !($2 > 2.5 * $1) }' ||
    fail "the aggregation of four carried $BW4 Mb/s, one link $BW1 Mb/s"
note "(frames beyond a wire's rate wait in its queue, then are dropped and counted: lwctl counters)"

# A command in a host's namespace, shown as the operator would type it.
in_ns() {
    local h=$1 ns
    shift
    ns=$([ "$h" = a ] && echo "$NS_A" || echo "$NS_B")
    printf '%s%s(%s)# %s%s\n' "$BOLD" "$(echo "$h" | tr ab AB)" "$ns" "$*" "$OFF"
    local rc=0
    OUT=$(ip netns exec "$ns" "$@" 2>&1) || rc=$?
    [ -n "$OUT" ] && printf '%s\n' "$OUT"
    return $rc
}

if [ -n "$LINUX_WHY" ]; then
    step "Linux programs through the aggregation: skipped, $LINUX_WHY."
else
    step "Linux programs through the aggregation: IP plumbed on znd1, the key's interface, is a TAP device."
    note "each host's configuration says: tap lw<host> netns <a namespace of this demo>"
    for h in a b; do
        on $h ifconfig znd1 plumb || fail "plumb on $h failed"
    done
    on a lwctl status
    printf '%s\n' "$OUT" | grep -q '^tap lwaznd1 if znd1 .* mac 2:0:0:0:a:1 mtu 1500 carrier up$' ||
        fail "A's TAP device does not follow znd1"
    in_ns a ip addr add 10.0.9.1/24 dev lwaznd1
    in_ns a ip link set lwaznd1 up
    ip netns exec "$NS_B" ip addr add 10.0.9.2/24 dev lwbznd1
    ip netns exec "$NS_B" ip link set lwbznd1 up
    note "(B the same, with 10.0.9.2 on lwbznd1)"
    in_ns a ping -c 3 -i 0.2 10.0.9.2 || fail "ping through the aggregation failed"
    printf '%s\n' "$OUT" | grep -q ' 0% packet loss' || fail "ping lost packets"

    note "iperf3 (TCP, 3 s) from A's namespace to B's, through A's and B's aggregations:"
    ip netns exec "$NS_B" iperf3 -s -1 -p 5209 >/dev/null 2>&1 &
    IPERF_PID=$!
    sleep 0.5
    in_ns a iperf3 -c 10.0.9.2 -p 5209 -t 3 -f m || fail "iperf3 through the aggregation failed"
    wait "$IPERF_PID" 2>/dev/null || true
    IPERF_PID=''
    note "throughput: $(printf '%s\n' "$OUT" | awk '/receiver/ { print $7, $8 }')"

    on a aggcfg -hash 1 ip=10.0.9.1/10.0.9.2 || fail "-hash failed"
    TCP_LINK=znd$(hash_link)
    note "Failover under TCP: iperf3 for 6 s; $TCP_LINK, the link the connection uses, is pulled after 2 s."
    ip netns exec "$NS_B" iperf3 -s -1 -p 5210 >/dev/null 2>&1 &
    IPERF_PID=$!
    sleep 0.5
    ( sleep 2; LINKWEAVE_HOST=$RUN/a.sock "$LWCTL" pull "$TCP_LINK" ) &
    in_ns a iperf3 -c 10.0.9.2 -p 5210 -t 6 -i 1 -f m || fail "the connection did not survive the pulled cable"
    wait "$IPERF_PID" 2>/dev/null || true
    IPERF_PID=''
    note "the connection went on over the other links; $TCP_LINK is plugged back"
    on a lwctl plug "$TCP_LINK"
    wait_lacp "rejoin after the TCP failover"

    note "One address pair is one link under policies 1 to 4.  Policy 5 hashes the TCP ports too:"
    note "iperf3 -P 8 (8 connections, 4 s) between the same two addresses, over the four links;"
    note "their client ports are 50000 to 50007 (--cport): the ports Linux picks itself, even"
    note "and with random gaps, leave one link of four without a connection about four times in ten."
    on a aggcfg -mod 1 policy=5 || fail "-mod policy=5 failed on A"
    on b aggcfg -mod 1 policy=5 || fail "-mod policy=5 failed on B"
    wait_lacp "policy 5"
    ip netns exec "$NS_B" iperf3 -s -1 -p 5211 >/dev/null 2>&1 &
    IPERF_PID=$!
    sleep 0.5
    in_ns a iperf3 -c 10.0.9.2 -p 5211 -t 4 -P 8 --cport 50000 -f m >"$RUN/iperf-p8.out" 2>&1 &
    CLIENT_PID=$!
    sleep 2
    note "while it runs, how A's transmits spread (the last second, and since the start):"
    on a lwctl spread 1 || fail "lwctl spread failed"
    wait "$CLIENT_PID" || fail "iperf3 -P 8 through the aggregation failed"
    wait "$IPERF_PID" 2>/dev/null || true
    IPERF_PID=''
    awk '/^\[SUM\]/' "$RUN/iperf-p8.out"
    P8=$(awk '/^\[SUM\].*receiver/ { print $6 }' "$RUN/iperf-p8.out")
    WANT=$(awk -v s="${SHAPE%M}" 'BEGIN { print 0.9 * 4 * s }')
    note "throughput: $P8 Mbits/sec of 8 connections (goal: at least $WANT, 0.9 x 4 links x ${SHAPE%M})"
    awk -v got="${P8:-0}" -v want="$WANT" 'BEGIN { exit !(got >= want) }' ||
        fail "8 connections under policy 5 carried $P8 Mb/s, less than $WANT"
fi

step "What LACP did on A, as a picture: each port's states over time, and the cable pull."
quiet a "$LWCTL" timeline -o "$RUN/timeline-a.svg" || fail "lwctl timeline failed"
grep -q "data-kind=\"pull\" data-nic=\"$PULL\"" "$RUN/timeline-a.svg" || fail "the timeline does not show the pull of $PULL"
note "written to $RUN/timeline-a.svg (open it in a browser)"

step "Release the aggregation on both hosts: the links go back to being plain NICs."
on a aggcfg -release 1 || fail "-release failed on A"
on b aggcfg -release 1 || fail "-release failed on B"
on a aggcfg -conf
[ -z "$OUT" ] || fail "A still shows an aggregation"

step "Stop the hosts."
WARN=$(
    quiet a "$LWCTL" console -f "$CONS_A" | grep 'WARNING' || true
    quiet b "$LWCTL" console -f "$CONS_B" | grep 'WARNING' || true
)
[ -z "$WARN" ] || fail "the consoles show warnings: $WARN"
for h in a b; do
    pid=$(host_pid $h)
    on $h lwctl stop
    rc=0
    wait "$pid" || rc=$?
    rm -f "$RUN/$h.pid"
    # A host ends with status 3 when the kernel found memory still allocated.
    [ $rc -eq 0 ] || fail "host $h ended with status $rc: $(cat "$RUN/$h.err")"
done

printf '\n%sThe demo ran green in %s s.%s\n' "$BOLD" "$(elapsed "$T0")" "$OFF"
