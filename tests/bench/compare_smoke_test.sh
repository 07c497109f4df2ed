#!/usr/bin/env bash
# compare_smoke_test.sh SOURCE_DIR BIN_DIR: a short run of loadtest/compare.sh on the built
# programs, in a private network of its own. Checks that the table has every row and a number
# wherever one belongs; it times nothing.
set -u
src=$1 bin=$2
cannot() {
  echo "cannot run: $1"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
}
command -v ip >/dev/null || cannot "no ip command (package iproute2)"
private_network=$src/tools/in-private-network
why=$(bash "$private_network" true 2>&1) || cannot "$why"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$private_network" bash "$src/loadtest/compare.sh" --ours -t 0.3 --bin "$bin" -o "$out" >"$out/stdout" 2>&1 ||
  { cat "$out/stdout"; echo "compare.sh failed"; exit 1; }
table=$out/stdout
failed=0
expect() {  # PATTERN WHAT: a line of the table matches the extended regular expression
  grep -Eq -- "$1" "$table" || { echo "missing: $2"; failed=1; }
}
n='[0-9]+(\.[0-9]+)?'
expect "^gauge servers compared: 0.3 s per figure, [0-9]+ cores, private network namespace" "the heading"
for name in gauged-single gauged-spawn gauged-watch gauged-dgram; do
  expect "^$name +1 +[1-9][0-9]* +$n +$n *$" "$name at 1 connection, every figure a number"
done
for name in gauged-spawn gauged-watch gauged-dgram; do
  for conns in 10 50; do
    expect "^$name +$conns +[1-9][0-9]* +$n +$n *$" "$name at $conns connections, all served"
  done
done
for conns in 10 50; do
  expect "^gauged-single +$conns +[1-9][0-9]* +$n +$n +1/$conns connections served: one connection at a time$" \
    "gauged-single at $conns connections, given as one served"
done
expect "^gauged-single +[1-9][0-9]* +- +one connection at a time" "gauged-single's connection rate"
expect "^gauged-spawn +[1-9][0-9]* +$n *$" "gauged-spawn's connection rate and memory"
expect "^gauged-watch +[1-9][0-9]* +$n *$" "gauged-watch's connection rate and memory"
expect "^gauged-dgram +- +$n +connectionless" "gauged-dgram's memory per client"
if grep -Eq '^(redis-server|sockperf) +[0-9-]' "$table"; then
  echo "peers measured although --ours was given"
  failed=1
fi
if command -v gnuplot >/dev/null; then
  [[ $(head -c 4 "$out/compare.png" 2>/dev/null | od -An -tx1 | tr -d ' ') == 89504e47 ]] ||
    { echo "gnuplot is here but no PNG was drawn"; failed=1; }
else
  expect "^no gnuplot here: the table only$" "the note that there is no plot"
fi
[[ $failed == 0 ]] || { echo "--- the run's output:"; cat "$table"; exit 1; }
echo "the table has all its rows"
