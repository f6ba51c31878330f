#!/usr/bin/env bash
# check_completion.sh COMPLETIONS_DIR WORK_BASE
# Every completion script is valid bash (bash -n), and completes as a user
# at the prompt would see it: a table of command lines (the last word is the
# one being completed) and the words offered, sorted.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
dir=$(cd "$1" && pwd)
fresh_dir "$2" completion

for script in "$dir"/*; do
    bash -n "$script" || fail "$script is not valid bash"
done

# offered COMMAND WORD...: the sorted words that completing the last WORD offers.
offered() {
    local command=$1
    (
        cd "$work_dir"
        . "$dir/$command"
        local spec
        spec=$(complete -p "$command") || fail "$dir/$command registers no completion for $command"
        local function
        function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$spec")
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
        printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
    )
}

touch "$work_dir/m5.bin" "$work_dir/m17.bin" "$work_dir/other"
failures=0
# expect "WORDS OFFERED" COMMAND WORD...
expect() {
    local want=$1
    shift
    local got
    got=$(offered "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: completing '$*': offered '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
}

expect "-d -h -kelmoip -kelmoport -l -nummod -password -r -w" tarvex -
expect "-d -kelmoip -kelmoport -l -nummod -password -r -w" tarvex -kelmoip localhost -
expect "-nummod" tarvex -kelmoip localhost -nu
expect "localhost" tarvex -kelmoip l
expect "m17.bin m5.bin" tarvex -nummod 5 -r m
expect "m17.bin m5.bin other" tarvex -w ""
expect "" tarvex -nummod ""
expect "" tarvex -password ""

[ "$failures" -eq 0 ] || exit 1
echo "ok: completion"
