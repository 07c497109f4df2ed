#!/usr/bin/env bash
# journal_in_container.sh DEB STEP [CLIENTS REQUESTS]: run as root inside a booted systemd
# container (system_test.sh boots one), with the package in DEB: gauged-watch under a load
# of lock-step clients, every request logged, and what the journal holds of its log after.
#   stall    CLIENTS (10) clients make 12,000 long requests each while journald is stopped, then
#            100 more once it runs again: far more than the log can hold meanwhile, so
#            lines are dropped. Every line the journal lacks is counted in the log itself
#            ("log: N lines dropped while the log was full"), and no line is split.
#   measure  CLIENTS clients of REQUESTS requests each, at full speed; prints what was
#            sent, kept and counted, and fails on a split line or a line neither kept nor
#            counted.
set -u
deb=$1 step=$2
fail() { echo "FAIL: $*"; exit 1; }
pass() { echo "ok: $*"; }

dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i failed"; }
systemctl start gauged-watch || fail "systemctl start gauged-watch failed"
id=$(systemctl show -p InvocationID --value gauged-watch)
log_lines() { journalctl -q -o cat "_SYSTEMD_INVOCATION_ID=$id" 2>/dev/null | grep -v '^$'; }
# kept counted other: the load's lines in the journal, the sum of the counts of lines
# dropped, and the lines that are neither (a split line, or a line of another kind).
tally() {
    log_lines | awk '
        /^ *<- METRIC_REQ '\''[a-z]+'\'' from 127\.0\.0\.1$/ || /^\[\+\] Connected from 127\.0\.0\.1:[0-9]+$/ ||
        /^\[-\] Disconnected from 127\.0\.0\.1$/ { kept++; next }
        /^log: [0-9][0-9,]* lines? dropped while the log was full$/ { n = $2; gsub(",", "", n); counted += n; next }
        /^Metric server .* listening on port 9999$/ || /^Available metrics: / || /^Commands: / { next }
        { other++; if (other <= 3) print "a line of no kind: " substr($0, 1, 120) > "/dev/stderr" }
        END { print kept + 0, counted + 0, other + 0 }'
}
# Waits until the journal has taken all the log will give it: kept + counted reaches `sent`
# or stops growing for 5 s.
settle() {
    local sent=$1 last=-1 same=0 kept counted other
    while :; do
        read -r kept counted other < <(tally 2>/dev/null)
        [ $((kept + counted)) -ge "$sent" ] && return
        if [ $((kept + counted)) -eq "$last" ]; then
            same=$((same + 1)); [ $same -ge 5 ] && return
        else
            same=0; last=$((kept + counted))
        fi
        sleep 1
    done
}
# A client's requests for NAME: `first`, then, once /tmp/go exists, `then` more, and quit.
requests() {
    local name=$1 first=$2 then=$3
    yes "get $name" | head -n "$first"
    while [ ! -e /tmp/go ]; do sleep 0.1; done
    yes "get $name" | head -n "$then"
    echo quit
}
report() {
    local sent=$1 kept counted other
    read -r kept counted other < <(tally)
    local lost=$((sent - kept - counted))
    echo "sent $sent, kept $kept, counted $counted, lost $((lost > 0 ? lost : 0)), shown twice $((lost < 0 ? -lost : 0)), split or strange $other"
    [ "$other" = 0 ] || fail "lines of no kind in the journal (above)"
    [ "$lost" -le 0 ] || fail "$lost lines neither kept nor counted"
}

case $step in
stall)
    # Lines of about 240 bytes (a request for an unknown name of 200 letters): 12,000 of
    # each client's come to about 29 MB in all, more than the journal's stream holds (the
    # 8 MiB send buffer systemd gives it, doubled) with every child's buffer besides.
    clients=${3:-10} first=12000 then=100
    name=$(printf 'x%.0s' $(seq 200))
    rm -f /tmp/go
    journald=$(systemctl show -p MainPID --value systemd-journald)
    kill -STOP "$journald" || fail "cannot stop journald"
    for i in $(seq "$clients"); do
        requests "$name" $first $then | gaugesh-basic >/tmp/client-$i.out 2>&1 &
    done
    done_first() { [ "$(grep -c 'Unknown metric' /tmp/client-$1.out)" -ge $first ]; }
    for i in $(seq "$clients"); do
        for _ in $(seq 600); do done_first "$i" && break; sleep 0.1; done
        done_first "$i" || { kill -CONT "$journald"; fail "client $i was not answered while journald was stopped"; }
    done
    kill -CONT "$journald"
    touch /tmp/go
    wait
    sent=$((clients * (first + then + 2)))
    settle $sent
    report $sent
    read -r _ counted _ < <(tally)
    [ "$counted" -gt 0 ] || fail "nothing was dropped: the stall did not overflow the log"
    pass "journald stopped under $clients clients: every line kept or counted, none split"
    ;;
measure)
    clients=$3 each=$4
    touch /tmp/go
    start=$(date +%s.%N)
    for _ in $(seq "$clients"); do
        requests cpu "$each" 0 | gaugesh-basic >/dev/null 2>&1 &
    done
    wait
    end=$(date +%s.%N)
    sent=$((clients * (each + 2)))
    settle $sent
    echo "$clients clients x $each requests on $(nproc) cores in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s"
    report $sent
    ;;
*)
    fail "unknown step $step"
    ;;
esac
