#!/usr/bin/env bash
# Soak: two hosts on the real clock, an LACP aggregation of four links between
# them, steady traffic from A to B, and random faults for a given time: cable
# pulls, link downs at one end, speed changes, -rem/-add, -mod, release and
# setup.
#
# The run is cut into rounds.  Each round starts a receiver on B and a sender
# on A (lwtraffic, a burst of every flow each second), makes one fault a
# second in, undoes it a moment later, waits for the sender to end and for
# the aggregation to form again, and reads the receiver's report.  A frame
# lost in a round is the round's fault's: it must be within what that fault
# can cost (the traffic sent from the fault until the aggregation was whole
# again); a round without a fault loses nothing.  Nothing is ever duplicated
# or foreign.
#
# At the end: every round's frames accounted for, each host's memory and
# descriptors where they were after the first rounds, no WARNING or panic on
# either console, and both hosts exit 0 (3 would be leaks found at halt).
#
#   scripts/soak.sh [-d SECONDS] [-s SEED] [-b BUILD_DIR] [-o DIR]
#
# -d how long to make faults (default 600), -s the random seed (default: the
# time), -b the build whose binaries run (default build/release; build/asan
# finds more), -o where to keep the logs (default a new directory under /tmp).
# Exit status 0 when every check held, 1 otherwise; the last lines say which.
set -uo pipefail
cd "$(dirname "$0")/.."

DURATION=600
SEED=$(date +%s)
BUILD=build/release
OUT=
while getopts "d:s:b:o:" opt; do
    case $opt in
    d) DURATION=$OPTARG ;;
    s) SEED=$OPTARG ;;
    b) BUILD=$OPTARG ;;
    o) OUT=$OPTARG ;;
    *) echo "usage: scripts/soak.sh [-d SECONDS] [-s SEED] [-b BUILD_DIR] [-o DIR]" >&2; exit 2 ;;
    esac
done
RANDOM=$SEED

# The newest binary of that name in the build (an old layout can leave a stale one behind).
bin() {
    local p
    p=$(find "$BUILD" -name "$1" -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null |
        sort -rn | head -1 | cut -d' ' -f2-)
    [ -n "$p" ] || { echo "soak: $1 is not built in $BUILD (make release)" >&2; exit 2; }
    echo "$p"
}
LWHOST=$(bin lwhost)
LWCTL=$(bin lwctl)
AGGCFG=$(bin aggcfg)
LWTRAFFIC=$(bin lwtraffic)

[ -n "$OUT" ] || OUT=$(mktemp -d /tmp/lw-soak.XXXXXX)
mkdir -p "$OUT"
LOG=$OUT/soak.log
: >"$LOG"

NLINKS=4
FLOWS=8
RATE=50        # frames of every flow per second
ROUND_SEND=5   # seconds of traffic in a round
SETUP_ARGS=(-setup 1 device=znd members=0,1,2,3 policy=3 lacp=a)

say() { echo "$(date +%T.%3N) $*" | tee -a "$LOG"; }
FAILS=0
fail() { FAILS=$((FAILS + 1)); say "FAIL: $*"; }

declare -A PID SOCK
for h in a b; do
    SOCK[$h]=$OUT/$h.sock
    {
        echo "name host$h"
        echo "socket ${SOCK[$h]}"
        echo "console $OUT/$h.console"
        echo "clock real"
        for i in $(seq 0 $((NLINKS - 1))); do
            echo "nic znd $i mac=2:0:0:0:$h:$i backend=socket:$h:$OUT/cable$i"
        done
    } >"$OUT/$h.conf"
done

ctl() { local h=$1; shift; "$LWCTL" -s "${SOCK[$h]}" "$@"; }
agg() { local h=$1; shift; LINKWEAVE_HOST=${SOCK[$h]} "$AGGCFG" "$@"; }
traffic() { local h=$1; shift; LINKWEAVE_HOST=${SOCK[$h]} "$LWTRAFFIC" "$@"; }

start_host() {
    local h=$1 ready
    mkfifo "$OUT/$h.ready"
    "$LWHOST" -F -r 3 -c "$OUT/$h.conf" 3>"$OUT/$h.ready" 2>"$OUT/$h.err" &
    PID[$h]=$!
    read -r ready <"$OUT/$h.ready"
    rm -f "$OUT/$h.ready"
    [ "$ready" = ready ] || { echo "soak: host $h did not start: $ready" >&2; exit 1; }
}

# Ends a process of ours by its pid, if it still runs.
end_pid() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

cleanup() {
    for h in a b; do
        [ -n "${PID[$h]:-}" ] && kill -0 "${PID[$h]}" 2>/dev/null && end_pid "${PID[$h]}"
    done
}
trap cleanup EXIT
trap 'say "interrupted"; exit 1' INT TERM

# Links of a host whose LACP row is syn and enb.
collecting() {
    agg "$1" -conf lacp | awk 'NF == 10 && $1 ~ /^znd/ && $4 == "syn" && $7 == "enb" { n++ } END { print n + 0 }'
}

