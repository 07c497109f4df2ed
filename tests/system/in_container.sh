#!/usr/bin/env bash
# in_container.sh DEB: run as root inside a booted systemd container (system_test.sh boots
# one), with the package in DEB. Installs it, then checks the units the way an admin meets
# them; prints one line per check and exits 1 at the first that fails.
set -u
deb=$1
fail() { echo "FAIL: $*"; exit 1; }
pass() { echo "ok: $*"; }

# Waits (30 s at most) until COMMAND... succeeds.
wait_for() {
    for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
    return 1
}
# The lines the current run of a unit wrote to the journal (systemd's own lines about it
# carry no _SYSTEMD_INVOCATION_ID).
journal_of() {
    local id
    id=$(systemctl show -p InvocationID --value "$1")
    journalctl -q -o cat "_SYSTEMD_INVOCATION_ID=$id" 2>/dev/null | grep -v '^$' || true
}
# What gaugesh-basic gets for a ping: the answer, or what the client said instead.
ping_tcp() { printf 'ping\nquit\n' | timeout 10 gaugesh-basic 2>&1; }
answered() { grep -qF '  [PONG] server alive' <<<"$1"; }

dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i failed"; }
for unit in gauged-single gauged-spawn gauged-watch gauged-dgram; do
    for kind in service socket; do
        state=$(systemctl is-active "$unit.$kind")
        [ "$state" = inactive ] || fail "installed, $unit.$kind is $state: installing starts nothing"
    done
done
pass "installed; no unit started"

# systemctl start, then at once a client: the port is open when start returns, 10 times
# from nothing running and 10 times over a running server. systemd refuses a sixth start
# of a unit within 10 s, whoever asks: reset-failed forgets the ones before.
for i in $(seq 10); do
    systemctl stop gauged-watch.socket gauged-watch.service || fail "systemctl stop failed"
    systemctl reset-failed gauged-watch.socket gauged-watch.service 2>/dev/null
    systemctl start gauged-watch && said=$(ping_tcp)
    answered "$said" || fail "systemctl start gauged-watch && gaugesh-basic, try $i: $said"
done
pass "systemctl start gauged-watch && gaugesh-basic: answered 10 of 10"
for i in $(seq 10); do
    systemctl reset-failed gauged-watch.socket gauged-watch.service 2>/dev/null
    systemctl restart gauged-watch && said=$(ping_tcp)
    answered "$said" || fail "systemctl restart gauged-watch && gaugesh-basic, try $i: $said"
done
pass "systemctl restart gauged-watch && gaugesh-basic: answered 10 of 10"

# A restart, and an upgrade, while a client is subscribed: the old server's connection is
# left in TIME_WAIT on the port, and the new server comes up all the same.
mkfifo /tmp/commands
restart_with_subscriber() {
    local how=$1 client out=/tmp/subscriber.out
    : >"$out"
    gaugesh-stream </tmp/commands >"$out" 2>&1 &
    client=$!
    exec 5>/tmp/commands
    echo 'sub cpu 100' >&5
    wait_for grep -q 'PUSH' "$out" || fail "the subscriber got no push before the $how: $(cat "$out")"
    systemctl reset-failed gauged-watch.socket gauged-watch.service 2>/dev/null
    case $how in
        restart) systemctl restart gauged-watch || fail "systemctl restart failed" ;;
        upgrade) dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i over itself failed"; } ;;
    esac
    exec 5>&-
    wait "$client"
    wait_for systemctl -q is-active gauged-watch ||
        fail "after the $how with a subscriber: gauged-watch is $(systemctl is-active gauged-watch)"
    said=$(ping_tcp)
    answered "$said" || fail "after the $how with a subscriber, no answer: $said"
    # /proc/net/tcp: local address and port in hex, then the peer's, then the state (06: TIME_WAIT).
    awk '$2 ~ /:270F$/ && $4 == "06" { found = 1 } END { exit !found }' /proc/net/tcp ||
        fail "the $how left no connection on port 9999 in TIME_WAIT"
    banner() { journal_of gauged-watch | grep -q 'listening on port 9999'; }
    wait_for banner || fail "after the $how, no banner in the journal"
}
restart_with_subscriber restart
pass "systemctl restart with a client subscribed: gauged-watch back, answering"
restart_with_subscriber upgrade
[ "$(systemctl show -p NRestarts --value gauged-watch)" = 0 ] || fail "gauged-watch was restarted after failing"
pass "an upgrade with a client subscribed: gauged-watch back, answering"

# The TCP servers share the port: starting one stops the one running.
systemctl start gauged-spawn || fail "systemctl start gauged-spawn failed"
for unit in gauged-watch.service gauged-watch.socket; do
    systemctl -q is-active "$unit" && fail "gauged-spawn started, $unit is still active"
done
said=$(ping_tcp)
answered "$said" || fail "gauged-spawn did not answer: $said"
pinged() { journal_of gauged-spawn | grep -q '<- PING from 127.0.0.1'; }
wait_for pinged || fail "the ping is not in gauged-spawn's journal"
systemctl start gauged-single && said=$(ping_tcp)
answered "$said" || fail "gauged-single did not answer: $said"
systemctl -q is-active gauged-spawn.socket && fail "gauged-single started, gauged-spawn.socket is still active"
pass "starting gauged-spawn stops gauged-watch, starting gauged-single stops gauged-spawn; each answers"

# The datagram server: answered at once after start, and back after a restart.
systemctl start gauged-dgram && said=$(printf 'ping\nquit\n' | timeout 10 gaugesh-dgram 2>&1)
grep -qF '[PONG] server alive' <<<"$said" || fail "systemctl start gauged-dgram && gaugesh-dgram: $said"
systemctl restart gauged-dgram && said=$(printf 'ping\nquit\n' | timeout 10 gaugesh-dgram 2>&1)
grep -qF '[PONG] server alive' <<<"$said" || fail "systemctl restart gauged-dgram && gaugesh-dgram: $said"
pass "gauged-dgram answered after start and after restart"

# A load that makes gauged-watch log 100,100 lines: 50 lock-step clients of 2,000 requests
# each, every request logged, and each client's connect and disconnect. The journal keeps
# them all (under journald's default limit it kept about 37,500).
systemctl start gauged-watch || fail "systemctl start gauged-watch failed"
requests=$(for _ in $(seq 2000); do echo 'get cpu'; done; echo quit)
for _ in $(seq 50); do
    gaugesh-basic <<<"$requests" >/dev/null 2>&1 &
done
wait
want=100100
count() { journal_of gauged-watch | grep -cE "METRIC_REQ 'cpu' from|Connected from|Disconnected from"; }
wait_for_count() { [ "$(count)" -ge $want ]; }
for _ in $(seq 60); do wait_for_count && break; sleep 1; done
kept=$(count)
[ "$kept" = $want ] || fail "the journal kept $kept of $want lines of the load"
pass "the journal kept $kept of $want lines of the load"
