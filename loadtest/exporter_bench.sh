# exporter_bench.sh: what exporter_compare.sh and exporter_idle.sh share, sourced by them once
# they have set `seconds` (the default length of a row), `programs` (what they take from --bin)
# and `tools` (what they take from PATH). Reads their options (-t SECONDS, --bin DIR, --cpu N),
# checks that all they need is there, and runs the script again in a private network
# namespace; there it raises the descriptor limit, widens the ports for thousands of short
# connections, and sets `tmp` (a scratch folder gone at exit, with every job the script
# started) and `others` (every core but the exporter's, `cpu`).
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$src/build/bin cpu=0 inner=""
while [[ $# -gt 0 ]]; do
  case $1 in
    -t) seconds=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --inner) inner=1; shift ;;
    *) sed -n '/^# Usage:/,/^#   --cpu/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$bin" && pwd)
for p in "${programs[@]}"; do
  [[ -x $bin/$p ]] || { echo "no $bin/$p: build the default preset" >&2; exit 1; }
done
PATH=$PATH:/usr/sbin  # snmpd and nft, for a user without it on PATH
for p in "${tools[@]}" taskset; do
  command -v "$p" >/dev/null || { echo "no $p here: tools/install-deps installs it" >&2; exit 1; }
done
if [[ -z $inner ]]; then
  exec bash "$src/tools/in-private-network" bash "$0" --inner -t "$seconds" --bin "$bin" --cpu "$cpu"
fi

ulimit -n "$(ulimit -Hn)"
# Thousands of short connections a second, for minutes: TIME_WAIT must not run out the ports.
sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1 2>/dev/null || true
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
others=$(awk -v c="$cpu" -v n="$(nproc)" 'BEGIN { for (i = 0; i < n; i++) if (i != c) s = s (s == "" ? "" : ",") i; print (s == "" ? c : s) }')