# Waits until both hosts collect and distribute on every link; seconds waited, or fails.
converge() {
    local t0=$SECONDS limit=${1:-20}
    while [ $((SECONDS - t0)) -le "$limit" ]; do
        if [ "$(collecting a)" = $NLINKS ] && [ "$(collecting b)" = $NLINKS ]; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Descriptors of a host once the connections of the round's clients have gone
# (the host closes them as it notices): the least of a few looks.
nfds() {
    local n least=
    for _ in 1 2 3 4 5; do
        n=$(ls "/proc/$1/fd" | wc -l)
        [ -z "$least" ] || [ "$n" -lt "$least" ] && least=$n
        sleep 0.1
    done
    echo "$least"
}

now_ms() { date +%s%3N; }

# One fault, chosen at random, and its undoing.  Sets FAULT (what it was) and
# HEALED_MS (when the last step of undoing it was done).
do_fault() {
    local kind=$((RANDOM % 7)) link=$((RANDOM % NLINKS)) h side hold
    h=$([ $((RANDOM % 2)) = 0 ] && echo a || echo b)
    hold=$(((RANDOM % 2) + 1))
    case $kind in
    0)
        FAULT="quiet"
        ;;
    1)
        FAULT="pull znd$link for ${hold}s"
        ctl a pull "znd$link" && sleep "$hold" && ctl a plug "znd$link"
        ;;
    2)
        FAULT="host $h: link znd$link down for ${hold}s"
        ctl "$h" link "znd$link" down && sleep "$hold" && ctl "$h" link "znd$link" up
        ;;
    3)
        FAULT="host $h: speed znd$link 100 for ${hold}s"
        ctl "$h" speed "znd$link" 100 && sleep "$hold" && ctl "$h" speed "znd$link" 1000
        ;;
    4)
        # znd1 lends the aggregation its address and is not removed this way.
        [ "$link" = 1 ] && link=2
        FAULT="-rem znd$link on both for ${hold}s, then -add"
        agg a -rem 1 device=znd members=$link && agg b -rem 1 device=znd members=$link &&
            sleep "$hold" &&
            agg a -add 1 device=znd members=$link && agg b -add 1 device=znd members=$link
        ;;
    5)
        if [ $((RANDOM % 2)) = 0 ]; then
            local p=$(((RANDOM % 4) + 1))
            FAULT="host $h: -mod policy=$p"
            agg "$h" -mod 1 policy=$p
        else
            FAULT="host $h: -mod lacp=p for ${hold}s, then lacp=a"
            agg "$h" -mod 1 lacp=p && sleep "$hold" && agg "$h" -mod 1 lacp=a
        fi
        ;;
    6)
        FAULT="release on both, setup again after ${hold}s"
        agg a -release 1 && agg b -release 1 && sleep "$hold" &&
            agg a "${SETUP_ARGS[@]}" >/dev/null && agg b "${SETUP_ARGS[@]}" >/dev/null
        ;;
    esac
    local st=$?
    HEALED_MS=$(now_ms)
    [ $st = 0 ] || fail "round $ROUND: a step of \"$FAULT\" failed (status $st)"
}

start_host a
start_host b
say "soak: seed $SEED, $DURATION s of faults, logs in $OUT"
say "soak: $LWHOST $LWCTL $AGGCFG $LWTRAFFIC"
agg a "${SETUP_ARGS[@]}" >/dev/null && agg b "${SETUP_ARGS[@]}" >/dev/null ||
    { fail "setup failed"; exit 1; }
converge 10 || { fail "the aggregation did not form"; exit 1; }

