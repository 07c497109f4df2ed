#!/usr/bin/env bash
# in_container.sh DEB OWN_ADDRESS: run as root inside a booted systemd container
# (system_test.sh boots one), with the package in DEB and OWN_ADDRESS, an address of the
# container's own on an interface other than loopback. Installs the package, then checks
# the units the way an admin meets them; prints one line per check and exits 1 at the
# first that fails.
set -u
deb=$1 own_address=$2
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
# A unit's state and result, and the last lines systemctl status shows of it.
status_of() { systemctl status --no-pager -n 5 "$1" 2>&1 | sed -n '/Active:/p; /Process:/p; /^$/,$p'; }

dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i failed"; }
for unit in gauged-single gauged-spawn gauged-watch gauged-dgram; do
    for kind in service socket; do
        state=$(systemctl is-active "$unit.$kind")
        [ "$state" = inactive ] || fail "installed, $unit.$kind is $state: installing starts nothing"
    done
done
pass "installed; no unit started"

# systemctl start, then at once a client: the port is open when start returns, 10 times
# from nothing running. No reset-failed: the units have no start limit to forget.
for i in $(seq 10); do
    systemctl stop gauged-watch.socket gauged-watch.service || fail "systemctl stop failed"
    systemctl start gauged-watch && said=$(ping_tcp)
    answered "$said" || fail "systemctl start gauged-watch && gaugesh-basic, try $i: $said"
done
pass "systemctl start gauged-watch && gaugesh-basic: answered 10 of 10"

# Restarts as configuration management makes them: 20 back to back, a client after each,
# every one answered and nothing failed on the way (systemd's default start limit failed
# the sixth, and the socket with it).
for i in $(seq 20); do
    systemctl restart gauged-watch || fail "systemctl restart gauged-watch, try $i, failed: $(status_of gauged-watch.socket)"
    said=$(ping_tcp)
    answered "$said" || fail "systemctl restart gauged-watch && gaugesh-basic, try $i: $said"
done
pass "20 systemctl restart gauged-watch back to back, a client after each: answered 20 of 20"

# A burst of restarts with clients all the while: a client that comes while the server is
# down waits in the socket's queue and is answered once it is back; none is refused. A
# conversation the old server had already begun ends with it (a restart stops the
# server's processes), so a client cut off that way is counted apart, and shown.
rm -f /tmp/clients.stop /tmp/client.*
pinging() {  # N: pings until told to stop; writes how many were answered, refused, cut off
    local ok=0 refused=0 cut=0 said
    while [ ! -e /tmp/clients.stop ]; do
        said=$(ping_tcp)
        if answered "$said"; then ok=$((ok + 1))
        elif grep -q 'Connection refused' <<<"$said"; then refused=$((refused + 1))
        else cut=$((cut + 1)); tail -n 2 <<<"$said" | tr '\n' ' ' >/tmp/client.$1.cut
        fi
        [ $ok -ne 1 ] || touch /tmp/client.$1.up
    done
    echo "$ok $refused $cut" >/tmp/client.$1
}
for c in 1 2 3 4; do pinging "$c" & done
all_up() { [ "$(ls /tmp/client.*.up 2>/dev/null | wc -l)" = 4 ]; }
wait_for all_up || fail "the 4 pinging clients were not answered before the restarts"
began=$(date +%s%N)
for i in $(seq 100); do
    systemctl restart gauged-watch || { touch /tmp/clients.stop; wait; fail "restart $i of 100 with clients failed"; }
done
took=$(( ($(date +%s%N) - began) / 1000000 ))
touch /tmp/clients.stop
wait
read -r ok refused cut < <(cat /tmp/client.[1-4] | awk '{ ok += $1; refused += $2; cut += $3 } END { print ok, refused, cut }')
[ "$refused" = 0 ] || fail "during 100 restarts, $refused of $((ok + refused + cut)) pings were refused"
[ "$ok" -ge 40 ] || fail "during 100 restarts, only $ok pings were answered ($cut cut off)"
systemctl -q is-active gauged-watch.socket || fail "after 100 restarts with clients: $(status_of gauged-watch.socket)"
cut_off=
[ "$cut" = 0 ] || cut_off=" (the last said: $(cat /tmp/client.*.cut | head -c 160))"
pass "100 restarts in $took ms while 4 clients ping: $ok answered, 0 refused, $cut cut off in a conversation the old server had begun$cut_off"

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
[ "$(systemctl show -p Result --value gauged-watch)" = success ] || fail "gauged-watch failed on the way: $(status_of gauged-watch)"
pass "an upgrade with a client subscribed: gauged-watch back, answering"

