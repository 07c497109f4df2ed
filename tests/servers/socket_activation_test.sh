#!/usr/bin/env bash
# socket_activation_test.sh BIN_DIR SOURCE_DIR: the servers take the socket systemd passes
# (played by systemd-socket-activate, in a private network): each server answers on the
# socket it is given, a socket of the wrong kind is refused with one line and exit 1, and
# LISTEN_ variables meant for another process are ignored (the server binds its own).
set -u
bin=$1 src=$2
. "$src/tests/harness/script_outcome.sh"
command -v systemd-socket-activate >/dev/null || cannot_run "systemd-socket-activate is not installed (tools/install-deps: systemd)"
why=$(bash "$src/tools/in-private-network" true 2>&1) || cannot_run "$why"

bash "$src/tools/in-private-network" bash -s "$bin" <<'EOF'
set -u
bin=$1
fail() { echo "FAIL: $*"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Waits (10 s at most) for the log to hold PATTERN.
logged() { for _ in $(seq 1000); do grep -q "$1" "$log" && return 0; sleep 0.01; done; return 1; }

# Passed a listening socket, each TCP server answers on it; systemd-socket-activate starts
# the server when the first client connects, so that client waits in the socket's queue.
for server in gauged-single gauged-spawn gauged-watch; do
    : >"$log"
    systemd-socket-activate -l 0.0.0.0:9999 "$bin/$server" >"$log" 2>&1 &
    activator=$!
    for _ in $(seq 500); do grep -q 'Listening on' "$log" && break; sleep 0.01; done
    said=$(printf 'ping\nquit\n' | timeout 10 "$bin/gaugesh-basic" 2>&1)
    grep -qF '  [PONG] server alive' <<<"$said" || fail "$server on a passed socket: $said"$'\n'"$(cat "$log")"
    logged 'listening on port 9999' || fail "$server on a passed socket gave no banner: $(cat "$log")"
    grep -q 'bind' "$log" && fail "$server bound a socket of its own: $(cat "$log")"
    kill "$activator" 2>/dev/null; wait "$activator" 2>/dev/null
done
echo "the TCP servers answer on the socket passed to them"

: >"$log"
systemd-socket-activate -d -l 0.0.0.0:9999 "$bin/gauged-dgram" >"$log" 2>&1 &
activator=$!
for _ in $(seq 500); do grep -q 'Listening on' "$log" && break; sleep 0.01; done
said=$(printf 'ping\nquit\n' | timeout 10 "$bin/gaugesh-dgram" 2>&1)
grep -qF '[PONG] server alive' <<<"$said" || fail "gauged-dgram on a passed socket: $said"$'\n'"$(cat "$log")"
kill "$activator" 2>/dev/null; wait "$activator" 2>/dev/null
echo "gauged-dgram answers on the socket passed to it"

# The wrong kind of socket, or two: one line, exit 1, and nothing bound.
check_refused() {  # WANT_LINE ACTIVATOR_OPTION... SERVER
    local want=$1 server=${*: -1}
    shift
    : >"$log"
    timeout 10 systemd-socket-activate "${@:1:$#-1}" "$bin/$server" >"$log" 2>&1 &
    activator=$!
    for _ in $(seq 500); do grep -q 'Listening on' "$log" && break; sleep 0.01; done
    # The server is started by the first connection or datagram, to whichever port.
    for port in 9998 9999; do
        timeout 2 bash -c "exec 3<>/dev/udp/127.0.0.1/$port; printf x >&3" 2>/dev/null
        timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null
    done
    wait "$activator"
    rc=$?
    [ $rc = 1 ] && grep -qxF "$want" "$log" ||
        fail "$server given $*: wanted \"$want\" and exit 1, got exit $rc:"$'\n'"$(cat "$log")"
}
check_refused "LISTEN_FDS: the socket systemd passed is not an IPv4 TCP socket on port 9999" -d -l 0.0.0.0:9999 gauged-watch
check_refused "LISTEN_FDS: the socket systemd passed is not an IPv4 UDP socket on port 9999" -l 0.0.0.0:9999 gauged-dgram
check_refused "LISTEN_FDS: the socket systemd passed is not an IPv4 TCP socket on port 9999" -l 0.0.0.0:9998 gauged-spawn
check_refused "LISTEN_FDS: the socket systemd passed is not an IPv4 TCP socket on port 9999" -l '[::]:9999' gauged-single
check_refused "LISTEN_FDS: systemd passed 2 sockets; one TCP socket on port 9999 is wanted" -l 0.0.0.0:9999 -l 0.0.0.0:9998 gauged-watch
echo "a socket of the wrong kind, port or family, or two sockets: refused with one line"

# Variables that name another process (inherited from a parent that was passed sockets)
# are not the server's: it binds its own port.
: >"$log"
LISTEN_PID=1 LISTEN_FDS=1 "$bin/gauged-watch" >"$log" 2>&1 &
server=$!
logged 'listening on port 9999' || fail "gauged-watch with another process's LISTEN_PID: $(cat "$log")"
said=$(printf 'ping\nquit\n' | timeout 10 "$bin/gaugesh-basic" 2>&1)
grep -qF '  [PONG] server alive' <<<"$said" || fail "gauged-watch with another process's LISTEN_PID: $said"
kill "$server"; wait "$server" 2>/dev/null
echo "LISTEN_PID of another process: the server binds its own socket"
EOF
