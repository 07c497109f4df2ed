#!/usr/bin/env bash
# exporter.sh: what a probe of gauge-exporter costs. In a private network namespace, with
# gauged-dgram (UDP) and gauged-spawn (TCP) on loopback and the exporter pinned to one core:
# probes per second and the p50 and p99 HTTP latency for 1 and 50 concurrent probes of one
# target over each transport, the exporter's CPU time per probe, and beside them the yardstick
# for a UDP probe: five METRIC_REQ round trips made in parallel.
#
# Usage: bash loadtest/exporter.sh [-t SECONDS] [--bin DIR]   (default 5 s, build/bin)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
seconds=5 bin=$src/build/bin
while [[ $# -gt 0 ]]; do
  case $1 in
    -t) seconds=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --inner) inner=1; shift ;;
    *) echo "usage: bash loadtest/exporter.sh [-t SECONDS] [--bin DIR]" >&2; exit 2 ;;
  esac
done
for p in gauge-exporter exporter-load gauged-dgram gauged-spawn; do
  [[ -x $bin/$p ]] || { echo "no $bin/$p: build the default preset with libboost-dev" >&2; exit 1; }
done
if [[ -z ${inner:-} ]]; then
  exec bash "$src/tools/in-private-network" bash "$0" --inner -t "$seconds" --bin "$bin"
fi

cores=$(nproc)
trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT
"$bin/gauged-dgram" >/dev/null &
"$bin/gauged-spawn" >/dev/null &
# The exporter alone on core 0, the servers and the load on the others.
taskset -c 0 "$bin/gauge-exporter" --web.listen-address=127.0.0.1:9998 >/dev/null &
exporter=$!
[[ $cores -gt 1 ]] && pin=(taskset -c 1-$((cores - 1))) || pin=()
for _ in $(seq 50); do
  bash -c 'exec 3<>/dev/tcp/127.0.0.1/9998' 2>/dev/null && break
  sleep 0.1
done

cpu() { awk '{print $14 + $15}' "/proc/$exporter/stat"; }
tick=$(getconf CLK_TCK)
echo "gauge-exporter probes: ${seconds} s per row, exporter on 1 core of $cores, private network namespace"
printf '%-9s %5s %9s %9s %9s %11s %10s %6s\n' transport conc probes/s "p50 ms" "p99 ms" "probe p50" "CPU/probe" failed
for transport in udp tcp; do
  for conc in 1 50; do
    before=$(cpu)
    read -r t c rate p50 p99 probe failed < <("${pin[@]}" "$bin/exporter-load" probe 9998 127.0.0.1:9999 "$transport" "$conc" "$seconds")
    after=$(cpu)
    per=$(awk -v b="$before" -v a="$after" -v r="$rate" -v s="$seconds" -v k="$tick" \
      'BEGIN { n = r * s; if (n > 0) printf "%.0f µs", (a - b) / k / n * 1e6; else print "-" }')
    printf '%-9s %5s %9s %9s %9s %8s ms %10s %6s\n' "$t" "$c" "$rate" "$p50" "$p99" "$probe" "$per" "$failed"
  done
done
read -r _ rounds p50 p99 < <("${pin[@]}" "$bin/exporter-load" parallel 9999 2000)
echo "five METRIC_REQ round trips in parallel over UDP: p50 $p50 ms, p99 $p99 ms ($rounds rounds)"
