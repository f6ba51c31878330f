#!/usr/bin/env bash
# check_manpage.sh PAGE SOURCE [PROGRAM [SUBCOMMAND...]]
# PAGE (roff) draws no warning from groff as lintian runs it and no error
# from mandoc's lint. With a PROGRAM, every option that "PROGRAM --help" and
# "PROGRAM SUBCOMMAND --help" print (--name, and the key= items of indented
# lists), and every SUBCOMMAND, is in SOURCE.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
page=$1
source=$2
shift 2

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
    fail "man could not format $page: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page:
$warnings"
lint=$(mandoc -T lint -W error "$page" 2>&1) || fail "mandoc lint on $page:
$lint"

if [ $# -gt 0 ]; then
    program=$1
    shift
    for command in "" "$@"; do
        # shellcheck disable=SC2086
        help=$("$program" $command --help) || fail "$program $command --help failed"
        names=$( (grep -oE -- '--[a-z][a-z-]*' <<<"$help" || true
            grep -oE '^ {6}[a-z][a-z-]*=?' <<<"$help" | tr -d ' ' || true) | sort -u)
        [ -n "$names" ] || fail "no option found in the output of $program $command --help"
        for name in $names; do
            grep -qF -- "$name" "$source" ||
                fail "$name (from $program $command --help) is not on the page $source"
        done
        [ -z "$command" ] || grep -qF -- "*$command" "$source" ||
            fail "the subcommand $command is not on the page $source"
    done
fi
echo "ok: $page"
