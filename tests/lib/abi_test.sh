#!/usr/bin/env bash
# abi_test.sh LIBRARY SOURCE_DIR: the built libgauge against its symbols file and recorded ABI.
set -u
lib=$1 src=$2
. "$src/tests/harness/script_outcome.sh"
need dpkg-gensymbols abidiff
bash "$src/lib/abi-check.sh" "$lib" "$src" || fail "libgauge's ABI has changed"
echo "libgauge.so.1: the symbols and the ABI recorded"