# A server that cannot start: its program exits 1 at once, or is missing. Started, the
# unit is failed within seconds, systemctl status saying why; a client meanwhile makes the
# socket try it again, 20 times at most, and then the socket fails too, the port closed
# rather than a loop that never ends. Mended, one systemctl restart brings it back.
broken=/run/systemd/system/gauged-watch.service.d/broken.conf
seconds_since() { echo $(( ($(date +%s%N) - $1) / 1000000000 )); }
cannot_start() {  # EXEC_START STATUS_SAYS
    local exec_start=$1 says=$2 began status
    mkdir -p "${broken%/*}" && printf '[Service]\nExecStart=\nExecStart=%s\n' "$exec_start" >"$broken"
    systemctl daemon-reload
    began=$(date +%s%N)
    systemctl restart gauged-watch 2>/dev/null
    wait_for systemctl -q is-failed gauged-watch || fail "$exec_start: gauged-watch is $(systemctl is-active gauged-watch)"
    [ "$(seconds_since "$began")" -le 5 ] || fail "$exec_start: failed only after $(seconds_since "$began") s"
    status=$(systemctl status --no-pager gauged-watch 2>&1)
    grep -qF 'Active: failed (Result: exit-code)' <<<"$status" && grep -qF "$says" <<<"$status" ||
        fail "$exec_start: systemctl status does not say why:"$'\n'"$status"
    systemctl -q is-active gauged-watch.socket || fail "$exec_start: alone, the socket is $(systemctl is-active gauged-watch.socket)"
    began=$(date +%s%N)
    ping_tcp >/dev/null
    wait_for systemctl -q is-failed gauged-watch.socket ||
        fail "$exec_start with a client: the socket is $(systemctl is-active gauged-watch.socket)"
    [ "$(seconds_since "$began")" -le 15 ] || fail "$exec_start with a client: the socket failed only after $(seconds_since "$began") s"
    status=$(systemctl status --no-pager gauged-watch.socket 2>&1)
    grep -qF 'Active: failed (Result: trigger-limit-hit)' <<<"$status" ||
        fail "$exec_start with a client: systemctl status of the socket:"$'\n'"$status"
    said=$(ping_tcp)
    grep -qF 'Connection refused' <<<"$said" || fail "$exec_start: with the socket failed, a client got: $said"
    rm "$broken" && systemctl daemon-reload
    systemctl restart gauged-watch && said=$(ping_tcp)
    answered "$said" || fail "mended, systemctl restart gauged-watch && gaugesh-basic: $said"
    pass "a server that cannot start ($exec_start): failed within seconds, \"$says\"; with a client, the socket failed too; mended, back with one restart"
}
cannot_start "/bin/sh -c 'echo cannot start >&2; exit 1'" 'status=1/FAILURE'
cannot_start /usr/bin/gauged-missing 'status=203/EXEC'

# A server that dies while running (a crash) leaves its unit failed and its socket
# listening: the next client starts it again, and is answered.
systemctl kill -s SEGV --kill-who=main gauged-watch
wait_for systemctl -q is-failed gauged-watch || fail "killed by SIGSEGV, gauged-watch is $(systemctl is-active gauged-watch)"
systemctl status --no-pager gauged-watch 2>&1 | grep -qF 'Active: failed (Result: signal)' ||
    fail "killed by SIGSEGV: $(status_of gauged-watch)"
said=$(ping_tcp)
answered "$said" || fail "after a crash, the next client got: $said"
systemctl -q is-active gauged-watch || fail "after a crash and a client, gauged-watch is $(systemctl is-active gauged-watch)"
pass "a crash leaves gauged-watch failed, with the signal; the next client starts it again and is answered"