ROUND=0
SENT_ALL=0
LOST_ALL=0
declare -A BASE_RSS BASE_FDS MAX_RSS
T_END=$((SECONDS + DURATION))
while [ $SECONDS -lt $T_END ]; do
    ROUND=$((ROUND + 1))
    traffic b recv znd0 >"$OUT/rx.out" 2>"$OUT/rx.err" &
    rx=$!
    # "receiving on znd0 (MAC), sap 0x800" once it listens.
    for _ in $(seq 100); do [ -s "$OUT/rx.out" ] && break; sleep 0.05; done
    traffic a send znd0 mac=2:0:0:0:b:1 flows=$FLOWS vary=dst rate=$RATE time=$ROUND_SEND \
        >"$OUT/tx.out" 2>"$OUT/tx.err" &
    tx=$!
    sleep 1
    FAULT_MS=$(now_ms)
    do_fault
    converge 20 || fail "round $ROUND ($FAULT): the aggregation did not form again in 20 s"
    WHOLE_MS=$(now_ms)
    wait $tx
    txst=$?
    [ $txst = 0 ] || fail "round $ROUND ($FAULT): the sender ended with $txst: $(cat "$OUT/tx.err")"
    # Frames on their way are in; the stop frame then ends the receiver.
    sleep 0.5
    stop=$("$LWTRAFFIC" stop 2:0:0:0:b:1 | head -1)
    for i in $(seq 0 $((NLINKS - 1))); do ctl b inject "znd$i" "$stop" 2>/dev/null && break; done
    for _ in $(seq 100); do kill -0 $rx 2>/dev/null || break; sleep 0.05; done
    kill -0 $rx 2>/dev/null && { fail "round $ROUND: the receiver did not stop"; kill -INT $rx; }
    wait $rx
    # The receiver's "total: sent N arrived N lost N duplicated N other N"; its sent and
    # lost are "?" when an end frame was lost, and the sender's own count then says.
    total=$(grep '^total:' "$OUT/rx.out")
    read -r _ _ sent _ arrived _ lost _ dup _ other <<<"$total"
    txsent=$(awk '/^total: sent/ { print $3 }' "$OUT/tx.out")
    if [ -z "$total" ] || [ -z "$txsent" ]; then
        fail "round $ROUND ($FAULT): no report: $(cat "$OUT/rx.err" "$OUT/tx.err")"
        sent=0 lost=0 dup=0 other=0
    elif [ "$sent" = "?" ]; then
        sent=$txsent lost=$((txsent - arrived))
    elif [ "$sent" != "$txsent" ]; then
        fail "round $ROUND ($FAULT): the receiver counts $sent sent, the sender $txsent"
    fi
    # What the fault may cost: the bursts sent from the fault until the aggregation was whole
    # again (one a second, and the one under way).
    budget=$((((WHOLE_MS - FAULT_MS + 999) / 1000 + 1) * RATE * FLOWS))
    [ "$FAULT" = quiet ] && budget=0
    say "round $ROUND: $FAULT; sent $sent lost $lost (may lose $budget) dup $dup other $other;" \
        "whole again $(((WHOLE_MS - HEALED_MS))) ms after the last step"
    [ "$lost" -le "$budget" ] || fail "round $ROUND ($FAULT): lost $lost, more than the $budget it may"
    [ "$dup" = 0 ] && [ "$other" = 0 ] || fail "round $ROUND ($FAULT): $dup duplicated, $other foreign"
    SENT_ALL=$((SENT_ALL + sent))
    LOST_ALL=$((LOST_ALL + lost))
    cp "$OUT/rx.out" "$OUT/round-$ROUND.rx"
    for h in a b; do
        kill -0 "${PID[$h]}" 2>/dev/null || { fail "host $h died in round $ROUND"; break 2; }
        r=$(rss_kb "${PID[$h]}") f=$(nfds "${PID[$h]}")
        echo "$ROUND $h $r $f" >>"$OUT/memory"
        # The first rounds warm the allocator; what they end with is the reference.  A
        # host's descriptors move by one between rounds (a client's connection it has not
        # seen close yet): the most of the first three rounds is the reference.
        if [ $ROUND = 3 ]; then BASE_RSS[$h]=$r; fi
        if [ $ROUND -le 3 ] && [ "${BASE_FDS[$h]:-0}" -lt "$f" ]; then BASE_FDS[$h]=$f; fi
        [ "${MAX_RSS[$h]:-0}" -lt "$r" ] && MAX_RSS[$h]=$r
    done
done

say "soak: $ROUND rounds, $SENT_ALL frames sent, $LOST_ALL lost (each within its fault's share)"
for h in a b; do
    [ -n "${BASE_RSS[$h]:-}" ] || { fail "too few rounds to judge memory"; break; }
    r=$(rss_kb "${PID[$h]}") f=$(nfds "${PID[$h]}")
    say "host $h: resident ${BASE_RSS[$h]} kB after round 3, $r kB at the end (at most ${MAX_RSS[$h]});" \
        "descriptors at most ${BASE_FDS[$h]} in rounds 1 to 3, $f at the end"
    # Flat: what grows with frames or faults would be far more than this over a run.
    [ "$r" -le $((BASE_RSS[$h] + BASE_RSS[$h] / 4 + 8192)) ] || fail "host $h: memory grew"
    [ "$f" -le "${BASE_FDS[$h]}" ] || fail "host $h: descriptors grew"
done
agg a -release 1 && agg b -release 1 || fail "release at the end failed"
for h in a b; do
    ctl "$h" stop >/dev/null
    wait "${PID[$h]}"
    st=$?
    PID[$h]=
    [ $st = 0 ] || fail "host $h exited with $st: $(cat "$OUT/$h.err")"
    [ -s "$OUT/$h.err" ] && fail "host $h wrote on its standard error: $(head -5 "$OUT/$h.err")"
    if grep -E 'WARNING|panic' "$OUT/$h.console" >"$OUT/$h.warnings"; then
        fail "host $h's console: $(sort "$OUT/$h.warnings" | uniq -c | sort -rn | head -5)"
    fi
done
if [ $FAILS = 0 ]; then
    say "soak passed: every check held"
    exit 0
fi
say "soak failed: $FAILS checks did not hold (logs in $OUT)"
exit 1
