#!/usr/bin/env bash
# exporter_compare.sh: gauge-exporter beside Debian's prometheus-snmp-exporter and
# prometheus-blackbox-exporter, in one run, one load tool (wrk) for all. In a private network
# namespace the three exporters run pinned to the same one core (one after another under
# load, the idle ones cost nothing), and everything else on the other cores: gauged-dgram and
# gauged-spawn as gauge's targets, snmpd as snmp_exporter's (five scalar OIDs: sysUpTime,
# laLoadInt.1, memTotalReal, memAvailReal, ssCpuRawIdle), gauged-spawn's TCP port as
# blackbox_exporter's tcp_connect target, and wrk. Every request carries Prometheus's
# X-Prometheus-Scrape-Timeout-Seconds: 10.
#
# For each exporter, at 1 and 50 concurrent connections, with keep-alive and without
# (Connection: close on every request): probes per second (answers 200 whose body says the
# probe succeeded), the p50 and p99 latency, the exporter's CPU time per probe, its resident
# set after the row, and the failures. Then, at 50 with keep-alive, the same with 200 hung
# probes beside them: 200 more connections asking for a target whose packets are dropped
# (127.0.9.9, nftables on the input hook), started 12 s before the row so that all are held,
# and the row made just before them to compare with (the machine's other load moves figures
# from minute to minute: compare neighbouring rows).
# The end says each exporter's peak resident set (VmHWM).
#
# Usage: bash loadtest/exporter_compare.sh [-t SECONDS] [--bin DIR] [--cpu N]
#   -t SECONDS  length of each row (default 5)
#   --bin DIR   where gauge-exporter, gauged-dgram and gauged-spawn are (default build/bin)
#   --cpu N     the core the exporters are pinned to (default 0)
# Needs wrk, snmpd, prometheus-snmp-exporter, prometheus-blackbox-exporter and nftables
# (tools/install-deps installs them).
set -euo pipefail
seconds=5 programs=(gauge-exporter gauged-dgram gauged-spawn) tools=(wrk snmpd prometheus-snmp-exporter prometheus-blackbox-exporter nft)
source "$(dirname "$0")/exporter_bench.sh"
hung=127.0.9.9
nft -f - <<EOF
table inet hung {
  chain input { type filter hook input priority 0; ip daddr $hung drop; }
}
EOF

cat >"$tmp/snmpd.conf" <<'EOF'
agentaddress udp:127.0.0.1:161
rocommunity public 127.0.0.1
EOF
cat >"$tmp/snmp.yml" <<'EOF'
gauge5:
  version: 2
  auth:
    community: public
  get:
  - 1.3.6.1.2.1.1.3.0
  - 1.3.6.1.4.1.2021.10.1.5.1
  - 1.3.6.1.4.1.2021.4.5.0
  - 1.3.6.1.4.1.2021.4.6.0
  - 1.3.6.1.4.1.2021.11.53.0
  metrics:
  - {name: sysUpTime, oid: 1.3.6.1.2.1.1.3, type: gauge}
  - {name: laLoadInt, oid: 1.3.6.1.4.1.2021.10.1.5, type: gauge, indexes: [{labelname: laIndex, type: gauge}]}
  - {name: memTotalReal, oid: 1.3.6.1.4.1.2021.4.5, type: gauge}
  - {name: memAvailReal, oid: 1.3.6.1.4.1.2021.4.6, type: gauge}
  - {name: ssCpuRawIdle, oid: 1.3.6.1.4.1.2021.11.53, type: counter}
EOF
cat >"$tmp/blackbox.yml" <<'EOF'
modules:
  tcp_connect:
    prober: tcp
    timeout: 10s
EOF

side() { taskset -c "$others" "$@" >/dev/null 2>&1 & }
side "$bin/gauged-dgram"
side "$bin/gauged-spawn"
side snmpd -f -Lo -C -c "$tmp/snmpd.conf" -p "$tmp/snmpd.pid"
taskset -c "$cpu" "$bin/gauge-exporter" --web.listen-address=127.0.0.1:9998 >"$tmp/gauge.log" 2>&1 &
gauge=$!
taskset -c "$cpu" prometheus-snmp-exporter --config.file="$tmp/snmp.yml" --web.listen-address=127.0.0.1:9116 \
  --log.level=error >"$tmp/snmp.log" 2>&1 &
snmp=$!
taskset -c "$cpu" prometheus-blackbox-exporter --config.file="$tmp/blackbox.yml" --web.listen-address=127.0.0.1:9115 \
  --log.level=error >"$tmp/blackbox.log" 2>&1 &
blackbox=$!

# name, exporter pid, live URL, hung URL, the body's mark of a probe that succeeded
rows=(
  "gauge-exporter UDP|$gauge|http://127.0.0.1:9998/probe?target=127.0.0.1|http://127.0.0.1:9998/probe?target=$hung|gauge_probe_success 1"
  "gauge-exporter TCP|$gauge|http://127.0.0.1:9998/probe?target=127.0.0.1&transport=tcp|http://127.0.0.1:9998/probe?target=$hung&transport=tcp|gauge_probe_success 1"
  "snmp_exporter|$snmp|http://127.0.0.1:9116/snmp?target=127.0.0.1&module=gauge5|http://127.0.0.1:9116/snmp?target=$hung&module=gauge5|ssCpuRawIdle "
  "blackbox tcp_connect|$blackbox|http://127.0.0.1:9115/probe?target=127.0.0.1:9999&module=tcp_connect|http://127.0.0.1:9115/probe?target=$hung:9999&module=tcp_connect|probe_success 1"
)

