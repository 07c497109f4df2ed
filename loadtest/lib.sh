#!/usr/bin/env bash
# lib.sh: METRIC round trips per second through libgauge, from C and from Python, beside the
# least a client can do (the load generator of the perf yardstick, compiled from where it
# lies) and beside gaugesh-basic fed a pipe, against the same server in the same run:
# gauged-watch (TCP) and gauged-dgram (UDP), one connection and 50. Every client asks "cpu"
# in lock step. The clients take turns, ROUNDS times over, each with a server started afresh,
# and the medians are printed, one line per server and number of connections, with the
# library's rate over the generator's and Python's time per round trip over C's (with 50
# connections Python runs them as 50 threads of one interpreter, as 50 processes, and as 50
# asyncio tasks in one thread, python-asyncio, each client driven by its descriptor, beside
# the same in C, libgauge-poll: 50 handles driven by one thread's epoll). With one
# connection the server and the client are each held to a CPU of their own (taskset: 2 and
# 3, as the perf yardstick does, or 0 and 1 on a smaller machine), the same for every client.
#
# Usage: bash loadtest/lib.sh [-t SECONDS] [-r ROUNDS] [--loadgen FILE] [--bin DIR]
#   -t SECONDS      length of each measurement (default 3)
#   -r ROUNDS       turns of every client (default 3)
#   --loadgen FILE  the load generator's source (default ../shared/perf/loadgen.cpp beside
#                   the checkout, or one further up)
#   --bin DIR       the programs and the library already built under DIR's parent
#                   (default: build with the default preset, then build/bin)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1:-} == --inner ]]; then
  shift
  tmp=$1 bin=$2 lib=$3 seconds=$4 rounds=$5
  ip link set lo up
  pin_server=() pin_client=()
  server=""
  stop() { [[ -n $server ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }; server=""; }
  trap stop EXIT
  # start NAME CONNS: the server, held to a CPU of its own with one connection, up once it
  # has bound.
  start() {
    pin_server=() pin_client=()
    if (($2 == 1)) && (($(nproc) >= 4)); then pin_server=(taskset -c 2) pin_client=(taskset -c 3)
    elif (($2 == 1)) && (($(nproc) >= 2)); then pin_server=(taskset -c 0) pin_client=(taskset -c 1); fi
    "${pin_server[@]}" "$bin/$1" >"$tmp/server.log" 2>&1 &
    server=$!
    for _ in $(seq 500); do grep -q 'listening on port 9999' "$tmp/server.log" && return 0; sleep 0.01; done
    echo "$1 did not start: $(cat "$tmp/server.log")" >&2
    exit 1
  }
  rate() { sed -n 's/.*rt\/s=\([0-9]*\).*/\1/p'; }
  # gaugesh-basic fed CONNS pipes at once, each with its share of "get cpu" lines; the count
  # is set from a short first pass so that the run lasts about SECONDS.
  basic() {
    local conns=$1 lines=$2 start end i
    start=$(date +%s.%N)
    for ((i = 0; i < conns; ++i)); do
      yes 'get cpu' | head -n "$((lines / conns))" | "${pin_client[@]}" "$bin/gaugesh-basic" >/dev/null &
    done
    wait $(jobs -p | grep -v "^$server$") 2>/dev/null || true
    end=$(date +%s.%N)
    awk -v n="$(( lines / conns * conns ))" -v s="$start" -v e="$end" 'BEGIN { printf "rt/s=%.0f\n", n / (e - s) }'
  }
  declare -A figures
  for target in "gauged-watch tcp" "gauged-dgram udp"; do
    read -r name transport <<<"$target"
    for conns in 1 50; do
      clients=(loadgen libgauge python)
      ((conns > 1)) && clients+=(libgauge-poll python-procs python-asyncio)
      [[ $transport == tcp ]] && clients+=(gaugesh-basic)
      lines=0
      if [[ $transport == tcp ]]; then
        start "$name" "$conns"
        r=$(basic "$conns" 2000 | rate)
        lines=$(( r * seconds ))
        stop
      fi
      for ((round = 0; round < rounds; ++round)); do
        for client in "${clients[@]}"; do
          start "$name" "$conns"
          case $client in
            loadgen) r=$("${pin_client[@]}" "$tmp/loadgen" "$transport" get "$conns" "$seconds" | rate) ;;
            libgauge) r=$(LD_LIBRARY_PATH=$lib "${pin_client[@]}" "$tmp/lib_load" "$transport" "$conns" "$seconds" | rate) ;;
            libgauge-poll) r=$(LD_LIBRARY_PATH=$lib "$tmp/lib_load" "$transport" "$conns" "$seconds" poll | rate) ;;
            python) r=$(LD_LIBRARY_PATH=$lib PYTHONPATH=$root/lib/python "${pin_client[@]}" python3 "$root/loadtest/lib_load.py" "$transport" "$conns" "$seconds" threads | rate) ;;
            python-procs) r=$(LD_LIBRARY_PATH=$lib PYTHONPATH=$root/lib/python python3 "$root/loadtest/lib_load.py" "$transport" "$conns" "$seconds" processes | rate) ;;
            python-asyncio) r=$(LD_LIBRARY_PATH=$lib PYTHONPATH=$root/lib/python python3 "$root/loadtest/lib_load.py" "$transport" "$conns" "$seconds" asyncio | rate) ;;
            gaugesh-basic) r=$(basic "$conns" "$lines" | rate) ;;
          esac
          stop
          [[ -n $r ]] || echo "lib.sh: $client gave no figure against $name ($conns connections)" >&2
          figures[$name.$conns.$client]+="${r:-0} "
        done
      done
      line="$name $transport conns=$conns"
      declare -A median=()
      for client in "${clients[@]}"; do
        median[$client]=$(tr ' ' '\n' <<<"${figures[$name.$conns.$client]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
        line+=" $client=${median[$client]}"
      done
      line+=$(awk -v l="${median[libgauge]}" -v g="${median[loadgen]}" -v p="${median[python]}" \
        'BEGIN { printf " libgauge/loadgen=%.3f python_time/libgauge_time=%.2f", l / g, l / p }')
      ((conns > 1)) && line+=$(awk -v l="${median[libgauge]}" -v p="${median[python-procs]}" -v a="${median[python-asyncio]}" \
        -v c="${median[libgauge-poll]}" \
        'BEGIN { printf " python-procs_time/libgauge_time=%.2f python-asyncio_time/libgauge_time=%.2f python-asyncio_time/libgauge-poll_time=%.2f", l / p, l / a, c / a }')
      echo "$line"
    done
  done
  exit 0
fi

seconds=3 rounds=3 bin="" loadgen=""
while [[ $# -gt 0 ]]; do
  case $1 in
    -t) seconds=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    --loadgen) loadgen=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: bash loadtest/lib.sh [-t SECONDS] [-r ROUNDS] [--loadgen FILE] [--bin DIR]" >&2; exit 2 ;;
  esac
done
if [[ -z $loadgen ]]; then
  for candidate in "$root/../shared/perf/loadgen.cpp" "$root/../../shared/perf/loadgen.cpp"; do
    [[ -f $candidate ]] && { loadgen=$candidate; break; }
  done
fi
[[ -f $loadgen ]] || { echo "lib.sh: no load generator's source (give it with --loadgen FILE)" >&2; exit 1; }
if [[ -z $bin ]]; then
  (cd "$root" && cmake --preset default >/dev/null &&
   cmake --build --preset default -j 6 --target gauge gauged-watch gauged-dgram gaugesh-basic >/dev/null)
  bin=$root/build/bin
fi
lib=$(cd "$bin/../lib" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -O2 -pthread -o "$tmp/loadgen" "$loadgen"
cc -O2 -pthread -I"$root/lib" -o "$tmp/lib_load" "$root/loadtest/lib_load.c" -L"$lib" -lgauge
echo "libgauge beside loadgen ($loadgen) and gaugesh-basic: round trips/s, medians of $rounds rounds of ${seconds} s"
bash "$root/tools/in-private-network" bash "$root/loadtest/lib.sh" --inner "$tmp" "$bin" "$lib" "$seconds" "$rounds"
