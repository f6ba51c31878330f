#!/usr/bin/env bash
# check_configure.sh SOURCE_DIR WORK_BASE BUILD_DIR [CMAKE_OPTION...]
# On a machine without GoogleTest, `cmake -S . -B build && cmake --build
# build` works and says in one line that the tests are off. GoogleTest is
# hidden from find_package to play that machine.
#
# BUILD_DIR is a Ninja build that has been built, configured with
# CMAKE_OPTIONs (its generator, compiler and build type). The tree without
# GoogleTest is configured with the same options, and judged by what it
# would run rather than built a second time: every command of its build is
# one that BUILD_DIR ran, word for word but for the build directory's name.
# The same commands on the same sources made programs once already; one that
# is not among them (a program linking a library of the tests, a definition
# that only the tests' configuration supplies) is named. With another
# generator than Ninja the tree is built.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
source_dir=$1
work_base=$2
build_dir=$(cd "$3" && pwd)
shift 3
fresh_dir "$work_base" configure
tree=$work_dir/build

out=$(cmake -S "$source_dir" -B "$tree" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" 2>&1) ||
    fail "configuring without GoogleTest failed: $out"
said=$(grep -c '^-- Tests: off, GoogleTest not found' <<<"$out" || true)
[ "$said" -eq 1 ] || fail "configuring without GoogleTest said so $said times: $out"
! grep -q 'add_test\|subdirs' "$tree/CTestTestfile.cmake" 2>/dev/null ||
    fail "tests were configured without GoogleTest"

if [ ! -f "$tree/build.ninja" ] || [ ! -f "$build_dir/build.ninja" ]; then
    out=$(nice cmake --build "$tree" -j2 2>&1) || fail "building without GoogleTest failed: $out"
    for program in tarvex kelmosim; do
        [ -x "$tree/$program" ] || fail "no $program built"
    done
    echo "ok: configured and built without GoogleTest"
    exit 0
fi

# commands DIR: the commands of DIR's whole build, one a line, DIR itself
# written @BUILD@.
commands() {
    ninja -C "$1" -t commands | sed "s|$1|@BUILD@|g" | sort -u
}
ran=$(commands "$build_dir")
would=$(commands "$tree")
for program in tarvex kelmosim tarvexctl; do
    grep -q -- "-o $program " <<<"$would" || fail "the tree without GoogleTest builds no $program"
done
others=$(comm -23 <(echo "$would") <(echo "$ran"))
[ -z "$others" ] || fail "without GoogleTest the build runs commands that $build_dir never ran:
$others"
echo "ok: configured without GoogleTest; its $(wc -l <<<"$would") commands are those that built $build_dir"
