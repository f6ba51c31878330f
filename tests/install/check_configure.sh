#!/usr/bin/env bash
# check_configure.sh SOURCE_DIR WORK_BASE
# On a machine without GoogleTest, `cmake -S . -B build && cmake --build
# build` works and says in one line that the tests are off. GoogleTest is
# hidden from find_package to play that machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
fresh_dir "$2" configure

out=$(cmake -S "$1" -B "$work_dir/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
    fail "configuring without GoogleTest failed: $out"
said=$(grep -c '^-- Tests: off, GoogleTest not found' <<<"$out" || true)
[ "$said" -eq 1 ] || fail "configuring without GoogleTest said so $said times: $out"
! grep -q 'add_test\|subdirs' "$work_dir/build/CTestTestfile.cmake" 2>/dev/null ||
    fail "tests were configured without GoogleTest"
out=$(nice cmake --build "$work_dir/build" -j2 2>&1) || fail "building without GoogleTest failed: $out"
for program in tarvex kelmosim; do
    [ -x "$work_dir/build/$program" ] || fail "no $program built"
done
echo "ok: configured and built without GoogleTest"
