#!/usr/bin/env bash
# compare.sh: the four servers side by side on this machine. Builds them and the load
# generator (default preset), then measures, for each: round trips per second at 1, 10 and
# 50 connections with the p50 and p99 round-trip latency, connections per second (connect,
# one request, its reply, close) and memory per connection (the growth of the server's
# processes, proportional set size, with 50 connections held). redis-server (PING through
# redis-benchmark, on a spare port) and sockperf (UDP ping-pong) stand beside them when
# installed. Prints a table, keeps it in OUT/compare.txt and, when gnuplot is installed,
# draws OUT/compare.png.
#
# Usage: bash loadtest/compare.sh [-t SECONDS] [--ours] [--bin DIR] [-o OUT]
#   -t SECONDS  length of each measurement (default 2)
#   --ours      only the project's servers, no redis-server or sockperf
#   --bin DIR   use the programs already built in DIR instead of building (default build/bin)
#   -o OUT      where the table and the plot go (default build)
set -euo pipefail

if [[ ${1:-} == --inner ]]; then
  # Runs the measurements and writes two tab-separated files into OUT:
  #   rt.tsv:   target, connections, round trips/s, p50 µs, p99 µs, note
  #   conn.tsv: target, connections/s, KiB per connection, note
  shift
  bin=$1 out=$2 seconds=$3 peers=$4 private=$5
  load=$bin/gauge-load
  tmp=$(mktemp -d)
  # Whatever ends the run, the program being measured ends with it.
  trap 'stop; rm -rf "$tmp"' EXIT
  trap 'exit 1' INT TERM HUP PIPE
  [[ $private == yes ]] && ip link set lo up
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  : >"$out/rt.tsv"
  : >"$out/conn.tsv"

  # The value of NAME=VALUE among the words of a gauge-load line.
  field() { tr ' ' '\n' <<<"$2" | sed -n "s|^$1=||p"; }

  # Runs one program in a session of its own, so that it and every child it forks stop together.
  started=""
  start() {
    setsid "$@" >"$tmp/server.log" 2>&1 &
    started=$!
  }
  stop() {
    [[ -n $started ]] || return 0
    kill -- "-$started" 2>/dev/null || true
    wait "$started" 2>/dev/null || true
    started=""
  }

  for name in gauged-single gauged-spawn gauged-watch gauged-dgram; do
    transport=tcp
    [[ $name == gauged-dgram ]] && transport=udp
    start "$bin/$name"
    if ! "$load" wait $transport 2>/dev/null; then
      printf '%s\t1\t-\t-\t-\tdid not start: %s\n' "$name" "$(head -c 200 "$tmp/server.log" | tr '\n\t' '  ')" >>"$out/rt.tsv"
      stop
      continue
    fi
    for conns in 1 10 50; do
      r=$("$load" rt $transport $conns "$seconds")
      served=$(field served "$r")
      note=""
      [[ $served == "$conns/$conns" ]] || note="$served connections served"
      [[ $name == gauged-single && $conns -gt 1 ]] && note="$note: one connection at a time"
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" $conns "$(field rt/s "$r")" "$(field p50_us "$r")" \
        "$(field p99_us "$r")" "$note" >>"$out/rt.tsv"
    done
    case $name in
      gauged-single) c=$("$load" conn 8 "$seconds"); kib=-; note="one connection at a time: no memory per connection" ;;
      gauged-dgram) c=-; note="connectionless: memory per client socket"
                    kib=$(field kib_per_conn "$("$load" mem udp 50 "$started")") ;;
      *) c=$("$load" conn 8 "$seconds"); note=""
         kib=$(field kib_per_conn "$("$load" mem tcp 50 "$started")") ;;
    esac
    [[ $c == - ]] || c=$(field conn/s "$c")
    printf '%s\t%s\t%s\t%s\n' "$name" "$c" "$kib" "$note" >>"$out/conn.tsv"
    stop
  done

  if [[ $peers == yes ]] && command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null; then
    port=$("$load" port)
    start redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --maxclients 10000
    # redis-benchmark counts requests, not time: a short run first tells how many fill SECONDS.
    bench() {  # CONNS, then redis-benchmark options; prints its CSV line
      local conns=$1 rate n
      shift
      rate=$(redis-benchmark -p "$port" -c "$conns" -n 20000 -t ping_inline --csv "$@" 2>/dev/null | tail -n 1 | cut -d, -f2 | tr -d '"')
      n=$(awk -v r="${rate:-0}" -v s="$seconds" 'BEGIN { n = int(r * s); print (n < 20000) ? 20000 : n }')
      redis-benchmark -p "$port" -c "$conns" -n "$n" -t ping_inline --csv "$@" 2>/dev/null | tail -n 1 | tr -d '"'
    }
    up=no
    for _ in $(seq 50); do
      GAUGE_LOAD_PORT=$port "$load" mem redis 1 "$started" 2>/dev/null | grep -q 'served=1/1' && { up=yes; break; }
      sleep 0.1
    done
    if [[ $up == yes ]]; then
      for conns in 1 10 50; do
        threads=()
        ((conns > 1)) && threads=(--threads 4)
        IFS=, read -r _ rps _ _ p50 _ p99 _ <<<"$(bench $conns "${threads[@]}")"
        printf 'redis-server\t%s\t%s\t%s\t%s\tPING through redis-benchmark\n' $conns "${rps%.*}" \
          "$(awk -v v="$p50" 'BEGIN { print v * 1000 }')" "$(awk -v v="$p99" 'BEGIN { print v * 1000 }')" >>"$out/rt.tsv"
      done
      IFS=, read -r _ rps _ <<<"$(bench 8 -k 0)"
      kib=$(field kib_per_conn "$(GAUGE_LOAD_PORT=$port "$load" mem redis 50 "$started")")
      printf 'redis-server\t%s\t%s\tredis-benchmark -k 0 (a new connection per PING)\n' "${rps%.*}" "$kib" >>"$out/conn.tsv"
    fi
    stop
  fi

  if [[ $peers == yes ]] && command -v sockperf >/dev/null; then
    port=$("$load" port)
    start sockperf server -i 127.0.0.1 -p "$port"
    # Bound once its UDP socket shows in /proc/net/udp with the port (in hex) as local address.
    hexport=$(printf ':%04X' "$port")
    for _ in $(seq 100); do
      awk -v p="$hexport" '$2 ~ p"$" { found = 1 } END { exit !found }' /proc/net/udp && break
      sleep 0.05
    done
    s=$(sockperf ping-pong -i 127.0.0.1 -p "$port" -m 16 -t "$(awk -v s="$seconds" 'BEGIN { print (s < 1) ? 1 : int(s + 0.5) }')" 2>&1 |
        sed 's/\x1b\[[0-9;]*m//g')
    # sockperf reports half the round trip; doubled here to match the other rows.
    awk -F'[=;]' '
      /Valid Duration/ { for (i = 1; i < NF; i++) { if ($i ~ /RunTime/) t = $(i + 1) + 0; if ($i ~ /ReceivedMessages/) m = $(i + 1) + 0 } }
      /percentile 50.000/ { p50 = $2 * 2 }
      /percentile 99.000/ { p99 = $2 * 2 }
      END { if (t > 0) printf "sockperf\t1\t%d\t%.1f\t%.1f\tUDP ping-pong, one 16-byte datagram each way\n", m / t, p50, p99 }
    ' <<<"$s" >>"$out/rt.tsv"
    stop
  fi
  exit 0
