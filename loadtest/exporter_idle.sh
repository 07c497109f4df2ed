#!/usr/bin/env bash
# exporter_idle.sh: whether connections that send nothing cost other clients their answers.
# In a private network namespace, gauge-exporter pinned to one core; exporter-load holds
# connections open to it (none, 2,000 that send nothing, 200 whose request headers never
# end), opening a new one for each the exporter closes, while wrk (one connection, with
# keep-alive and without) asks /metrics for the row's length: requests answered per second,
# p50 and p99 latency, failures, and how many held connections the exporter closed over the
# row's two runs (shown on the second).
#
# Usage: bash loadtest/exporter_idle.sh [-t SECONDS] [--bin DIR] [--cpu N]
#   -t SECONDS  length of each row (default 10)
#   --bin DIR   where gauge-exporter and exporter-load are (default build/bin)
#   --cpu N     the core the exporter is pinned to (default 0)
# Needs wrk (tools/install-deps installs it).
set -euo pipefail
seconds=10 programs=(gauge-exporter exporter-load) tools=(wrk)
source "$(dirname "$0")/exporter_bench.sh"
taskset -c "$cpu" "$bin/gauge-exporter" --web.listen-address=127.0.0.1:9998 >"$tmp/exporter.log" 2>&1 &
exporter=$!
for _ in $(seq 100); do
  bash -c 'exec 3<>/dev/tcp/127.0.0.1/9998' 2>/dev/null && break
  sleep 0.1
done

metrics() {  # KEEP: one wrk-result line for the row
  local close=()
  [[ $1 == no ]] && close=(-H "Connection: close")
  taskset -c "$others" wrk -t 1 -c 1 -d "${seconds}s" --timeout 15s -s "$src/loadtest/exporter_wrk.lua" \
    "${close[@]}" http://127.0.0.1:9998/metrics -- "# TYPE" 2>&1 | grep '^wrk-result' || echo "wrk-result 0 0 1 0 0 0"
}

echo "gauge-exporter /metrics beside held connections: ${seconds} s per row, exporter on core $cpu of $(nproc), private network namespace"
printf '%-22s %-6s %10s %9s %9s %7s %8s\n' held keep "answers/s" "p50 ms" "p99 ms" failed closed
for held in "0 -" "2000 idle" "200 stalled"; do
  read -r count kind <<<"$held"
  holder=""
  if [[ $count -gt 0 ]]; then
    : >"$tmp/hold.txt"
    taskset -c "$others" "$bin/exporter-load" hold 9998 "$count" "$kind" >"$tmp/hold.txt" &
    holder=$!
    for _ in $(seq 300); do
      grep -q '^held' "$tmp/hold.txt" && break
      sleep 0.1
    done
    grep -q '^held' "$tmp/hold.txt" || echo "not all $count connections could be opened in 30 s: measuring with those that were"
  fi
  for keep in yes no; do
    result=$(metrics "$keep")
    read -r _ ok failed micros p50 p99 _ <<<"$result"
    closed=-
    if [[ -n $holder && $keep == no ]]; then
      kill -TERM "$holder" 2>/dev/null || true
      wait "$holder" 2>/dev/null || true
      closed=$(sed -n 's/^closed //p' "$tmp/hold.txt")
      holder=""
    fi
    label="$count $kind"
    [[ $count -eq 0 ]] && label=none
    awk -v l="$label" -v k="$keep" -v ok="$ok" -v f="$failed" -v us="$micros" -v p50="$p50" -v p99="$p99" -v c="$closed" 'BEGIN {
      printf "%-22s %-6s %10.1f %9.2f %9.2f %7d %8s\n", l, k, (us > 0 ? ok / (us / 1e6) : 0), p50, p99, f, c }'
  done
done
kill "$exporter" 2>/dev/null || true