# One wrk run: CONNECTIONS SECONDS URL MARK [wrk options...]; prints its wrk-result line.
load() {
  local conns=$1 secs=$2 url=$3 mark=$4 threads=1
  shift 4
  ((conns >= 4)) && threads=4
  taskset -c "$others" wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 15s -s "$src/loadtest/exporter_wrk.lua" \
    -H "X-Prometheus-Scrape-Timeout-Seconds: 10" "$@" "$url" -- "$mark" 2>&1 | grep '^wrk-result' || echo "wrk-result 0 0 1 0 0 0"
}
ready() {  # URL MARK: one probe answered with its mark, within 10 s
  for _ in $(seq 100); do
    [[ $(load 1 1 "$1" "$2" | awk '{ print $2 }') -gt 0 ]] && return 0
    sleep 0.1
  done
  echo "no successful probe at $1: see $tmp" >&2
  return 1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_mb() { awk -v f="$2" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
tick=$(getconf CLK_TCK)

for row in "${rows[@]}"; do
  IFS='|' read -r _ _ url _ mark <<<"$row"
  ready "$url" "$mark"
done

echo "exporters side by side: ${seconds} s per row, each exporter pinned to core $cpu of $(nproc), wrk on the others, private network namespace"
printf '%-21s %4s %-6s %9s %9s %9s %10s %8s %7s  %s\n' exporter conc keep probes/s "p50 ms" "p99 ms" "CPU/probe" "RSS MB" failed note
row_line() {  # NAME CONC KEEP PID RESULT NOTE
  local name=$1 conc=$2 keep=$3 pid=$4 result=$5 note=$6 before=$7 after=$8
  read -r _ ok failed micros p50 p99 _ <<<"$result"
  awk -v n="$name" -v c="$conc" -v k="$keep" -v ok="$ok" -v f="$failed" -v us="$micros" -v p50="$p50" -v p99="$p99" \
      -v b="$before" -v a="$after" -v t="$tick" -v rss="$(rss_mb "$pid" VmRSS:)" -v note="$note" 'BEGIN {
    rate = us > 0 ? ok / (us / 1e6) : 0
    per = ok > 0 ? sprintf("%.0f us", (a - b) / t / ok * 1e6) : "-"
    printf "%-21s %4s %-6s %9.0f %9.2f %9.2f %10s %8s %7d  %s\n", n, c, k, rate, p50, p99, per, rss, f, note }'
}
for row in "${rows[@]}"; do
  IFS='|' read -r name pid url hung_url mark <<<"$row"
  for conc in 1 50; do
    for keep in yes no; do
      close=()
      [[ $keep == no ]] && close=(-H "Connection: close")
      before=$(cpu_ticks "$pid")
      result=$(load "$conc" "$seconds" "$url" "$mark" "${close[@]}")
      row_line "$name" "$conc" "$keep" "$pid" "$result" "" "$before" "$(cpu_ticks "$pid")"
    done
  done
  # 200 hung probes held beside the live ones, measured against a row made just before them.
  before=$(cpu_ticks "$pid")
  reference=$(load 50 "$seconds" "$url" "$mark")
  row_line "$name" 50 yes "$pid" "$reference" "just before the hung probes" "$before" "$(cpu_ticks "$pid")"
  taskset -c "$others" wrk -t 4 -c 200 -d "$((seconds + 15))s" --timeout 15s \
    -H "X-Prometheus-Scrape-Timeout-Seconds: 10" "$hung_url" >/dev/null 2>&1 &
  held=$!
  sleep 12
  before=$(cpu_ticks "$pid")
  result=$(load 50 "$seconds" "$url" "$mark")
  after=$(cpu_ticks "$pid")
  kill "$held" 2>/dev/null || true
  wait "$held" 2>/dev/null || true
  change=$(awk -v r="$reference" -v h="$result" 'BEGIN { split(r, a, " "); split(h, b, " ")
    rate_a = a[4] > 0 ? a[2] / a[4] : 0; rate_b = b[4] > 0 ? b[2] / b[4] : 0
    rate = rate_a > 0 ? (rate_b / rate_a - 1) * 100 : -100
    p99 = a[6] > 0 ? (b[6] / a[6] - 1) * 100 : 0
    printf "probes/s %+.0f %%, p99 %+.0f %%", rate, p99 }')
  row_line "$name" 50 yes "$pid" "$result" "200 hung probes beside: $change" "$before" "$after"
done
for row in "${rows[@]}"; do
  IFS='|' read -r name pid _ <<<"$row"
  [[ $name == "gauge-exporter TCP" ]] && continue
  log=$tmp/gauge.log
  [[ $name == blackbox* ]] && log=$tmp/blackbox.log
  [[ $name == snmp* ]] && log=$tmp/snmp.log
  if [[ -e /proc/$pid/status ]]; then
    printf '%s peak RSS %s MB\n' "${name% UDP}" "$(rss_mb "$pid" VmHWM:)"
  else
    wait "$pid" && status=0 || status=$?
    printf '%s ended during the run (status %s); its last words: %s\n' "${name% UDP}" "$status" \
      "$(tail -n 3 "$log" | tr '\n' ' ')"
  fi
done
