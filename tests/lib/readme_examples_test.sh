#!/usr/bin/env bash
# readme_examples_test.sh SOURCE_DIR [BUILD_DIR]: the README's "From your own program" blocks,
# run as they stand: the C file compiled with the sh line, the two Python blocks, against
# gauged-dgram (UDP) and gauged-watch (TCP) in a network of their own.
# With BUILD_DIR: the library, header, pkg-config file and module installed from that build
# into a throw-away prefix, found through PKG_CONFIG_PATH, LD_LIBRARY_PATH and PYTHONPATH, and
# the servers from BUILD_DIR/bin. Without: as installed by the packages (in the container),
# the servers on PATH, and the network is the caller's own.
set -u
src=$1 build=${2:-}
. "$src/tests/harness/script_outcome.sh"
need cc python3 pkg-config
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT

# Each fenced block of the section, in order, into its own file: block-1.c, block-2.sh, ...
awk -v dir="$work" '
  /^## / { inside = ($0 == "## From your own program") }
  inside && /^```[a-z]+$/ { n++; lang = substr($0, 4); ext = lang == "python" ? "py" : lang
                            file = dir "/block-" n "." ext; next }
  inside && /^```$/ { file = ""; next }
  file != "" { print > file }
' "$src/README.md"
c=$(ls "$work"/block-*.c 2>/dev/null) && sh=$(ls "$work"/block-*.sh 2>/dev/null) ||
  fail "the README's section has no C block and sh line"
py=($(ls "$work"/block-*.py 2>/dev/null))
[ ${#py[@]} -eq 2 ] || fail "the README's section should have two Python blocks, has ${#py[@]}"
cp "$c" "$work/cpu.c"

if [ -n "$build" ]; then
  prefix=$work/prefix
  for component in libgauge1 libgauge-dev python3-gauge; do
    cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null || fail "cmake --install $component failed"
  done
  pc=$(dirname "$(find "$prefix" -name gauge.pc)")
  export PKG_CONFIG_PATH=$pc LD_LIBRARY_PATH=$(dirname "$pc") PYTHONPATH=$prefix/lib/python3/dist-packages
  bin=$build/bin
  private_network=(bash "$src/tools/in-private-network")
  why=$("${private_network[@]}" true 2>&1) || cannot_run "$why"
else
  bin=$(dirname "$(command -v gauged-dgram)")
  private_network=()
fi

"${private_network[@]}" bash -s "$work" "$bin" "$sh" "${py[0]}" "${py[1]}" <<'RUN'
set -u
work=$1 bin=$2 sh=$3 sync=$4 async=$5
fail() { echo "FAIL: $*"; exit 1; }
pids=()
trap 'kill "${pids[@]}" 2>/dev/null' EXIT
for server in gauged-dgram gauged-watch; do
  "$bin/$server" >"$work/$server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 500); do grep -q 'listening on port 9999' "$work/$server.log" && break; sleep 0.01; done
  grep -q 'listening on port 9999' "$work/$server.log" || fail "no banner from $server: $(cat "$work/$server.log")"
done
band='[0-9]+\.[0-9]{2}'
out=$(cd "$work" && bash "$sh" 2>&1) || fail "the C example: $out"
echo "$out"
[[ $out =~ ^cpu\ [0-9]+\.[0-9]{2}$ ]] || fail "the C example printed: $out"
out=$(cd "$work" && timeout 30 python3 "$sync" 2>&1) || fail "the Python example: $out"
echo "$out"
[[ $out =~ ^cpu\ $band$'\n'nosuch:\ unknown\ metric$'\n'memory\ $band$'\n'memory\ $band$'\n'memory\ $band$ ]] ||
  fail "the Python example printed: $out"
out=$(cd "$work" && timeout 30 python3 "$async" 2>&1) || fail "the asyncio example: $out"
echo "$out"
[[ $out =~ ^cpu\ $band\ memory\ $band$ ]] || fail "the asyncio example printed: $out"
RUN
rc=$?
[ $rc -eq 0 ] || fail "the README's examples (above)"
echo "the README's C, Python and asyncio examples ran as written"