# Stopping and disabling, as the README says. /proc/net/tcp and udp: local address and
# port in hex, then the state (TCP 0A: listening).
listening_tcp() { awk '$2 ~ /:270F$/ && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp; }
bound_udp() { awk '$2 ~ /:270F$/ { found = 1 } END { exit !found }' /proc/net/udp; }
links() { find /etc/systemd/system -name "$1.*" -type l | sort | tr '\n' ' '; }
systemctl stop gauged-watch
! systemctl -q is-active gauged-watch && systemctl -q is-active gauged-watch.socket && listening_tcp ||
    fail "stopped alone, gauged-watch is $(systemctl is-active gauged-watch), its socket $(systemctl is-active gauged-watch.socket)"
said=$(ping_tcp)
answered "$said" && systemctl -q is-active gauged-watch || fail "stopped alone, the next client got: $said"
pass "systemctl stop gauged-watch: the socket still listens, and the next client starts the server again"
systemctl enable --now gauged-watch 2>/dev/null || fail "systemctl enable --now gauged-watch failed"
[ -n "$(links gauged-watch)" ] || fail "enabled, gauged-watch has no links"
systemctl disable --now gauged-watch 2>/dev/null || fail "systemctl disable --now gauged-watch failed"
[ -z "$(links gauged-watch)" ] && systemctl -q is-active gauged-watch.socket && listening_tcp ||
    fail "disable --now gauged-watch: links $(links gauged-watch), the socket $(systemctl is-active gauged-watch.socket)"
systemctl enable --now gauged-watch 2>/dev/null && systemctl disable --now gauged-watch.socket gauged-watch 2>/dev/null ||
    fail "systemctl disable --now gauged-watch.socket gauged-watch failed"
[ -z "$(links gauged-watch)" ] && ! listening_tcp || fail "disable --now gauged-watch.socket gauged-watch: links $(links gauged-watch), port 9999 $(listening_tcp && echo listening)"
for unit in gauged-watch.service gauged-watch.socket; do
    [ "$(systemctl is-active "$unit")" = inactive ] || fail "disable --now gauged-watch.socket gauged-watch: $unit is $(systemctl is-active "$unit")"
done
grep -qF 'Connection refused' <<<"$(ping_tcp)" || fail "disabled and stopped, a client was not refused"
pass "disable --now gauged-watch leaves the socket listening; disable --now gauged-watch.socket gauged-watch leaves nothing"
systemctl start gauged-dgram && systemctl disable --now gauged-dgram.socket gauged-dgram 2>/dev/null && ! bound_udp ||
    fail "disable --now gauged-dgram.socket gauged-dgram left UDP port 9999 bound"
pass "disable --now gauged-dgram.socket gauged-dgram leaves nothing on UDP port 9999"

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

# A restart of gauged-dgram forgets its subscribers, and tells them nothing: the
# subscriber's pushes stop, and nothing at all comes to it, while a new client is answered.
mkfifo /tmp/dgram-commands
out=/tmp/dgram-subscriber.out
: >"$out"
gaugesh-dgram </tmp/dgram-commands >"$out" 2>&1 &
subscriber=$!
exec 6>/tmp/dgram-commands
echo 'sub cpu 100' >&6
wait_for grep -q 'PUSH' "$out" || fail "the datagram subscriber got no push: $(cat "$out")"
systemctl restart gauged-dgram && said=$(printf 'ping\nquit\n' | timeout 10 gaugesh-dgram 2>&1)
grep -qF '[PONG] server alive' <<<"$said" || fail "restarted, gauged-dgram did not answer: $said"
before=$(wc -c <"$out")
# Ten pushes a second were coming: two seconds of nothing shows the slot is gone.
sleep 2
[ "$(wc -c <"$out")" = "$before" ] || fail "after a restart the subscriber still got: $(tail -c +$((before + 1)) "$out")"
exec 6>&-
wait "$subscriber"
pass "a restart of gauged-dgram: its subscriber gets nothing more, and is not told"

# The units let IP traffic with loopback alone through: this host's own address on
# another interface (OWN_ADDRESS, which system_test.sh gave the container) is refused as
# any other host would be, over TCP and UDP, while 127.0.0.1 is answered.
pong_from() {  # tcp|udp ADDRESS: the 3 bytes that answer a PING (01 00 00), in hex
    timeout 3 bash -c 'exec 3<>"/dev/$1/$2/9999" && printf "\x01\x00\x00" >&3 && head -c 3 <&3 | od -An -tx1 | tr -d " "' sh "$@" 2>/dev/null
}
systemctl start gauged-watch gauged-dgram || fail "systemctl start gauged-watch gauged-dgram failed"
for carriage in tcp udp; do
    [ "$(pong_from "$carriage" 127.0.0.1)" = 020000 ] || fail "no PONG over $carriage from 127.0.0.1"
    [ -z "$(pong_from "$carriage" "$own_address")" ] || fail "over $carriage, this host's own $own_address was answered"
done
systemctl stop gauged-watch gauged-dgram
pass "over TCP and UDP, 127.0.0.1 is answered and this host's own $own_address is not"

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
