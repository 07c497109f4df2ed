#!/usr/bin/env bash
# abi_test.sh LIBRARY SOURCE_DIR: the built libgauge against its symbols file and recorded
# ABI; then the check itself, on two copies of the library built here with a break planted
# in each (a field put before gauge_event's value, a function gone), which it must refuse.
set -u
lib=$1 src=$2
. "$src/tests/harness/script_outcome.sh"
need dpkg-gensymbols abidiff g++
check="$src/lib/abi-check.sh"
bash "$check" "$lib" "$src" || fail "libgauge's ABI has changed"
echo "libgauge.so.1: the symbols and the ABI recorded"

work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
wire=()
for file in protocol stream dgram clock fd; do wire+=("$src/wire/$file.cpp"); done
# planted NAME SED_SCRIPT_FOR_THE_HEADER SED_SCRIPT_FOR_THE_SOURCE: a library built as
# lib/CMakeLists.txt builds it, from copies changed by the two scripts.
planted() {
  mkdir -p "$work/$1/lib"
  sed "$2" "$src/lib/gauge.h" >"$work/$1/lib/gauge.h"
  sed "$3" "$src/lib/gauge.cpp" >"$work/$1/lib/gauge.cpp"
  g++ -std=c++20 -O2 -g -fPIC -shared -fno-exceptions -fno-rtti -I"$work/$1" -I"$src" \
    -Wl,--version-script="$src/lib/libgauge.map" -Wl,-soname,libgauge.so.1 \
    -o "$work/$1/libgauge.so.1" "$work/$1/lib/gauge.cpp" "${wire[@]}" || fail "the $1 copy did not build"
  echo "$work/$1/libgauge.so.1"
}
moved=$(planted moved 's|^    double value; |    int flags;\n    double value; |' '') || exit 1
said=$(bash "$check" "$moved" "$src" 2>&1) && fail "a field put before gauge_event's value passed the check"
grep -q "offset changed" <<<"$said" || fail "the check refused the moved field for another reason:"$'\n'"$said"
echo "a field put before gauge_event's value: refused (abidiff: value's offset changed)"
gone=$(planted gone 's|^int gauge_errno(const gauge \*g);|int gauge_errno2(const gauge *g);|' \
                    's|^int gauge_errno(const gauge\* g)|int gauge_errno2(const gauge* g)|') || exit 1
said=$(bash "$check" "$gone" "$src" 2>&1) && fail "a library without gauge_errno passed the check"
grep -q "MISSING.*gauge_errno@LIBGAUGE_1" <<<"$said" || fail "the check refused the missing function for another reason:"$'\n'"$said"
echo "gauge_errno gone: refused (dpkg-gensymbols: #MISSING gauge_errno@LIBGAUGE_1)"