fi

cd "$(dirname "$0")/.."
seconds=2 peers=yes bin="" out=build
while [[ $# -gt 0 ]]; do
  case $1 in
    -t) seconds=$2; shift 2 ;;
    --ours) peers=no; shift ;;
    --bin) bin=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    *) sed -n '/^# Usage:/,/^#   -o OUT/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
if [[ -z $bin ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j --target gauged-single gauged-spawn gauged-watch gauged-dgram gauge-load >/dev/null
  bin=build/bin
fi
bin=$(cd "$bin" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A private network namespace keeps the measurements off the host's port 9999 and away from
# its traffic; without one they run on the host's loopback.
private_network=$(dirname "$0")/../tools/in-private-network
if command -v ip >/dev/null && how=$(bash "$private_network" --how 2>/dev/null); then
  network="private network namespace ($how)"
  bash "$private_network" bash "$0" --inner "$bin" "$out" "$seconds" "$peers" yes
else
  network="host loopback (no private network namespace could be made here)"
  if (exec 3<>/dev/tcp/127.0.0.1/9999) 2>/dev/null; then
    echo "compare.sh: port 9999 is in use on this host; stop that server first" >&2
    exit 1
  fi
  bash "$0" --inner "$bin" "$out" "$seconds" "$peers" no
fi

{
  printf 'gauge servers compared: %s s per figure, %s cores, %s\n' "$seconds" "$(nproc)" "$network"
  printf 'Lock-step round trips, every connection busy at once: METRIC_REQ "cpu" to ours, PING to\n'
  printf 'redis-server, a 16-byte datagram to sockperf.\n\n'
  printf '%-14s %5s %10s %9s %9s  %s\n' target conns 'rt/s' 'p50 us' 'p99 us' note
  awk -F'\t' '{ printf "%-14s %5s %10s %9s %9s  %s\n", $1, $2, $3, $4, $5, $6 }' "$out/rt.tsv"
  printf '\nConnections per second (8 workers: connect, one request, its reply, close) and memory per\n'
  printf 'connection (growth of the server'"'"'s processes, proportional set size, 50 connections held).\n\n'
  printf '%-14s %8s %9s  %s\n' target 'conn/s' 'KiB/conn' note
  awk -F'\t' '{ printf "%-14s %8s %9s  %s\n", $1, $2, $3, $4 }' "$out/conn.tsv"
} | tee "$out/compare.txt"

if command -v gnuplot >/dev/null; then
  # One line per target: round trips/s at 1, 10 and 50 connections, then p50 and p99 at 1.
  awk -F'\t' '
    { if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      v = ($3 ~ /^[0-9.]+$/) ? $3 : 0
      rt[$1, $2] = v
      if ($2 == 1) { p50[$1] = ($4 ~ /^[0-9.]+$/) ? $4 : 0; p99[$1] = ($5 ~ /^[0-9.]+$/) ? $5 : 0 } }
    END { for (i = 1; i <= n; i++) { t = order[i]
            printf "%s %s %s %s %s %s\n", t, rt[t, 1] + 0, rt[t, 10] + 0, rt[t, 50] + 0, p50[t] + 0, p99[t] + 0 } }
  ' "$out/rt.tsv" >"$out/compare.dat"
  terminal=png
  gnuplot -e 'set terminal' 2>&1 | grep -q pngcairo && terminal=pngcairo
  gnuplot <<PLOT
set terminal $terminal size 1200,520
set output '$out/compare.png'
set multiplot layout 1,2 title "gauge servers compared ($seconds s per figure, $(nproc) cores)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set xtics rotate by -30 nomirror
set bmargin 6
set key top left
set offsets 0, 0, graph 0.3, 0
set title "round trips per second"
set label 1 "gauged-single serves one connection at a time: its bars at 10 and 50 are one connection's" at screen 0.01, screen 0.03 font ",10"
set yrange [0:*]
plot '$out/compare.dat' using 2:xtic(1) title '1 connection', '' using 3 title '10 connections', '' using 4 title '50 connections'
set title "round-trip latency at 1 connection (us)"
set key top right
unset label 1
plot '$out/compare.dat' using 5:xtic(1) title 'p50', '' using 6 title 'p99'
unset multiplot
PLOT
  echo "plot: $out/compare.png"
else
  echo "no gnuplot here: the table only"
fi
